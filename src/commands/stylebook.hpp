#pragma once
// The stylebook commands (samples, preferences, the style preview) and the style extraction,
// which sends only what the author confirmed and stores nothing.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.hpp"
#include "lib.hpp"
#include "result.hpp"
#include "store/stylebook.hpp"
#include "style.hpp"

namespace velto {

template <>
struct Decode<store::stylebook::Preference> {
    static constexpr std::string_view name = "struct Preference";
    static Result<store::stylebook::Preference> read(const nlohmann::json& value) {
        return store::stylebook::preference_from_json(value);
    }
};

template <>
struct Decode<store::stylebook::StylePreview> {
    static constexpr std::string_view name = "struct StylePreview";
    static Result<store::stylebook::StylePreview> read(const nlohmann::json& value) {
        return store::stylebook::preview_from_json(value);
    }
};

namespace stylebook_commands {

Result<store::stylebook::Library> style_library(Database& db);
Result<std::string> save_sample(Database& db, std::string title, std::string body, std::string origin);
Result<void> remove_sample(Database& db, std::string id);
Result<void> save_preference(Database& db, store::stylebook::Preference preference);
Result<void> remove_preference(Database& db, std::string id, std::int64_t revision);
Result<store::stylebook::StylePreview> prepare_style(Database& db, std::vector<std::string> ids);

// The request is rebuilt and compared under the lock in the task; a mismatch never reaches the
// network. The job sends it with the lock released and checks the reply against the samples.
Result<std::vector<style::Candidate>> extract_style(App& app, Database& db, store::stylebook::StylePreview preview);

}  // namespace stylebook_commands
}  // namespace velto
