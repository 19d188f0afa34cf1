/*
 * Keeps an article's source texts, audio parts and pending recordings in the database, and the
 * matching audio files under audio_dir/article/folder. Both folder levels are resolved through
 * child_dir, which accepts only UUIDs. begin_recording notes a folder as pending, and attach or
 * forget_recording removes that note; recorded_parts and import only build Part values, which
 * become rows in attach. Texts are stored by add_transcript and snapshot_source, and use_source
 * makes one of them the article's current source. cleanup_audio removes the folders of the
 * articles queued in audio_cleanup.
 */
#include "store/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/fs.hpp"
#include "strict_json.hpp"
#include "text.hpp"

namespace velto::store::media {

// ---- source texts ----

nlohmann::ordered_json to_json(const Source& source) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = source.id;
    out["body"] = source.body;
    out["model"] = strict_json::or_null(source.model);
    out["original"] = strict_json::or_null(source.original);
    auto segments = nlohmann::ordered_json::array();
    for (const auto& segment : source.segments) segments.push_back(audio::to_json(segment));
    out["segments"] = std::move(segments);
    out["createdAt"] = source.created_at;
    return out;
}

// Newest row first. Rows written by snapshot_source name no segments, so a NULL there is read as
// an empty list instead of reaching the parser.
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
            // The text is parsed only if the columns so far were read properly; otherwise the
            // parser would work on a meaningless string.
            if (row.ok()) {
                auto parsed = audio::deserialize_list(segments);
                if (parsed) {
                    s.segments = std::move(*parsed);
                } else {
                    // The reader returns a Source, not a Result, so unreadable segments are
                    // reported through the row rather than passed off as a source without
                    // segments.
                    row.fail();
                }
            }
            s.created_at = row.integer(5);
            return s;
        });
}

// Adds a source row and leaves the article as it is; use_source is what switches the article to
// it. The body is the segment texts joined by line breaks, so "a" and "b" are stored as "a\nb".
Result<std::string> add_transcript(Store& store, std::string_view article, std::string_view model,
                                   const std::vector<audio::Segment>& segments) {
    const std::string id = new_id();
    std::string body;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) body += '\n';
        body += segments[i].text;
    }
    // Tests for blank rather than empty: two segments with empty texts already give a body of one
    // line break.
    if (text::blank(body)) return fail(NO_SPEECH);
    // Written strictly: text that is not UTF-8 fails here rather than being altered on the way in.
    auto list = nlohmann::ordered_json::array();
    for (const auto& segment : segments) list.push_back(audio::to_json(segment));
    auto json = VELTO_TRY(write_json(list));
    VELTO_TRY(execute(store, "INSERT INTO sources(id,article,body,model,segments) VALUES (?,?,?,?,?)",
                      {id, article, body, model, json}));
    return id;
}

// Makes sure the article's present source text exists as a row before something overwrites it.
// Text equal to the current source row needs no copy, nor does empty text without such a row;
// anything else becomes a new row that the article then points to. It opens no transaction
// although it writes twice, so the caller has to hold one, as use_source does.
Result<void> snapshot_source(Store& store, articles::Article& article) {
    struct Current {
        std::string body, root;
    };
    // coalesce(original,id) yields the first text of a line of edits. If T is edited into A and A
    // into B, both A and B get T as their original, so the chain never grows deeper than one step.
    // An article without a source_id matches no row here.
    auto current = VELTO_TRY(maybe_row(store, "SELECT body,coalesce(original,id) FROM sources WHERE article=? AND id=?",
                                       {article.id, article.source_id}, [](Row& row) {
                                           return Current{row.text(0), row.text(1)};
                                       }));
    std::optional<std::string> original;
    if (current) {
        if (current->body == article.source) return {};
        original = std::move(current->root);
    } else if (article.source.empty()) {
        return {};
    }
    const std::string id = new_id();
    VELTO_TRY(execute(store, "INSERT INTO sources(id,article,body,original) VALUES(?,?,?,?)",
                      {id, article.id, article.source, original}));
    VELTO_TRY(execute(store, "UPDATE articles SET source_id=? WHERE id=?", {id, article.id}));
    // Set after both writes succeeded, so the caller's copy agrees with the row.
    article.source_id = id;
    return {};
}

