#pragma once
// The command dispatcher: the page calls a command by name with one JSON object of arguments
// and gets one JSON value or one message back.
//
// Adding a command is one table entry plus a body (see `commands()` in commands/table.cpp):
//
//   Result<articles::Article> save_article(Database& db, std::string id, std::int64_t revision,
//                                          articles::Fields fields) { ... }
//   ...
//   sync<save_article>("save_article", "id", "revision", "fields"),
//
// - The body's parameters are, in order, the injected services (`App&`, `Database&`,
//   `voice::Voice&`, any of them) and then one parameter per page key, read in that order. The
//   entry lists the page keys; their number must match (checked at compile time).
// - Page parameter types: std::string, std::int64_t (a JSON integer in the signed 64-bit range:
//   3.0, 1e2, 1e400, "3" and 9223372036854775808 are refused), bool, std::vector<T> of any readable T,
//   std::shared_ptr<Channel> (the page's {"__channel": id}, resolved through Host::channel),
//   and any type with a `Decode<T>` specialisation (records, Recovery): give it
//   `static velto::Result<T> read(const nlohmann::json&)` and, for records,
//   `static constexpr std::string_view name = "struct Fields";`, which rejections then name.
//   Every key is required, null is refused, keys the command does not read are ignored (whatever
//   they hold), and a value that is read with a key given twice anywhere inside it, or nesting
//   past strict_json::MAX_DEPTH, is refused before the reader runs.
// - The result: `Result<R>` where R is void (null),
//   std::string, bool, an integer, nlohmann::ordered_json, std::optional<X> (null when empty),
//   std::vector<X>, or a record with an ADL-found `nlohmann::ordered_json to_json(const R&)`.
// - `sync<body>`: runs inline on the calling (main) thread; keep it to one short store step.
//   `async<body>`: arguments are read on the calling thread, then the body runs as one task on
//   the worker pool and hands its work to the blocking pool through exactly one run_blocking.
//   `with_store(db, step)` below runs one store step under the lock, `with_guard_and_store` one
//   that also needs the audio-task guard.
// - An exception out of a body never leaves the dispatcher: the call answers
//   JOB_INTERRUPTED (and a database guard alive at the throw poisons the database).
#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.hpp"
#include "lib.hpp"
#include "result.hpp"
#include "strict_json.hpp"
#include "voice/voice.hpp"

namespace velto {

// Value: compact JSON text of the result; error: the message. Called on any thread, exactly once.
using Reply = std::function<void(Result<std::string>)>;

// False when the name is no command (the caller then rejects it with unknown_command). Called
// on the main thread.
bool dispatch(App& app, std::string_view name, std::string_view args_json, Reply reply);

// The shell's rejection of a name that is no command.
std::string unknown_command(std::string_view name);

// Specialise for a record type a command reads (see the top of this file).
template <class T>
struct Decode;

namespace command {

// The parsed arguments of one call. `flawed` names the top-level keys that occur twice or whose
// value holds an object with a key given twice or nests too deep: refused only where read.
struct Args {
    nlohmann::json object;
    std::vector<std::pair<std::string, strict_json::Flaw>> flawed;
};

struct Entry;
using Handler = void (*)(const Entry& entry, App& app, Args& args, Reply& reply);

struct Entry {
    std::string_view name;
    bool async = false;
    std::array<std::string_view, 8> keys{};
    std::size_t key_count = 0;
    Handler handler = nullptr;
};

}  // namespace command

// The product's table.
std::span<const command::Entry> commands();
// Dispatch over another table: the product uses commands(); tests add entries of their own.
bool dispatch_in(std::span<const command::Entry> table, App& app, std::string_view name, std::string_view args_json,
                 Reply reply);

namespace command {

// ---- argument reading ----

std::string missing_message(const Entry& entry, std::string_view key);
std::string invalid_message(const Entry& entry, std::string_view key, std::string_view why);
std::string unavailable_message(const Entry& entry);
std::string result_format_message();

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
    using element = T;
};

template <class T>
concept has_record_name = requires {
    std::string_view(Decode<T>::name);
};

// Reads one page value; the error is the reason, without key and command.
template <class T>
Result<T> read_value(App& app, const nlohmann::json& value) {
    if constexpr (std::same_as<T, std::string>) {
        if (!value.is_string()) return fail("应为文本");
        return value.get<std::string>();
    } else if constexpr (std::same_as<T, std::int64_t>) {
        auto number = strict_json::int64(value);
        if (!number) return fail("应为 64 位有符号整数");
        return *number;
    } else if constexpr (std::same_as<T, bool>) {
        if (!value.is_boolean()) return fail("应为 true 或 false");
        return value.get<bool>();
    } else if constexpr (std::same_as<T, std::shared_ptr<Channel>>) {
        if (!value.is_object()) return fail("应为通道");
        auto id = value.find("__channel");
        if (id == value.end()) return fail("应为通道");
        auto number = strict_json::int64(*id);
        if (!number) return fail("应为通道");
        if (!app.host) return fail("通道不可用");
        auto channel = app.host->channel(*number);
        if (!channel) return fail("通道不存在");
        return channel;
    } else if constexpr (is_vector<T>::value) {
        using E = typename is_vector<T>::element;
        if (!value.is_array()) return fail("应为数组");
        T out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto item = read_value<E>(app, value[i]);
            if (!item) return fail("第 " + std::to_string(i + 1) + " 项：" + item.error());
            out.push_back(std::move(*item));
        }
        return out;
    } else {
        if (value.is_null()) return fail("不能为 null");
        auto record = Decode<T>::read(value);
        if (!record) {
            if constexpr (has_record_name<T>) return fail(std::string(Decode<T>::name) + "：" + record.error());
            return fail(record.error());
        }
        return record;
    }
}

