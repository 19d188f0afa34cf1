#pragma once
// The source-text commands: an article's entries, and choosing one as its source text.
#include <cstdint>
#include <string>
#include <vector>

#include "lib.hpp"
#include "result.hpp"
#include "store/articles.hpp"
#include "store/media.hpp"

namespace velto::source_commands {

Result<std::vector<store::media::Source>> list_sources(Database& db, std::string id);
Result<store::articles::Article> use_source(Database& db, std::string id, std::string source_id, std::int64_t revision);

}  // namespace velto::source_commands
