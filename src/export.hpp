#pragma once
// Markdown export: the suggested file name and the atomic write. The namespace is `exporting`
// because `export` is a C++ keyword.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace velto::exporting {

// The title without control characters and / \ : * ? " < > |, cut after `limit` kept characters
// (Unicode scalar values). Nothing else changes; the caller trims.
std::string file_name(std::string_view title, std::size_t limit);

// Writes `text` to a new owner-only temporary file beside `target`, syncs it and moves it to
// `target` in one step. Without `overwrite` a file that exists at `target` by then is never
// replaced and the write fails. On failure the temporary file is gone and `target` untouched;
// the error text describes the system failure (the caller shows its own message).
Result<void> write(const std::filesystem::path& target, std::string_view text, bool overwrite);

}  // namespace velto::exporting
