/*
 * Stores the versions of an article's text and moves the article between them. begin_draft
 * rebuilds and checks the confirmed request, first saving the author's own edits as a manual
 * version; record_draft then stores the answer as a generated version, and accept_draft puts it
 * into the article if the revision has not moved. restore copies an older version and makes the
 * copy current. The article's draft_id names its current version, and new versions record it as
 * their parent.
 */
#include "store/versions.hpp"

#include "draft.hpp"
#include "store/media.hpp"
#include "strict_json.hpp"
#include "text.hpp"

namespace velto::store::versions {

nlohmann::ordered_json to_json(const Version& v) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = v.id;
    out["kind"] = v.kind;
    out["markdown"] = v.markdown;
    out["questions"] = v.questions;
    out["feedback"] = v.feedback;
    out["model"] = strict_json::or_null(v.model);
    out["createdAt"] = v.created_at;
    return out;
}

nlohmann::ordered_json to_json(const Preview& p) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = p.id;
    out["revision"] = p.revision;
    out["baseUrl"] = p.base_url;
    out["model"] = p.model;
    out["materials"] = p.materials;
    out["examples"] = style::to_json(p.examples);
    out["omitted"] = p.omitted;
    return out;
}

Result<Preview> preview_from_json(const nlohmann::json& value) {
    RecordReader in(value);
    Preview p;
    p.id = in.string("id");
    p.revision = in.integer("revision");
    p.base_url = in.string("baseUrl");
    p.model = in.string("model");
    p.materials = in.string("materials");
    if (const auto* examples = in.required("examples")) {
        auto read = style::evidence_list_from_json(*examples);
        if (read)
            p.examples = std::move(*read);
        else
            in.fail("字段 examples 应为参考段落的数组");
    }
    if (const auto* omitted = in.required("omitted")) {
        if (!omitted->is_array()) in.fail("字段 omitted 应为文本数组");
        // A value that is no array is swapped for an empty one, so the loop does nothing after the
        // failure above; an object would otherwise have its member values walked.
        for (const auto& item : omitted->is_array() ? *omitted : nlohmann::json::array()) {
            if (!item.is_string()) {
                in.fail("字段 omitted 应为文本数组");
                break;
            }
            p.omitted.push_back(item.get<std::string>());
        }
    }
    if (!in.ok()) return fail(in.error());
    return p;
}

Result<std::vector<Version>> list(Store& store, std::string_view article) {
    return store::list(store,
                       "SELECT id,kind,markdown,questions,feedback,model,created_at FROM versions WHERE article=? "
                       "ORDER BY rowid DESC",
                       {article}, [](Row& row) {
                           Version v;
                           v.id = row.text(0);
                           v.kind = row.text(1);
                           v.markdown = row.text(2);
                           v.questions = row.strings(3);
                           v.feedback = row.text(4);
                           v.model = row.optional_text(5);
                           v.created_at = row.integer(6);
                           return v;
                       });
}

Result<bool> accept_draft(Store& store, std::string_view article, std::string_view version) {
    return in_transaction(store, [&]() -> Result<bool> {
        // Only a generated version can be accepted, and only for its own article; any other pair
        // gives the not-found message.
        auto requested = VELTO_TRY(one_row(store,
                                           "SELECT requested_at_revision FROM versions WHERE article=? AND id=? AND "
                                           "kind='generated'",
                                           {article, version}, [](Row& row) { return row.integer(0); }));
        // The revision test lives inside the UPDATE, so an edit stored after the request wins.
        auto changed = VELTO_TRY(execute(
            store,
            "UPDATE articles SET (draft_id,markdown,questions)=(SELECT id,markdown,questions FROM versions WHERE "
            "id=?),\n             feedback=CASE WHEN (SELECT feedback FROM versions WHERE id=?1)='' THEN feedback "
            "ELSE '' END, revision=revision+1,updated_at=CAST(unixepoch('subsec')*1000 AS INTEGER)\n             "
            "WHERE id=? AND revision=?",
            {version, article, requested}));
        return changed == 1;
    });
}

Result<Corrections> corrections(Store& store, const articles::Article& article) {
    struct Current {
        std::string markdown;
        std::vector<std::string> corrections;
    };
    auto current = VELTO_TRY(maybe_row(store, "SELECT markdown,corrections FROM versions WHERE article=? AND id=?",
                                       {article.id, article.draft_id}, [](Row& row) {
                                           return Current{row.text(0), row.strings(1)};
                                       }));
    // When draft_id matches no version, the article is compared with an empty draft, so non-empty
    // Markdown counts as edited.
    const Current none;
    const Current& draft = current ? *current : none;
    return Corrections{article.markdown != draft.markdown,
                       draft::corrections(draft.markdown, article.markdown, draft.corrections)};
}

