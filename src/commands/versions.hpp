#pragma once
// The version commands (history, restore, accepting a draft) and the draft road: the consent
// preview, then the generation job that sends only what the author confirmed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.hpp"
#include "lib.hpp"
#include "result.hpp"
#include "store/articles.hpp"
#include "store/versions.hpp"
#include "style.hpp"

namespace velto {

template <>
struct Decode<store::versions::Preview> {
    static constexpr std::string_view name = "struct Preview";
    static Result<store::versions::Preview> read(const nlohmann::json& value) {
        return store::versions::preview_from_json(value);
    }
};

template <>
struct Decode<style::Evidence> {
    static constexpr std::string_view name = "struct Evidence";
    static Result<style::Evidence> read(const nlohmann::json& value) { return style::evidence_from_json(value); }
};

namespace version_commands {

inline constexpr std::string_view NO_CACHE_DIR = "无法读取本机缓存目录。";

Result<std::vector<store::versions::Version>> list_versions(Database& db, std::string id);
Result<store::articles::Article> restore_version(Database& db, std::string id, std::string version,
                                                 std::int64_t revision);
// The article once the draft became its text; none when the article was saved since the request.
Result<std::optional<store::articles::Article>> apply_draft(Database& db, std::string id, std::string version);

Result<store::versions::Preview> prepare_draft(Database& db, std::string id, std::int64_t revision,
                                               std::vector<style::Evidence> examples, std::vector<std::string> omitted);
// One blocking job: draft lock, then the database only around the two store steps, never across
// the request. The new version's id, or none when the article was deleted meanwhile.
Result<std::optional<std::string>> generate_draft(App& app, Database& db, store::versions::Preview preview);

}  // namespace version_commands
}  // namespace velto