template <class T>
std::string_view record_name() {
    if constexpr (is_vector<T>::value)
        return record_name<typename is_vector<T>::element>();
    else if constexpr (has_record_name<T>)
        return Decode<T>::name;
    else
        return {};
}

// ---- parameters ----

template <class P>
using bare = std::remove_cvref_t<P>;

template <class P>
inline constexpr bool injected =
    std::same_as<bare<P>, App> || std::same_as<bare<P>, Database> || std::same_as<bare<P>, voice::Voice>;

template <class P>
using slot = std::conditional_t<injected<P>, bare<P>*, std::optional<bare<P>>>;

template <class F>
struct signature;
template <class R, class... P>
struct signature<R (*)(P...)> {
    using result = R;
    using params = std::tuple<P...>;
    using slots = std::tuple<slot<P>...>;
    static constexpr std::size_t page_count = (0 + ... + (injected<P> ? 0 : 1));
    static constexpr bool injected_first = [] {
        bool seen_page = false, ok = true;
        ((injected<P> ? (ok = ok && !seen_page) : (seen_page = true)), ...);
        return ok;
    }();
};

template <class P>
bool fill_slot(slot<P>& out, const Entry& entry, App& app, Args& args, std::size_t& next_key, Reply& reply) {
    if constexpr (injected<P>) {
        bare<P>* service = nullptr;
        if constexpr (std::same_as<bare<P>, App>)
            service = &app;
        else if constexpr (std::same_as<bare<P>, Database>)
            service = app.db;
        else
            service = app.voice;
        if (!service) {
            reply(fail(unavailable_message(entry)));
            return false;
        }
        out = service;
        return true;
    } else {
        std::string_view key = entry.keys[next_key++];
        auto it = args.object.find(key);
        if (it == args.object.end()) {
            reply(fail(missing_message(entry, key)));
            return false;
        }
        for (const auto& [flawed, flaw] : args.flawed) {
            if (flawed == key) {
                std::string why = flaw == strict_json::Flaw::repeated_key ? "含有重复的键" : "嵌套过深";
                if (auto name = record_name<bare<P>>(); !name.empty()) why = std::string(name) + "：" + why;
                reply(fail(invalid_message(entry, key, why)));
                return false;
            }
        }
        auto value = read_value<bare<P>>(app, *it);
        if (!value) {
            reply(fail(invalid_message(entry, key, value.error())));
            return false;
        }
        out.emplace(std::move(*value));
        return true;
    }
}

template <class P>
decltype(auto) take(slot<P>& s) {
    if constexpr (injected<P>)
        return static_cast<P>(*s);
    else
        return std::move(*s);
}