// Makes two writes without a transaction of its own; begin_draft and restore call it inside
// theirs. The article's text does not change, so its revision is left alone and a draft requested
// at that revision can still be accepted.
Result<void> save_manual(Store& store, articles::Article& article, const std::vector<std::string>& corrections) {
    const std::string id = new_id();
    auto questions = VELTO_TRY(write_json(nlohmann::json(article.questions)));
    auto kept = VELTO_TRY(write_json(nlohmann::json(corrections)));
    VELTO_TRY(execute(store,
                      "INSERT INTO versions(id,article,source_id,parent,kind,markdown,questions,feedback,"
                      "corrections)\n         VALUES(?,?,?,?,'manual',?,?,'',?)",
                      {id, article.id, article.source_id, article.draft_id, article.markdown, questions, kept}));
    VELTO_TRY(execute(store, "UPDATE articles SET draft_id=? WHERE id=?", {id, article.id}));
    // The caller's copy has to follow the database: restore and record_draft use it as the parent
    // of the next version.
    article.draft_id = id;
    return {};
}

Result<articles::Article> restore(Store& store, std::string_view article, std::string_view version,
                                  std::int64_t revision) {
    return in_transaction(store, [&]() -> Result<articles::Article> {
        auto loaded = articles::load(store, article);
        if (!loaded) return loaded;
        articles::Article& a = *loaded;
        if (a.revision != revision) return fail(articles::STALE);
        VELTO_TRY_VOID(media::snapshot_source(store, a));
        auto known = VELTO_TRY(corrections(store, a));
        // Edits are saved before the article's text is replaced, so they stay available as a
        // version. This also sets a.draft_id, which becomes the parent of the restored copy.
        if (known.edited) {
            VELTO_TRY_VOID(save_manual(store, a, known.list));
        }
        const std::string id = new_id();
        // The copy has two links: restored_from is the version chosen, parent the one being left.
        // A version of another article matches no row, and that failure also rolls back the manual
        // version saved above.
        auto copied =
            VELTO_TRY(execute(store,
                              "INSERT INTO versions(id,article,source_id,parent,restored_from,kind,markdown,questions,"
                              "feedback,corrections)\n             SELECT ?,article,source_id,?,id,'restored',markdown,"
                              "questions,'',corrections\n             FROM versions WHERE id=? AND article=?",
                              {id, a.draft_id, version, article}));
        if (copied != 1) return fail(NO_VERSION);
        // Moving the revision on means a draft requested before the restore no longer passes the
        // test in accept_draft.
        VELTO_TRY(execute(store,
                          "UPDATE articles SET (draft_id,markdown,questions)=(SELECT id,markdown,questions FROM "
                          "versions WHERE id=?),\n             revision=revision+1,updated_at=CAST(unixepoch('"
                          "subsec')*1000 AS INTEGER) WHERE id=?",
                          {id, article}));
        return articles::load(store, article);
    });
}

Result<draft::Request> begin_draft(Store& store, const Preview& preview) {
    auto request = VELTO_TRY(draft::request(store, preview.id, preview.revision, preview.examples, preview.omitted));
    // Byte for byte: what goes out must be what the author confirmed. The credential is not
    // compared: a new key for the same service does not change what is sent.
    if (request.settings.base_url != preview.base_url || request.settings.model != preview.model ||
        request.materials != preview.materials)
        return fail(MATERIALS_CHANGED);
    // draft::request ran before this transaction, so the revision is checked again inside it. The
    // writes go through request.article, so after a manual save the returned request carries the
    // new draft_id and record_draft names that version as parent.
    VELTO_TRY_VOID(in_transaction(store, [&]() -> Result<void> {
        auto loaded = VELTO_TRY(articles::load(store, preview.id));
        if (loaded.revision != preview.revision) return fail(articles::STALE);
        VELTO_TRY_VOID(media::snapshot_source(store, request.article));
        if (request.edited) return save_manual(store, request.article, request.corrections);
        return {};
    }));
    return request;
}

Result<std::optional<std::string>> record_draft(Store& store, const draft::Request& request, draft::Draft draft) {
    const std::string id = new_id();
    const articles::Article& a = request.article;
    // The feedback went out only together with a non-blank Markdown.
    const std::string feedback = text::blank(a.markdown) ? std::string() : a.feedback;
    std::vector<std::string> kept = request.corrections;
    // corrections() reads this list back once the version is the current draft, so the feedback is
    // carried along with the earlier corrections.
    if (!text::blank(feedback)) kept.push_back(std::string(FEEDBACK_LINE) + feedback);
    auto questions = VELTO_TRY(write_json(nlohmann::json(draft.questions)));
    auto corrections = VELTO_TRY(write_json(nlohmann::json(kept)));
    // Selecting from articles ties the insert to the article still being there: if it was deleted
    // while the request was out, no row is inserted and the result is none, not an error. The
    // article itself is left unchanged; requested_at_revision is what accept_draft later compares.
    auto inserted =
        VELTO_TRY(execute(store,
                          "INSERT INTO versions\n             (id, article,source_id,parent,kind,markdown,questions,"
                          "feedback,corrections,model,requested_at_revision)\n             SELECT ?,id,?,?,"
                          "'generated',?,?,?,?,?,? FROM articles WHERE id=?",
                          {id, a.source_id, a.draft_id, draft.markdown, questions, feedback, corrections,
                           request.settings.model, a.revision, a.id}));
    if (inserted != 1) return std::optional<std::string>();
    return std::optional<std::string>(id);
}

}  // namespace velto::store::versions
