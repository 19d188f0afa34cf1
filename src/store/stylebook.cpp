/*
 * Keeps sample articles and the writing preferences that cite their paragraphs, and builds style
 * requests from chosen samples. Evidence joins the two tables: it names a sample id and a
 * paragraph number, which is resolved by cutting the stored body again. A preference's revision
 * guards its updates and deletions against callers holding an old copy. For a style request,
 * style_preview produces what gets confirmed, and begin_style later rebuilds it from the database
 * and compares.
 */
#include "store/stylebook.hpp"

#include <algorithm>
#include <utility>

#include "text.hpp"

namespace velto::store::stylebook {

namespace {

Result<std::string> evidence_json(const std::vector<style::Evidence>& evidence) {
    return write_json(style::to_json(evidence));
}

}  // namespace

// Records

nlohmann::ordered_json to_json(const Sample& sample) {
    nlohmann::ordered_json out;
    out["title"] = sample.title;
    out["origin"] = sample.origin;
    out["body"] = sample.body;
    out["id"] = sample.id;
    out["paragraphs"] = sample.paragraphs;
    return out;
}

nlohmann::ordered_json to_json(const Preference& preference) {
    nlohmann::ordered_json out;
    out["id"] = preference.id;
    out["active"] = preference.active;
    out["revision"] = preference.revision;
    out["scenario"] = preference.scenario;
    out["rule"] = preference.rule;
    out["exception"] = preference.exception;
    out["evidence"] = style::to_json(preference.evidence);
    return out;
}

nlohmann::ordered_json to_json(const Library& library) {
    nlohmann::ordered_json out;
    // This reference is good only until the next key is added: ordered_json keeps its members in a
    // vector, and adding preferences may move them. So the samples are all pushed first.
    auto& samples = out["samples"] = nlohmann::ordered_json::array();
    for (const auto& sample : library.samples) samples.push_back(to_json(sample));
    auto& preferences = out["preferences"] = nlohmann::ordered_json::array();
    for (const auto& preference : library.preferences) preferences.push_back(to_json(preference));
    return out;
}

nlohmann::ordered_json to_json(const StylePreview& preview) {
    nlohmann::ordered_json out;
    out["ids"] = preview.ids;
    out["baseUrl"] = preview.base_url;
    out["model"] = preview.model;
    out["materials"] = preview.materials;
    return out;
}

// The reader keeps its first failure and gives empty values afterwards, so the fields are read
// straight through and checked once at the end. The order of reads decides the message: with both
// id and rule missing, the one about id is reported.
Result<Preference> preference_from_json(const nlohmann::json& value) {
    RecordReader in(value);
    Preference p;
    p.id = in.string("id");
    if (const auto* active = in.required("active")) {
        if (active->is_boolean())
            p.active = active->get<bool>();
        else
            in.fail("字段 active 应为 true 或 false");
    }
    p.revision = in.integer("revision");
    if (const auto* evidence = in.required("evidence")) {
        auto list = style::evidence_list_from_json(*evidence);
        if (list)
            p.evidence = std::move(*list);
        else
            in.fail("字段 evidence 应为参考段落的数组");
    }
    p.scenario = in.string("scenario");
    p.rule = in.string("rule");
    p.exception = in.string("exception");
    if (!in.ok()) return fail(in.error());
    return p;
}

Result<StylePreview> preview_from_json(const nlohmann::json& value) {
    RecordReader in(value);
    StylePreview v;
    if (const auto* ids = in.required("ids")) {
        // all_of is true for an empty array, so an empty ids list passes this reader; a single
        // element that is not a string refuses the whole field.
        const bool strings = ids->is_array() && std::all_of(ids->begin(), ids->end(),
                                                            [](const nlohmann::json& id) { return id.is_string(); });
        if (strings)
            for (const auto& id : *ids) v.ids.push_back(id.get<std::string>());
        else
            in.fail("字段 ids 应为文本数组");
    }
    v.base_url = in.string("baseUrl");
    v.model = in.string("model");
    v.materials = in.string("materials");
    if (!in.ok()) return fail(in.error());
    return v;
}

// Samples

std::string normalize_body(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        // Only a CR directly followed by LF is dropped; a lone CR stays. For example
        // "\r\nA\r\nB\n" becomes "\nA\nB\n" here and "A\nB" once the ends are cut.
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
        out.push_back(body[i]);
    }
    const auto first = out.find_first_not_of('\n');
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of('\n');
    return out.substr(first, last - first + 1);
}

