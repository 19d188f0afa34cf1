#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velto {

// Lower-case hexadecimal text, two digits a byte.
std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);

}  // namespace velto