Result<articles::Article> use_source(Store& store, std::string_view article, std::string_view source,
                                     std::int64_t revision) {
    return in_transaction(store, [&]() -> Result<articles::Article> {
        auto loaded = articles::load(store, article);
        if (!loaded) return loaded;
        // Checked before anything is written, since snapshot_source may add a row and the UPDATE
        // below asks for the id alone.
        if (loaded->revision != revision) return fail(articles::STALE);
        // Must come before the UPDATE, which replaces the article's text; edits not yet kept as a
        // source would be lost. It reads the text from the loaded article, hence the load first.
        VELTO_TRY_VOID(snapshot_source(store, *loaded));
        // Asking for the article as well keeps a source of another article from being used. The
        // body is taken over unchanged, so a later snapshot_source without edits in between finds
        // equal text and adds nothing.
        auto body = VELTO_TRY(one_row(store, "SELECT body FROM sources WHERE id=? AND article=?", {source, article},
                                      [](Row& row) { return row.text(0); }));
        VELTO_TRY(execute(store,
                          "UPDATE articles SET source_id=?,source=?,revision=revision+1,\n"
                          "                    updated_at=CAST(unixepoch('subsec')*1000 AS INTEGER) WHERE id=?",
                          {source, body, article}));
        return articles::load(store, article);
    });
}

// ---- folders ----

namespace {

// The digit's value from 0 to 15, or -1 for any other character; 'F' and 'f' both give 15.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The canonical text of a UUID in one of its standard forms, or none.
std::optional<std::string> canonical_uuid(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    // Four lengths are accepted: 38 with braces, 45 with the nine-character prefix, 36 with
    // hyphens and 32 bare digits. The first two are cut down to their inner 36 characters, so they
    // need the hyphens too.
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
    // The digits array cannot overflow: 36 characters less the four hyphens leave 32 digits, and
    // the bare form has exactly 32. A hyphen anywhere else is no hex digit and refuses the text.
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
        // i counts digits here, not characters, so the breaks at 8, 12, 16 and 20 land at text
        // positions 8, 13, 18 and 23.
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += lower[digits[i]];
    }
    return out;
}

}  // namespace