Result<Library> library(Store& store) {
    auto samples =
        VELTO_TRY(list(store, "SELECT id,title,body,origin FROM samples ORDER BY rowid DESC", {}, [](Row& row) {
            Sample s;
            s.id = row.text(0);
            s.title = row.text(1);
            s.body = row.text(2);
            s.origin = row.text(3);
            if (row.ok()) s.paragraphs = style::paragraphs(s.body);
            return s;
        }));
    auto prefs = VELTO_TRY(preferences(store));
    return Library{std::move(samples), std::move(prefs)};
}

Result<std::string> add_sample(Store& store, std::string_view title, std::string_view body, std::string_view origin) {
    const std::string normalized = normalize_body(body);
    if (style::paragraphs(normalized).empty()) return fail(NO_BODY);
    std::string id = new_id();
    // DO NOTHING turns a repeated body into zero changed rows instead of an engine error, which is
    // how a duplicate is told from a real failure. Because the body was normalised first, the same
    // article with CRLF and with LF line ends counts as one.
    auto inserted = VELTO_TRY(
        execute(store, "INSERT INTO samples(id,title,body,origin) VALUES(?,?,?,?) ON CONFLICT(body) DO NOTHING",
                {id, text::trim(title), normalized, origin}));
    if (inserted == 0) return fail(DUPLICATE_SAMPLE);
    return id;
}

// Deletion and withdrawal share one transaction, so a failure part way brings back the sample
// along with its citations.
Result<void> remove_sample(Store& store, std::string_view id) {
    return in_transaction(store, [&]() -> Result<void> {
        VELTO_TRY(execute(store, "DELETE FROM samples WHERE id=?", {id}));
        auto prefs = VELTO_TRY(preferences(store));
        for (auto& p : prefs) {
            const auto before = p.evidence.size();
            std::erase_if(p.evidence, [&](const style::Evidence& e) { return e.sample_id == id; });
            // Preferences that did not cite the sample keep their revision and active state. With
            // evidence (A,2),(B,1), removing A leaves (B,1) and moves the revision from, say, 3 to
            // 4; a page still holding 3 then gets STALE_PREFERENCE.
            if (p.evidence.size() == before) continue;
            auto text = VELTO_TRY(evidence_json(p.evidence));
            VELTO_TRY(execute(store, "UPDATE preferences SET evidence=?,active=0,revision=revision+1 WHERE id=?",
                              {text, p.id}));
        }
        return {};
    });
}

Result<style::Sample> sample_paragraphs(Store& store, std::string_view id) {
    auto body =
        VELTO_TRY(one_row(store, "SELECT body FROM samples WHERE id=?", {id}, [](Row& row) { return row.text(0); }));
    return style::Sample{std::string(id), style::paragraphs(body)};
}

Result<std::vector<style::Sample>> sample_paragraphs(Store& store, const std::vector<std::string>& ids) {
    std::vector<style::Sample> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        auto sample = VELTO_TRY(sample_paragraphs(store, id));
        out.push_back(std::move(sample));
    }
    return out;
}

Result<std::string> evidence_paragraph(Store& store, const style::Evidence& evidence) {
    auto sample = VELTO_TRY(sample_paragraphs(store, evidence.sample_id));
    // With three paragraphs, numbers 1 to 3 pass and 3 reads index 2, while 0 and 4 fail. The
    // lower test matters as much as the upper one, since 0 would index outside the list.
    if (evidence.paragraph < 1 || evidence.paragraph > sample.paragraphs.size()) return fail(STALE_PARAGRAPH);
    return std::move(sample.paragraphs[evidence.paragraph - 1]);
}

Result<std::vector<std::string>> evidence_paragraphs(Store& store, const std::vector<style::Evidence>& evidence) {
    std::vector<std::string> out;
    out.reserve(evidence.size());
    for (const auto& e : evidence) {
        auto text = VELTO_TRY(evidence_paragraph(store, e));
        out.push_back(std::move(text));
    }
    return out;
}

// Preferences

