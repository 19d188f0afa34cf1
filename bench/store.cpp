// store-list-10k, store-open, store-save: the article operations on a store of 10,000 articles
// (each with two source entries), against the same statements run by hand through the SQLite
// C API on the same connection in the same run. Medians; the two sides alternate so that cache
// and disk effects fall on both alike.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/articles.hpp"
#include "store/store.hpp"

namespace {

using namespace velto::store;
using Clock = std::chrono::steady_clock;

// Sets the number of rows filled and the count checked in the list rounds, where two lists must
// add up to 2 * ARTICLES = 20,000. The label store-list-10k in main is fixed text, so it has to be
// changed along with this.
constexpr int ARTICLES = 10000;

// Takes a copy, so the caller's samples keep their order. For an even count it returns the upper
// of the two middle values: 150 samples give index 75, 25 give index 12. The vector must not be
// empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs f once. Temporaries made inside f are also destroyed inside the measured span, so freeing a
// list of results counts for both sides.
template <class F>
double time_us(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Writes 10,000 articles and 20,000 sources in a single transaction; without it each insert would
// be a commit of its own. The new ids are appended to `ids`, from which main later picks articles.
bool fill(sqlite3* db, std::vector<std::string>& ids) {
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    sqlite3_stmt* article = nullptr;
    sqlite3_stmt* source = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO articles(id,title,source,markdown,feedback,questions,updated_at) "
                       "VALUES(?,?,?,?,?,'[\"问题一\",\"问题二\"]',?)",
                       -1, &article, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO sources(id,article,body,model,segments) VALUES(?,?,?,'m','[]')", -1, &source,
                       nullptr);
    std::string body;
    // The sentence has 18 characters of 3 UTF-8 bytes, so the body is 40 * 54 = 2,160 bytes, and
    // the markdown, with its heading and two copies, is 4,332.
    for (int i = 0; i < 40; ++i) body += "今天想到的一段话，记下来以后再整理。";
    const std::string markdown = "# 标题\n\n" + body + "\n\n" + body;
    for (int i = 0; i < ARTICLES; ++i) {
        const std::string id = new_id();
        const std::string title = "文章 " + std::to_string(i) + "：关于写作的想法";
        ids.push_back(id);
        // `id` and `title` end with this pass of the loop while the statement keeps its bindings
        // across resets, so SQLite must copy them. `body` and `markdown` stay unchanged until both
        // statements are finalized and can be bound without a copy.
        sqlite3_bind_text(article, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(article, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(article, 3, body.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(article, 4, markdown.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(article, 5, "", -1, SQLITE_STATIC);
        // Each article is one step later than the one before, so the newest-first list is the
        // reverse of the insert order, with i = 9,999 at its head.
        sqlite3_bind_int64(article, 6, 1700000000000 + i);
        if (sqlite3_step(article) != SQLITE_DONE) return false;
        // A statement that has been stepped must be reset before new values can be bound to it in
        // the next pass.
        sqlite3_reset(article);
        for (int s = 0; s < 2; ++s) {
            const std::string sid = new_id();
            sqlite3_bind_text(source, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(source, 2, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(source, 3, body.c_str(), -1, SQLITE_STATIC);
            if (sqlite3_step(source) != SQLITE_DONE) return false;
            sqlite3_reset(source);
        }
    }
    sqlite3_finalize(article);
    sqlite3_finalize(source);
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// ---- the reference: the same statements, by hand ----

std::string column_text(sqlite3_stmt* st, int i) {
    // Taking the length from SQLite keeps text with a NUL byte whole. The column must not be NULL,
    // for which sqlite3_column_text gives a null pointer; nullable columns go through
    // column_optional.
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                       static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}
// Keeps SQL NULL (no value) apart from an empty string, which comes back as a present but empty
// text.
std::optional<std::string> column_optional(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
    return column_text(st, i);
}

// The LEFT JOIN keeps articles without a pending recording, with an empty `folder`. Equal times
// are ordered by rowid, the later row first. Preparing and finalizing the statement happen on
// every call and so are part of the measured time.
std::vector<articles::ArticleSummary> raw_list(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT id,title,updated_at,p.folder FROM articles a\n"
        "            LEFT JOIN pending_recordings p ON p.article=a.id ORDER BY updated_at DESC,a.rowid DESC",
        -1, &st, nullptr);
    std::vector<articles::ArticleSummary> out;
    // The loop ends on an error just as on the last row. Such a list comes out short, which main
    // notices by its row count.
    while (sqlite3_step(st) == SQLITE_ROW)
        out.push_back({column_text(st, 0), column_text(st, 1), sqlite3_column_int64(st, 2), column_optional(st, 3)});
    sqlite3_finalize(st);
    return out;
}

// Returns nothing when no row has this id or when the step fails; the caller cannot tell the two
// apart.
std::optional<articles::Article> raw_load(sqlite3* db, const std::string& id) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT id,title,source,markdown,feedback,updated_at,revision,questions,source_id,draft_id,p.folder\n"
        "         FROM articles a LEFT JOIN pending_recordings p ON p.article=a.id WHERE a.id=?",
        -1, &st, nullptr);
    // Bound without a copy, which holds because the statement is finalized before the caller's
    // string can go away.
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    std::optional<articles::Article> out;
    if (sqlite3_step(st) == SQLITE_ROW) {
        articles::Article a;
        a.id = column_text(st, 0);
        a.title = column_text(st, 1);
        a.source = column_text(st, 2);
        a.markdown = column_text(st, 3);
        a.feedback = column_text(st, 4);
        a.updated_at = sqlite3_column_int64(st, 5);
        a.revision = sqlite3_column_int64(st, 6);
        a.questions.push_back(column_text(st, 7));  // kept as text: no JSON parse
        a.source_id = column_optional(st, 8);
        a.draft_id = column_optional(st, 9);
        a.pending_recording = column_optional(st, 10);
        out = std::move(a);
    }
    sqlite3_finalize(st);
    return out;
}

// Saves only if the caller still has the current revision: with 3 stored, a save given 3 writes 4,
// and a second save given 3 matches no row and returns nothing. The article is read back inside
// the same transaction, so the revision and time returned are the ones just written.
std::optional<articles::Article> raw_save(sqlite3* db, const std::string& id, std::int64_t revision,
                                          const articles::Fields& f) {
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "UPDATE articles SET title=?,source=?,markdown=?,feedback=?,revision=revision+1,\n"
                       "             updated_at=CAST(unixepoch('subsec')*1000 AS INTEGER) WHERE id=? AND revision=?",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, f.title.data(), static_cast<int>(f.title.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, f.source.data(), static_cast<int>(f.source.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, f.markdown.data(), static_cast<int>(f.markdown.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 4, f.feedback.data(), static_cast<int>(f.feedback.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 5, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 6, revision);
    // An UPDATE that matches no row also ends with SQLITE_DONE. Only the change count tells a
    // stale revision or unknown id from a real save.
    const bool updated = sqlite3_step(st) == SQLITE_DONE && sqlite3_changes64(db) == 1;
    sqlite3_finalize(st);
    std::optional<articles::Article> out;
    if (updated) out = raw_load(db, id);
    // The commit depends on the read-back too: if the row was updated but cannot be loaded, the
    // update is rolled back.
    if (out) {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    } else {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return out;
}

struct Ratio {
    double ours, reference;
};

// A ratio above 1 means our side is slower: 150 us against 100 us prints 1.50x.
void print(const char* name, const Ratio& r) {
    std::printf("%s: %.1f us vs %.1f us (bare SQLite C API) = %.2fx\n", name, r.ours, r.reference,
                r.ours / r.reference);
}

}  // namespace

int main() {
    // mkdtemp replaces the six X characters in place, so the string has to be writable and end
    // with them. `dir` is taken from it only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-bench-store-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const std::filesystem::path dir = pattern;
    int status = 0;
    {
        // The store lives in this inner block so that it is gone before remove_all deletes the
        // directory with its database.
        auto opened = Store::open(dir / "velto.sqlite3");
        if (!opened) {
            std::fprintf(stderr, "open failed: %s\n", opened.error().c_str());
            return 1;
        }
        Store store = std::move(*opened);
        sqlite3* db = store.handle();
        std::vector<std::string> ids;
        if (!fill(db, ids)) {
            std::fprintf(stderr, "fill failed: %s\n", sqlite3_errmsg(db));
            return 1;
        }
        // The fixed seed picks the same sequence of positions in `ids` on every run, though the
        // ids themselves are new. An article can be picked more than once.
        std::mt19937 random(7);
        auto pick = [&] { return ids[random() % ids.size()]; };

        // list: 10,000 summaries
        std::vector<double> ours, reference;
        for (int round = 0; round < 25; ++round) {
            std::size_t n = 0;
            auto run_ours = [&] { ours.push_back(time_us([&] { n += articles::list(store).value().size(); })); };
            auto run_reference = [&] { reference.push_back(time_us([&] { n += raw_list(db).size(); })); };
            if (round % 2) {
                run_ours();
                run_reference();
            } else {
                run_reference();
                run_ours();
            }
            // `n` is the sum of both sides, 10,000 rows each. A wrong count does not stop the
            // rounds; it only makes the exit status 1.
            if (n != 2 * ARTICLES) status = 1;
        }
        print("store-list-10k", {median(ours), median(reference)});

        // open: one article by id
        ours.clear();
        reference.clear();
        for (int round = 0; round < 3000; ++round) {
            // Different articles for the two sides, so neither reads pages the other just cached.
            const std::string a = pick();
            const std::string b = pick();
            bool ok = true;
            auto run_ours = [&] { ours.push_back(time_us([&] { ok = ok && articles::load(store, a).has_value(); })); };
            auto run_reference = [&] { reference.push_back(time_us([&] { ok = ok && raw_load(db, b).has_value(); })); };
            if (round % 2) {
                run_ours();
                run_reference();
            } else {
                run_reference();
                run_ours();
            }
            if (!ok) status = 1;
        }
        print("store-open", {median(ours), median(reference)});

        // save: the four texts of one article, with its revision check
        std::unordered_map<std::string, std::int64_t> revisions;
        ours.clear();
        reference.clear();
        for (int round = 0; round < 150; ++round) {
            const std::string a = pick();
            const std::string b = pick();
            const articles::Fields fields{"改过的标题", "新的源文本 " + std::to_string(round), "# 正文\n\n改过的内容",
                                          "反馈"};
            bool ok = true;
            auto run_ours = [&] {
                ours.push_back(time_us([&] {
                    // The revision is looked up when the lambda runs, not when it is made. If `a`
                    // and `b` are the same article, the second side thus gets the revision the
                    // first has just stored.
                    auto saved = articles::save(store, a, revisions[a], fields);
                    ok = ok && saved.has_value();
                    if (saved) revisions[a] = saved->revision;
                }));
            };
            auto run_reference = [&] {
                reference.push_back(time_us([&] {
                    auto saved = raw_save(db, b, revisions[b], fields);
                    ok = ok && saved.has_value();
                    if (saved) revisions[b] = saved->revision;
                }));
            };
            if (round % 2) {
                run_ours();
                run_reference();
            } else {
                run_reference();
                run_ours();
            }
            if (!ok) status = 1;
        }
        print("store-save", {median(ours), median(reference)});
    }
    std::error_code ignored;
    // With the error code passed in, a failed removal neither throws nor changes the exit status.
    std::filesystem::remove_all(dir, ignored);
    if (status) std::fprintf(stderr, "a store operation failed\n");
    return status;
}