// The folder name is rebuilt from hex digits and hyphens, so no separator or ".." from the id can
// reach the path, and upper-case or braced spellings of one UUID lead to the same folder.
Result<std::filesystem::path> child_dir(const std::filesystem::path& dir, std::string_view id) {
    auto name = canonical_uuid(id);
    if (!name) return fail("文件标识无效。");
    std::filesystem::path child = dir / *name;
    struct stat info;
    // lstat looks at the entry itself and not at a link's target. A child that does not exist
    // passes, because create_session asks for the path before making it.
    if (::lstat(child.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return fail("文件目录不能是符号链接。");
    return child;
}

// ---- audio parts, pending recordings, the clean-up queue ----

nlohmann::ordered_json to_json(const Part& part) {
    // The place on disk, folder and filename, is not among the keys.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = part.id;
    out["name"] = part.name;
    out["startMs"] = part.start_ms;
    out["durationMs"] = part.duration_ms;
    return out;
}

Result<std::vector<Part>> parts(Store& store, std::string_view article) {
    return store::list(store,
                       "SELECT id,name,folder,filename,start_ms,duration_ms FROM audio_parts WHERE article=? "
                       "ORDER BY start_ms",
                       {article}, [](Row& row) {
                           Part p;
                           p.id = row.text(0);
                           p.name = row.text(1);
                           p.folder = row.text(2);
                           p.filename = row.text(3);
                           p.start_ms = row.integer(4);
                           p.duration_ms = row.integer(5);
                           return p;
                       });
}

namespace {

// Moves the article up in the list but leaves its revision alone, so an editor that is open
// meanwhile can still save.
constexpr std::string_view TOUCH_ARTICLE =
    "UPDATE articles SET updated_at=CAST(unixepoch('subsec')*1000 AS INTEGER) WHERE id=?";

}  // namespace

// Sets each part's start from the durations already stored and ignores the start_ms it is given.
// With 10000 ms present, new parts of 3000 and 2000 ms start at 10000 and 13000. The new rows and
// the removal of the pending note share one transaction, so a recording is not left both attached
// and pending.
Result<void> attach(Store& store, std::string_view article, const std::vector<Part>& given) {
    return in_transaction(store, [&]() -> Result<void> {
        auto start = VELTO_TRY(one_row(store, "SELECT coalesce(sum(duration_ms),0) FROM audio_parts WHERE article=?",
                                       {article}, [](Row& row) { return row.integer(0); }));
        std::int64_t at = start;
        for (const Part& part : given) {
            VELTO_TRY(execute(store,
                              "INSERT INTO audio_parts(id,article,folder,filename,name,start_ms,duration_ms)\n"
                              "                VALUES(?,?,?,?,?,?,?)",
                              {part.id, article, part.folder, part.filename, part.name, at, part.duration_ms}));
            at += part.duration_ms;
            // Deletes nothing when the folder has no pending row, as for an import or for the
            // second part of one recording; the row count is therefore dropped.
            VELTO_TRY(
                execute(store, "DELETE FROM pending_recordings WHERE article=? AND folder=?", {article, part.folder}));
        }
        VELTO_TRY(execute(store, TOUCH_ARTICLE, {article}));
        return {};
    });
}

Result<void> begin_recording(Store& store, std::string_view article, std::string_view folder) {
    return in_transaction(store, [&]() -> Result<void> {
        auto inserted = VELTO_TRY(
            execute(store, "INSERT OR IGNORE INTO pending_recordings(article,folder) VALUES(?,?)", {article, folder}));
        // A count of 0 means the table turned the row away, and the caller hears that a recording
        // is already pending.
        if (inserted == 0) return fail(RECORDING_PENDING);
        VELTO_TRY(execute(store, TOUCH_ARTICLE, {article}));
        return {};
    });
}

// Both article and folder must match, so a late call for an old folder leaves a newer recording's
// note in place. Finding no row counts as success.
Result<void> forget_recording(Store& store, std::string_view article, std::string_view folder) {
    VELTO_TRY(execute(store, "DELETE FROM pending_recordings WHERE article=? AND folder=?", {article, folder}));
    return {};
}

Result<std::optional<std::string>> pending_folder(Store& store, std::string_view article) {
    return maybe_row(store, "SELECT folder FROM pending_recordings WHERE article=?", {article},
                     [](Row& row) { return row.text(0); });
}

Result<bool> cleanup_pending(Store& store) {
    auto any = VELTO_TRY(
        one_row(store, "SELECT EXISTS(SELECT 1 FROM audio_cleanup)", {}, [](Row& row) { return row.integer(0); }));
    return any != 0;
}

Result<void> cleanup_audio(Store& store, const std::filesystem::path& audio_dir) {
    auto queued =
        VELTO_TRY(store::list(store, "SELECT article FROM audio_cleanup", {}, [](Row& row) { return row.text(0); }));
    // The ids are read into a vector first, so no query is still walking the table while its rows
    // are deleted. The first failure ends the run: ids already done are off the queue, the others
    // stay for the next call.
    for (const std::string& id : queued) {
        auto folder = VELTO_TRY(child_dir(audio_dir, id));
        if (!platform::fs::remove_tree(folder)) return fail(CLEANUP_FAILED);
        // Comes after the folder's removal. If the program stops in between, the row remains and
        // the next run returns to it; the other way round, a folder could be left that no row
        // names.
        VELTO_TRY(execute(store, "DELETE FROM audio_cleanup WHERE article=?", {id}));
    }
    return {};
}

// ---- folders and files of recordings and imports ----

Result<std::filesystem::path> session(const std::filesystem::path& audio_dir, std::string_view article,
                                      std::string_view folder) {
    // Resolves the path only and creates nothing; either id being invalid, or either folder being
    // a symbolic link, fails.
    auto article_dir = child_dir(audio_dir, article);
    if (!article_dir) return article_dir;
    return child_dir(*article_dir, folder);
}

Result<std::filesystem::path> create_session(const std::filesystem::path& audio_dir, std::string_view article,
                                             std::string_view folder) {
    auto path = session(audio_dir, article, folder);
    if (!path) return path;
    std::error_code error;
    // A folder that is already there is no error.
    std::filesystem::create_directories(*path, error);
    if (error) return fail(std::string(FOLDER_FAILED));
    // A new name survives a crash only once the directory holding it is synced: the article's
    // directory holds the session folder, and audio_dir holds the article's directory.
    if (!platform::fs::sync_dir(path->parent_path()) || !platform::fs::sync_dir(audio_dir))
        return fail(std::string(FOLDER_FAILED));
    return path;
}

Result<std::filesystem::path> Part::file(const std::filesystem::path& audio_dir, std::string_view article) const {
    // The stored name must be a single path component, so that dir / filename stays inside the
    // session folder.
    if (filename.empty() || filename == "." || filename == ".." || filename.find_first_of("/\\:") != std::string::npos)
        return fail(std::string(PART_MISSING));
    auto dir = VELTO_TRY(session(audio_dir, article, folder));
    std::filesystem::path path = dir / filename;
    struct stat info;
    // A missing file, a directory and a symbolic link all get the same message; lstat does not
    // follow the link.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return fail(std::string(PART_MISSING));
    return path;
}

// Result i belongs to parts[i]. One missing file fails the whole list, so the caller does not get
// a shorter one that is out of step with the parts.
Result<std::vector<std::filesystem::path>> part_files(const std::vector<Part>& parts,
                                                      const std::filesystem::path& audio_dir,
                                                      std::string_view article) {
    std::vector<std::filesystem::path> out;
    out.reserve(parts.size());
    for (const Part& part : parts) {
        auto path = VELTO_TRY(part.file(audio_dir, article));
        out.push_back(std::move(path));
    }
    return out;
}

// Takes the vector by value so that the match can be moved out of it.
std::optional<Part> find_part(std::vector<Part> parts, std::string_view id) {
    for (Part& part : parts) {
        if (part.id == id) return std::move(part);
    }
    return std::nullopt;
}

namespace {

Result<Part> recorded_part(std::string_view folder, const std::filesystem::path& file, std::uint64_t index,
                           std::uint64_t existing, std::int64_t start) {
    auto duration = VELTO_TRY(audio::duration_ms(file));
    std::string name = file.filename().string();
    // The name has to lead back to the file later, so a name that is not UTF-8 is refused.
    // Repairing it, as fill_import does for a display name, would store a name no file has.
    if (name.empty() || !text::valid_utf8(name)) return fail(std::string(BAD_RECORDED_NAME));
    Part part;
    // Built from folder and position, so the same files in the same order get the same ids again.
    // With folder F, two existing parts and index 0, the id is "F-0" and the name "录音 3".
    part.id = std::string(folder) + "-" + std::to_string(index);
    part.name = "录音 " + std::to_string(existing + index + 1);
    part.folder = std::string(folder);
    part.filename = std::move(name);
    part.start_ms = start;
    part.duration_ms = duration;
    return part;
}

// The import's extension: after the last dot of the final component (a leading only dot is no
// extension), ASCII letters lower-cased; empty when there is none or it is not UTF-8.
std::string import_extension(const std::filesystem::path& source) {
    const std::string name = source.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    // "talk.final.MP3" gives "mp3"; "talk." gives an empty extension.
    std::string ext = name.substr(dot + 1);
    if (!text::valid_utf8(ext)) return {};
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

// Opens the chosen file once, without waiting: a FIFO or a device put at the path must not stall a job
// that holds the audio guard, and what is checked here is what gets copied.
Result<platform::fs::Fd> open_import_source(const std::filesystem::path& source) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would block; O_NOCTTY keeps a terminal
    // at this path from becoming the controlling one.
    platform::fs::Fd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info;
    if (!in) {
        // An existing regular file that cannot be opened is unreadable; anything else is no audio file.
        if (::stat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return fail(std::string(IMPORT_UNREADABLE));
        return fail(std::string(IMPORT_REFUSED));
    }
    if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail(std::string(IMPORT_REFUSED));
    // Non-blocking mode was needed for the open only. It is cleared before the descriptor goes to
    // the copy, with the other status flags kept.
    const int flags = ::fcntl(in.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(std::string(IMPORT_UNREADABLE));
    return in;
}

// Everything of an import once its folder exists; the caller removes the folder on failure.
Result<Part> fill_import(const std::filesystem::path& folder, const std::string& folder_id,
                         const std::filesystem::path& source, platform::fs::Fd in, const std::string& ext) {
    // The file on disk gets a fixed name; the chosen file's own name is kept for display only.
    const std::string filename = "import." + ext;
    const std::filesystem::path destination = folder / filename;
    const std::string original = source.filename().string();
    if (original.empty()) return fail(std::string(IMPORT_NO_NAME));
    {
        // O_EXCL insists on creating the file, so nothing already at that name is written over.
        // The contents are synced before the directory, and the braces close the copy before its
        // duration is read by path.
        platform::fs::Fd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!out || !platform::fs::copy(in.get(), out.get()) || !platform::fs::sync_fd(out.get()) ||
            !platform::fs::sync_dir(folder))
            return fail(std::string(IMPORT_COPY_FAILED));
    }
    in.reset();
    // Measured on the copy, so the duration belongs to the file that is kept even if the source
    // changes meanwhile.
    auto duration = VELTO_TRY(audio::duration_ms(destination));
    Part part;
    part.id = new_id();
    part.name = text::repair(original);
    part.folder = folder_id;
    part.filename = filename;
    // A placeholder: attach works out the real start.
    part.start_ms = 0;
    part.duration_ms = duration;
    return part;
}

}  // namespace

// Starts count from the beginning of this recording: files of 4000, 6000 and 3000 ms start at 0,
// 4000 and 10000. `existing` affects only the numbers in the names.
Result<std::vector<Part>> recorded_parts(std::string_view folder, const std::vector<std::filesystem::path>& files,
                                         std::uint64_t existing) {
    std::vector<Part> out;
    out.reserve(files.size());
    std::int64_t start = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto part = VELTO_TRY(recorded_part(folder, files[i], i, existing, start));
        start += part.duration_ms;
        out.push_back(std::move(part));
    }
    return out;
}

// Extension and source are checked before the folder is made, so a refused file leaves nothing on
// disk. No row is written here; the returned part still has to go through attach.
Result<Part> import(const std::filesystem::path& audio_dir, std::string_view article,
                    const std::filesystem::path& source) {
    const std::string ext = import_extension(source);
    bool allowed = false;
    for (std::string_view known : IMPORT_EXTENSIONS) allowed = allowed || ext == known;
    if (!allowed) return fail(std::string(IMPORT_REFUSED));
    auto in = VELTO_TRY(open_import_source(source));  // follows links
    const std::string folder_id = new_id();
    auto folder = VELTO_TRY(create_session(audio_dir, article, folder_id));
    auto part = fill_import(folder, folder_id, source, std::move(in), ext);
    // A failed import takes its folder with it, including a half-written copy. Only when that
    // removal fails as well does its message replace the first one.
    if (!part && !platform::fs::remove_tree(folder)) return fail(std::string(IMPORT_NOT_CLEANED));
    return part;
}

}  // namespace velto::store::media
