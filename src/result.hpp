#pragma once
// Every operation answers its value or one user-facing message.
#include <expected>
#include <string>
#include <utility>

namespace velto {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

}  // namespace velto