Result<std::vector<Preference>> preferences(Store& store) {
    return list(store,
                "SELECT id,scenario,rule,exception,evidence,active,revision FROM preferences ORDER BY rowid DESC", {},
                [](Row& row) {
                    Preference p;
                    p.id = row.text(0);
                    p.scenario = row.text(1);
                    p.rule = row.text(2);
                    p.exception = row.text(3);
                    // A valid JSON array can still hold malformed evidence, which Row cannot know.
                    // Without the explicit fail() the preference would be listed with its evidence
                    // silently gone.
                    auto evidence = style::evidence_list_from_json(row.array(4));
                    if (evidence)
                        p.evidence = std::move(*evidence);
                    else
                        row.fail();
                    p.active = row.integer(5) != 0;
                    p.revision = row.integer(6);
                    return p;
                });
}

Result<void> save_preference(Store& store, const Preference& p) {
    if (text::blank(p.rule)) return fail(BLANK_RULE);
    return in_transaction(store, [&]() -> Result<void> {
        // Checked inside the transaction, under the caller's lock: a cited sample cannot go
        // between the check and the write.
        for (const auto& e : p.evidence) VELTO_TRY(evidence_paragraph(store, e));
        auto evidence = VELTO_TRY(evidence_json(p.evidence));
        const auto scenario = text::trim(p.scenario), rule = text::trim(p.rule), exception = text::trim(p.exception);
        if (!p.id.empty()) {
            // The revision is tested by the same statement that writes. With revision 3 both
            // stored and given, one row changes and the revision becomes 4; a second save still
            // carrying 3 changes none and fails, as does an id that is gone. Failing here leaves
            // the transaction uncommitted, so it rolls back.
            auto changed = VELTO_TRY(
                execute(store,
                        "UPDATE preferences SET scenario=?,rule=?,exception=?,evidence=?,active=?,revision=revision+1\n"
                        "             WHERE id=? AND revision=?",
                        {scenario, rule, exception, evidence, p.active, p.id, p.revision}));
            if (changed != 1) return fail(STALE_PREFERENCE);
            return {};
        }
        // The id from new_id() is a temporary that its Param only views; it lives until the end of
        // this full expression, so past the execute call.
        VELTO_TRY(execute(store,
                          "INSERT INTO preferences(id,scenario,rule,exception,evidence,active) VALUES(?,?,?,?,?,?)",
                          {new_id(), scenario, rule, exception, evidence, p.active}));
        return {};
    });
}

Result<void> remove_preference(Store& store, std::string_view id, std::int64_t revision) {
    // Zero rows means either a missing id or a revision that has moved on; both get the same
    // message.
    auto removed = VELTO_TRY(execute(store, "DELETE FROM preferences WHERE id=? AND revision=?", {id, revision}));
    if (removed != 1) return fail(STALE_PREFERENCE);
    return {};
}

// Style requests

Result<style::Request> style_request(Store& store, const std::vector<std::string>& ids) {
    // The order of the checks decides the message: missing sample, then missing settings, then
    // the selection itself.
    auto samples = VELTO_TRY(sample_paragraphs(store, ids));
    auto config = VELTO_TRY(store.config());
    if (!config) return fail(NO_SETTINGS);
    auto request = VELTO_TRY(style::request(samples));
    request.settings = std::move(*config);
    return request;
}

Result<StylePreview> style_preview(Store& store, const std::vector<std::string>& ids) {
    auto request = VELTO_TRY(style_request(store, ids));
    // The credential in the settings is left out, so it does not reach the page with the preview.
    return StylePreview{ids, std::move(request.settings.base_url), std::move(request.settings.model),
                        std::move(request.materials)};
}

Result<style::Request> begin_style(Store& store, const StylePreview& preview) {
    // Rebuilding can fail before the comparison: a sample removed since the preview gives the
    // not-found message, and STYLE_CHANGED is for a request that could be built but differs. A
    // replaced credential alone is no change; the current one is used.
    auto request = VELTO_TRY(style_request(store, preview.ids));
    if (request.settings.base_url != preview.base_url || request.settings.model != preview.model ||
        request.materials != preview.materials)
        return fail(STYLE_CHANGED);
    return request;
}

}  // namespace velto::store::stylebook
