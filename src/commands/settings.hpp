#pragma once
// The settings commands (the settings view, saving the model settings with the key in the key
// store, the connection test) and the Markdown export through the save dialog.
#include <cstdint>
#include <optional>
#include <string>

#include "dispatch.hpp"
#include "lib.hpp"
#include "llm.hpp"
#include "result.hpp"

namespace velto::settings_commands {

inline constexpr const char* NOT_CONFIGURED = "请先保存模型配置。";
inline constexpr const char* EXPORT_STALE = "正文已更改，请重新导出。";
inline constexpr const char* EXPORT_EMPTY = "文章正文为空。";
inline constexpr const char* EXPORT_NOT_LOCAL = "请选择本地文件。";
inline constexpr const char* EXPORT_CHECK_FAILED = "无法检查目标文件。";
inline constexpr const char* EXPORT_FAILED = "导出失败，请检查目标位置和磁盘空间。";

// None before the first save; never the key, only whether one is stored.
Result<std::optional<llm::Settings>> read_settings(Database& db);

// One job holding the database lock across the key-store calls, so two saves never interleave.
Result<void> save_settings(App& app, Database& db, std::string base_url, std::string model, std::string api_key);

Result<void> test_connection(App& app, Database& db);

// True when the file was written, false when the author cancelled the dialog or the overwrite.
Result<bool> export_markdown(App& app, Database& db, std::string id, std::int64_t revision);

// The file name the save dialog suggests for a title.
std::string suggested_name(std::string_view title);

}  // namespace velto::settings_commands