// ---- results ----

template <class T>
nlohmann::ordered_json encode(const T& value) {
    if constexpr (std::same_as<T, nlohmann::ordered_json>)
        return value;
    else if constexpr (std::same_as<T, std::string> || std::same_as<T, bool> || std::integral<T>)
        return nlohmann::ordered_json(value);
    else if constexpr (
        requires {
            value.has_value();
            *value;
        } &&
        !requires { value.error(); }) {
        if (!value) return nullptr;
        return encode(*value);
    } else if constexpr (is_vector<T>::value) {
        auto out = nlohmann::ordered_json::array();
        for (const auto& item : value) out.push_back(encode(item));
        return out;
    } else {
        return to_json(value);
    }
}

// Writes the body's outcome as the reply; the JSON text is compact with non-ASCII as UTF-8.
template <class R>
void answer(R&& outcome, Reply& reply) {
    if (!outcome) {
        reply(fail(std::move(outcome).error()));
        return;
    }
    std::string text;
    try {
        if constexpr (std::is_void_v<typename bare<R>::value_type>)
            text = "null";
        else
            text = encode(*outcome).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        reply(fail(result_format_message()));
        return;
    }
    reply(std::move(text));
}

// Guarantees the reply slot is answered once even when a body throws.
void answer_interrupted(Reply& reply);
void submit_task(std::move_only_function<void()> task, Reply& reply);

template <auto Body>
void handle(const Entry& entry, App& app, Args& args, Reply& reply) {
    using sig = signature<decltype(Body)>;
    auto slots = std::make_shared<typename sig::slots>();
    std::size_t next_key = 0;
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (fill_slot<std::tuple_element_t<I, typename sig::params>>(std::get<I>(*slots), entry, app, args,
                                                                         next_key, reply) &&
                ...);
    }
    (std::make_index_sequence<std::tuple_size_v<typename sig::params>>{});
    if (!ok) return;
    auto run = [slots](Reply& reply) {
        try {
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                answer(Body(take<std::tuple_element_t<I, typename sig::params>>(std::get<I>(*slots))...), reply);
            }
            (std::make_index_sequence<std::tuple_size_v<typename sig::params>>{});
        } catch (...) {
            answer_interrupted(reply);
        }
    };
    if (!entry.async) {
        run(reply);
        return;
    }
    submit_task([run, reply]() mutable { run(reply); }, reply);
}

template <auto Body, bool Async, class... Keys>
constexpr Entry make_entry(std::string_view name, Keys... keys) {
    using sig = signature<decltype(Body)>;
    static_assert(sig::injected_first, "injected services come before the page's arguments");
    static_assert(sizeof...(Keys) == sig::page_count, "one key per page argument");
    static_assert(sizeof...(Keys) <= 8);
    Entry entry{name, Async, {std::string_view(keys)...}, sizeof...(Keys), &handle<Body>};
    return entry;
}

}  // namespace command

// One store step under the database lock, for command bodies:
//   return with_store(db, [&](store::Store& s) { return store::articles::list(s); });
// The lock is released before the result is written.
template <class Step>
auto with_store(Database& db, Step&& step) -> Result<typename std::invoke_result_t<Step&, store::Store&>::value_type> {
    auto guard = VELTO_TRY(db.lock());
    return step(*guard);
}

// A store step that also needs the audio-task guard (it removes audio files). The guard is taken
// first, without waiting: file locks before the database lock, never the other way round. It is
// let go while the database is still locked, then the lock.
template <class Step>
auto with_guard_and_store(Database& db, voice::Voice& voice, Step&& step)
    -> Result<typename std::invoke_result_t<Step&, store::Store&>::value_type> {
    std::optional<voice::Guard> entered(VELTO_TRY(voice.enter()));
    auto guard = VELTO_TRY(db.lock());
    auto outcome = step(*guard);
    entered.reset();
    return outcome;
}

template <auto Body, class... Keys>
constexpr command::Entry sync(std::string_view name, Keys... keys) {
    return command::make_entry<Body, false>(name, keys...);
}

template <auto Body, class... Keys>
constexpr command::Entry async(std::string_view name, Keys... keys) {
    return command::make_entry<Body, true>(name, keys...);
}

}  // namespace velto
