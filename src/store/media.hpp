#pragma once
// Source texts of an article and the folders below the recordings directory that ids name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace velto::store::media {

// The folder named by a UUID below `dir`, in canonical form (lower case, hyphenated). Accepts
// 32 hex digits plain or as 8-4-4-4-12, the latter also in braces or as "urn:uuid:". Refuses a
// symbolic link at that path; whether the folder exists is not checked.
velto::Result<std::filesystem::path> child_dir(const std::filesystem::path& dir, std::string_view id);

}  // namespace velto::store::media
