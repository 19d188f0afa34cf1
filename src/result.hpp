#pragma once
// Every operation answers its value or one user-facing message.
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velto {

template <class T>
using Result = std::expected<T, std::string>;

// The one way to make a failure.
inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }
inline std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }
inline std::unexpected<std::string> fail(const char* message) { return std::unexpected(std::string(message)); }

}  // namespace velto

// The value of a Result, or return its message from the enclosing function (or lambda), so a
// function reads as its happy path:
//   auto row = VELTO_TRY(one_row(store, "SELECT ...", {id}, read));
// The message passes on unchanged; where the caller has something to add, write the check out.
// (A GCC statement expression, as g++ and clang both take.)
#define VELTO_TRY(...)                                                                      \
    ({                                                                                      \
        auto&& velto_try_result_ = (__VA_ARGS__);                                           \
        if (!velto_try_result_) return ::velto::fail(std::move(velto_try_result_).error()); \
        *std::move(velto_try_result_);                                                      \
    })

// The same for a Result<void>, as a statement: VELTO_TRY_VOID(tx.commit());
// A value is refused here, so a lock handed back as a value is never dropped by accident; where a value
// is not needed (a row count), `VELTO_TRY(...);` drops it openly.
#define VELTO_TRY_VOID(...)                                                                                   \
    do {                                                                                                      \
        auto&& velto_try_result_ = (__VA_ARGS__);                                                             \
        static_assert(std::is_void_v<typename std::remove_cvref_t<decltype(velto_try_result_)>::value_type>); \
        if (!velto_try_result_) return ::velto::fail(std::move(velto_try_result_).error());                   \
    } while (false)
