/*
 * Loads, lists, creates, saves and deletes article rows, and turns articles, summaries and
 * deletion previews into JSON. The row readers pick columns by position, so each one is tied to
 * the column order of the SELECT it is passed to. create and save write inside a transaction and
 * answer with the row that load reads back there. Deletion has two steps: a preview goes out
 * through to_json, comes back through from_json, and remove computes it afresh and deletes only
 * when both agree.
 */
#include "store/articles.hpp"

#include "strict_json.hpp"

namespace velto::store::articles {

namespace {

// The indexes follow the column order of the SELECT in load; a column added in the middle there
// shifts every later index here. Column 10 comes from the joined pending_recordings row and is
// null when the article has none.
Article read_article(Row& row) {
    Article a;
    a.id = row.text(0);
    a.title = row.text(1);
    a.source = row.text(2);
    a.markdown = row.text(3);
    a.feedback = row.text(4);
    a.updated_at = row.integer(5);
    a.revision = row.integer(6);
    a.questions = row.strings(7);
    a.source_id = row.optional_text(8);
    a.draft_id = row.optional_text(9);
    a.pending_recording = row.optional_text(10);
    return a;
}

// Indexes follow the SELECT in delete_preview. The three last ids are null when the article has no
// such row, because a scalar subquery without a result yields NULL.
DeletePreview read_preview(Row& row) {
    DeletePreview p;
    p.id = row.text(0);
    p.revision = row.integer(1);
    p.pending_recording = row.optional_text(2);
    p.audio_count = row.integer(3);
    p.source_count = row.integer(4);
    p.version_count = row.integer(5);
    p.last_audio_id = row.optional_text(6);
    p.last_source_id = row.optional_text(7);
    p.last_version_id = row.optional_text(8);
    return p;
}

}  // namespace

// Keys come out in the order they are set here. The optional fields are set in every case, so
// their keys are present even without a value.
nlohmann::ordered_json to_json(const Article& a) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = a.id;
    out["title"] = a.title;
    out["source"] = a.source;
    out["markdown"] = a.markdown;
    out["feedback"] = a.feedback;
    out["updatedAt"] = a.updated_at;
    out["revision"] = a.revision;
    out["questions"] = a.questions;
    out["sourceId"] = strict_json::or_null(a.source_id);
    out["draftId"] = strict_json::or_null(a.draft_id);
    out["pendingRecording"] = strict_json::or_null(a.pending_recording);
    return out;
}

nlohmann::ordered_json to_json(const ArticleSummary& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = s.id;
    out["title"] = s.title;
    out["updatedAt"] = s.updated_at;
    out["pendingRecording"] = strict_json::or_null(s.pending_recording);
    return out;
}

// These keys must stay the same as those from_json<DeletePreview> reads: the preview is sent out,
// confirmed and read back, and remove compares it field by field.
nlohmann::ordered_json to_json(const DeletePreview& p) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = p.id;
    out["revision"] = p.revision;
    out["pendingRecording"] = strict_json::or_null(p.pending_recording);
    out["audioCount"] = p.audio_count;
    out["sourceCount"] = p.source_count;
    out["versionCount"] = p.version_count;
    out["lastAudioId"] = strict_json::or_null(p.last_audio_id);
    out["lastSourceId"] = strict_json::or_null(p.last_source_id);
    out["lastVersionId"] = strict_json::or_null(p.last_version_id);
    return out;
}

// The reader is asked for its state once, after the last field, so the values in f count only when
// in.ok() holds.
template <>
Result<Fields> from_json<Fields>(const nlohmann::json& value) {
    RecordReader in(value);
    Fields f;
    f.title = in.string("title");
    f.source = in.string("source");
    f.markdown = in.string("markdown");
    f.feedback = in.string("feedback");
    if (!in.ok()) return fail(in.error());
    return f;
}

template <>
Result<DeletePreview> from_json<DeletePreview>(const nlohmann::json& value) {
    RecordReader in(value);
    DeletePreview p;
    p.id = in.string("id");
    p.revision = in.integer("revision");
    p.pending_recording = in.optional_string("pendingRecording");
    p.audio_count = in.integer("audioCount");
    p.source_count = in.integer("sourceCount");
    p.version_count = in.integer("versionCount");
    p.last_audio_id = in.optional_string("lastAudioId");
    p.last_source_id = in.optional_string("lastSourceId");
    p.last_version_id = in.optional_string("lastVersionId");
    if (!in.ok()) return fail(in.error());
    return p;
}

