#include "store/media.hpp"

#include <sys/stat.h>

#include <array>

namespace velto::store::media {

// ---- source texts ----

nlohmann::ordered_json to_json(const Source& source) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = source.id;
    out["body"] = source.body;
    out["model"] = source.model ? nlohmann::ordered_json(*source.model) : nlohmann::ordered_json(nullptr);
    out["original"] = source.original ? nlohmann::ordered_json(*source.original) : nlohmann::ordered_json(nullptr);
    auto segments = nlohmann::ordered_json::array();
    for (const auto& segment : source.segments) segments.push_back(audio::to_json(segment));
    out["segments"] = std::move(segments);
    out["createdAt"] = source.created_at;
    return out;
}

Result<std::vector<Source>> sources(Store& store, std::string_view article) {
    return store::list(
        store,
        "SELECT id,body,original,model,coalesce(segments,'[]'),created_at FROM sources WHERE article=? ORDER BY rowid DESC",
        {article}, [](Row& row) {
            Source s;
            s.id = row.text(0);
            s.body = row.text(1);
            s.original = row.optional_text(2);
            s.model = row.optional_text(3);
            const std::string segments = row.text(4);
            if (row.ok()) {
                auto parsed = audio::deserialize_list(segments);
                if (parsed) {
                    s.segments = std::move(*parsed);
                } else {
                    row.fail();
                }
            }
            s.created_at = row.integer(5);
            return s;
        });
}

Result<std::string> add_transcript(Store& store, std::string_view article, std::string_view model,
                                   const std::vector<audio::Segment>& segments) {
    const std::string id = new_id();
    std::string body;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) body += '\n';
        body += segments[i].text;
    }
    if (blank(body)) return failure(NO_SPEECH);
    // Written strictly: text that is not UTF-8 fails here rather than being altered on the way in.
    auto list = nlohmann::ordered_json::array();
    for (const auto& segment : segments) list.push_back(audio::to_json(segment));
    auto json = write_json(list);
    if (!json) return std::unexpected(json.error());
    auto inserted = execute(store, "INSERT INTO sources(id,article,body,model,segments) VALUES (?,?,?,?,?)",
                            {id, article, body, model, *json});
    if (!inserted) return std::unexpected(inserted.error());
    return id;
}

Result<void> snapshot_source(Store& store, articles::Article& article) {
    struct Current {
        std::string body, root;
    };
    auto current = maybe_row(store, "SELECT body,coalesce(original,id) FROM sources WHERE article=? AND id=?",
                             {article.id, article.source_id},
                             [](Row& row) { return Current{row.text(0), row.text(1)}; });
    if (!current) return std::unexpected(current.error());
    std::optional<std::string> original;
    if (*current) {
        if ((*current)->body == article.source) return {};
        original = std::move((*current)->root);
    } else if (article.source.empty()) {
        return {};
    }
    const std::string id = new_id();
    if (auto done = execute(store, "INSERT INTO sources(id,article,body,original) VALUES(?,?,?,?)",
                            {id, article.id, article.source, original});
        !done)
        return std::unexpected(done.error());
    if (auto done = execute(store, "UPDATE articles SET source_id=? WHERE id=?", {id, article.id}); !done)
        return std::unexpected(done.error());
    article.source_id = id;
    return {};
}

Result<articles::Article> use_source(Store& store, std::string_view article, std::string_view source,
                                     std::int64_t revision) {
    return in_transaction(store, [&]() -> Result<articles::Article> {
        auto loaded = articles::load(store, article);
        if (!loaded) return loaded;
        if (loaded->revision != revision) return failure(articles::STALE);
        if (auto kept = snapshot_source(store, *loaded); !kept) return std::unexpected(kept.error());
        auto body = one_row(store, "SELECT body FROM sources WHERE id=? AND article=?", {source, article},
                            [](Row& row) { return row.text(0); });
        if (!body) return std::unexpected(body.error());
        auto updated = execute(store,
                               "UPDATE articles SET source_id=?,source=?,revision=revision+1,\n"
                               "                    updated_at=CAST(unixepoch('subsec')*1000 AS INTEGER) WHERE id=?",
                               {source, *body, article});
        if (!updated) return std::unexpected(updated.error());
        return articles::load(store, article);
    });
}

// ---- folders ----

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The canonical text of a UUID in one of its standard forms, or none.
std::optional<std::string> canonical_uuid(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    } else if (text.size() == urn.size() + 36 && text.starts_with(urn)) {
        text.remove_prefix(urn.size());
    } else if (text.size() != 36 && text.size() != 32) {
        return std::nullopt;
    }
    const bool hyphenated = text.size() == 36;
    std::array<int, 32> digits{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int value = hex_value(text[i]);
        if (value < 0) return std::nullopt;
        digits[n++] = value;
    }
    constexpr char lower[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += lower[digits[i]];
    }
    return out;
}

}  // namespace

velto::Result<std::filesystem::path> child_dir(const std::filesystem::path& dir, std::string_view id) {
    auto name = canonical_uuid(id);
    if (!name) return velto::fail("文件标识无效。");
    std::filesystem::path child = dir / *name;
    struct stat info;
    if (::lstat(child.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return velto::fail("文件目录不能是符号链接。");
    return child;
}

}  // namespace velto::store::media
