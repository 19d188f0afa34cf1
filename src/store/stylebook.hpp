#pragma once
// The stylebook: the author's sample articles and the writing preferences learned from them, and
// the store side of a style extraction (gather the selected samples, show what will be sent,
// rebuild it just before sending and refuse it when it no longer matches). A sample's paragraphs
// are never stored: they are cut from the stored body each time, so a paragraph number is a
// position in that list, counted from 1. The caller holds the database lock for every call.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.hpp"
#include "store/store.hpp"
#include "style.hpp"

namespace velto::store::stylebook {

inline constexpr std::string_view NO_BODY = "请添加包含正文的样文。";
inline constexpr std::string_view DUPLICATE_SAMPLE = "这篇样文已存在。";
inline constexpr std::string_view STALE_PARAGRAPH = "参考段落已失效，请重新选择。";
inline constexpr std::string_view BLANK_RULE = "请填写具体的写法。";
inline constexpr std::string_view STALE_PREFERENCE = "这条偏好已更改或移除，请重新打开写作风格。";
inline constexpr std::string_view NO_SETTINGS = "请配置写作模型。";
inline constexpr std::string_view STYLE_CHANGED = "接收方或样文发生变化，请重新核对。";

struct Sample {
    std::string title;
    std::string origin;  // the imported file's name, or empty for pasted text
    std::string body;    // normalised Markdown
    std::string id;
    std::vector<std::string> paragraphs;
};

struct Preference {
    std::string id;  // empty until saved
    bool active = false;
    std::int64_t revision = 0;
    std::string scenario;
    std::string rule;
    std::string exception;
    std::vector<style::Evidence> evidence;
};

// Both lists newest first.
struct Library {
    std::vector<Sample> samples;
    std::vector<Preference> preferences;
};

// What a style extraction will send, as the consent dialog shows it.
struct StylePreview {
    std::vector<std::string> ids;  // as the page sent them, in that order
    std::string base_url;
    std::string model;
    std::string materials;
    bool operator==(const StylePreview&) const = default;
};

// Record writers, fields in declaration order.
nlohmann::ordered_json to_json(const Sample& sample);
nlohmann::ordered_json to_json(const Preference& preference);
nlohmann::ordered_json to_json(const Library& library);
nlohmann::ordered_json to_json(const StylePreview& preview);

// Record readers for command arguments. Preference: all seven keys required with their types;
// StylePreview: all four. Other keys are ignored; the error is a short description.
Result<Preference> preference_from_json(const nlohmann::json& value);
Result<StylePreview> preview_from_json(const nlohmann::json& value);

// "\r\n" made "\n", then line feeds (only those) removed from both ends.
std::string normalize_body(std::string_view body);

Result<Library> library(Store& store);
// The new sample's id.
Result<std::string> add_sample(Store& store, std::string_view title, std::string_view body, std::string_view origin);
// Also withdraws the sample from every preference citing it; such a preference is switched off
// and its revision moves on. Removing an id that is not there succeeds.
Result<void> remove_sample(Store& store, std::string_view id);

Result<style::Sample> sample_paragraphs(Store& store, std::string_view id);
// In the given order; the first failure ends the list.
Result<std::vector<style::Sample>> sample_paragraphs(Store& store, const std::vector<std::string>& ids);
Result<std::string> evidence_paragraph(Store& store, const style::Evidence& evidence);
Result<std::vector<std::string>> evidence_paragraphs(Store& store, const std::vector<style::Evidence>& evidence);

// Newest first.
Result<std::vector<Preference>> preferences(Store& store);
// An empty id inserts (revision 0); any other id updates while the stored revision still equals
// the given one.
Result<void> save_preference(Store& store, const Preference& preference);
Result<void> remove_preference(Store& store, std::string_view id, std::int64_t revision);

// The request for the selected samples with the stored model settings.
Result<style::Request> style_request(Store& store, const std::vector<std::string>& ids);
Result<StylePreview> style_preview(Store& store, const std::vector<std::string>& ids);
// The request rebuilt from the store, refused unless its address, model and materials are byte
// for byte the confirmed preview's. The rebuilt request, not the preview, is what gets sent.
Result<style::Request> begin_style(Store& store, const StylePreview& preview);

}  // namespace velto::store::stylebook