// The LEFT JOIN keeps an article that has no pending recording; a plain join would make it
// impossible to load.
Result<Article> load(Store& store, std::string_view id) {
    return one_row(
        store,
        "SELECT id,title,source,markdown,feedback,updated_at,revision,questions,source_id,draft_id,p.folder\n"
        "         FROM articles a LEFT JOIN pending_recordings p ON p.article=a.id WHERE a.id=?",
        {id}, read_article);
}

// updated_at holds whole milliseconds, so two articles can share a time, and rowid then settles
// the order.
Result<std::vector<ArticleSummary>> list(Store& store) {
    return store::list(
        store,
        "SELECT id,title,updated_at,p.folder FROM articles a\n"
        "            LEFT JOIN pending_recordings p ON p.article=a.id ORDER BY updated_at DESC,a.rowid DESC",
        {}, [](Row& row) {
            ArticleSummary s;
            s.id = row.text(0);
            s.title = row.text(1);
            s.updated_at = row.integer(2);
            s.pending_recording = row.optional_text(3);
            return s;
        });
}

// The INSERT names five columns only. Revision, time and the rest are left to the table, and load
// brings them back for the caller.
Result<Article> create(Store& store, const Fields& fields) {
    const std::string id = new_id();
    return in_transaction(store, [&]() -> Result<Article> {
        VELTO_TRY(execute(store, "INSERT INTO articles(id,title,source,markdown,feedback) VALUES(?,?,?,?,?)",
                          {id, fields.title, fields.source, fields.markdown, fields.feedback}));
        return load(store, id);
    });
}

// The revision test sits in the UPDATE itself, so test and write cannot come apart. With two
// editors at revision 7, the first save matches and makes it 8; the second still asks for 7,
// changes no row and gets STALE.
Result<Article> save(Store& store, std::string_view id, std::int64_t revision, const Fields& fields) {
    return in_transaction(store, [&]() -> Result<Article> {
        auto changed = VELTO_TRY(
            execute(store,
                    "UPDATE articles SET title=?,source=?,markdown=?,feedback=?,revision=revision+1,\n"
                    "             updated_at=CAST(unixepoch('subsec')*1000 AS INTEGER) WHERE id=? AND revision=?",
                    {fields.title, fields.source, fields.markdown, fields.feedback, id, revision}));
        if (changed != 1) return fail(STALE);
        return load(store, id);
    });
}

// One statement gathers everything, so the counts and ids describe one state. The last ids catch
// what counts miss: with one of three versions removed and another added, the count is still 3 but
// the last id differs.
Result<DeletePreview> delete_preview(Store& store, std::string_view id) {
    return one_row(store,
                   "SELECT a.id,a.revision,p.folder,\n"
                   "            (SELECT count(*) FROM audio_parts WHERE article=a.id),\n"
                   "            (SELECT count(*) FROM sources WHERE article=a.id),\n"
                   "            (SELECT count(*) FROM versions WHERE article=a.id),\n"
                   "            (SELECT id FROM audio_parts WHERE article=a.id ORDER BY rowid DESC LIMIT 1),\n"
                   "            (SELECT id FROM sources WHERE article=a.id ORDER BY rowid DESC LIMIT 1),\n"
                   "            (SELECT id FROM versions WHERE article=a.id ORDER BY rowid DESC LIMIT 1)\n"
                   "         FROM articles a LEFT JOIN pending_recordings p ON p.article=a.id WHERE a.id=?",
                   {id}, read_preview);
}

// Writes nothing and holds no lock afterwards, which is why remove compares again.
Result<DeletePreview> prepare_delete(Store& store, std::string_view id, std::int64_t revision) {
    auto preview = delete_preview(store, id);
    if (!preview) return preview;
    if (preview->revision != revision) return fail(CHANGED);
    return preview;
}

Result<void> remove(Store& store, const DeletePreview& confirmed) {
    // The write lock is taken before the comparison, so the check and the deletion see one state.
    auto tx = VELTO_TRY(Transaction::immediate(store));
    auto current = VELTO_TRY(delete_preview(store, confirmed.id));
    // The revision alone would not do: attach adds audio without raising it. A preview confirmed
    // at revision 4 with 2 parts no longer matches once a third part is there, though the revision
    // is still 4.
    if (current != confirmed) return fail(CHANGED);
    VELTO_TRY(execute(store, "DELETE FROM articles WHERE id=?", {confirmed.id}));
    return tx.commit();
}

}  // namespace velto::store::articles
