#include "dispatch.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace velto {

namespace command {

std::string missing_message(const Entry& entry, std::string_view key) {
    return "命令 " + std::string(entry.name) + " 缺少参数 " + std::string(key) + "。";
}

std::string invalid_message(const Entry& entry, std::string_view key, std::string_view why) {
    return "命令 " + std::string(entry.name) + " 的参数 " + std::string(key) + " 无效：" + std::string(why) + "。";
}

std::string unavailable_message(const Entry& entry) {
    return "命令 " + std::string(entry.name) + " 所需的服务尚未就绪。";
}

std::string result_format_message() { return "无法处理本地数据的格式。"; }

void answer_interrupted(Reply& reply) {
    try {
        reply(fail(JOB_INTERRUPTED));
    } catch (...) {
        // The reply is the shell's; nothing more can be done for this call.
    }
}

void submit_task(std::move_only_function<void()> task, Reply& reply) {
    try {
        detail::submit_worker(std::move(task));
    } catch (...) {
        answer_interrupted(reply);
    }
}

namespace {

// Parses the arguments and notes every top-level key that is repeated or whose value holds an
// object with a repeated key: the reader keeps the last of two equal keys, which would let a
// record pass with a value the page never meant to be read.
std::optional<Args> parse_args(std::string_view text) {
    using json = nlohmann::json;
    Args args;
    std::vector<std::set<std::string>> open;  // key sets of the objects being parsed
    std::vector<bool> is_object;              // per open container
    std::string top;
    auto note = [&](const std::string& key) {
        if (std::find(args.repeated.begin(), args.repeated.end(), key) == args.repeated.end())
            args.repeated.push_back(key);
    };
    auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                is_object.push_back(true);
                open.emplace_back();
                break;
            case json::parse_event_t::array_start:
                is_object.push_back(false);
                break;
            case json::parse_event_t::object_end:
                if (!is_object.empty()) is_object.pop_back();
                if (!open.empty()) open.pop_back();
                break;
            case json::parse_event_t::array_end:
                if (!is_object.empty()) is_object.pop_back();
                break;
            case json::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                if (depth == 1) top = key;
                if (!open.empty() && !open.back().insert(key).second) note(top);
                break;
            }
            case json::parse_event_t::value:
                break;
        }
        return true;
    };
    try {
        args.object = json::parse(text.begin(), text.end(), callback);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!args.object.is_object()) return std::nullopt;
    return args;
}

}  // namespace

}  // namespace command

std::string unknown_command(std::string_view name) { return "未知的命令：" + std::string(name) + "。"; }

std::optional<std::int64_t> read_int64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

bool dispatch_in(std::span<const command::Entry> table, App& app, std::string_view name, std::string_view args_json,
                 Reply reply) {
    auto entry = std::find_if(table.begin(), table.end(), [&](const command::Entry& e) { return e.name == name; });
    if (entry == table.end()) return false;
    // Exactly one answer, even if something throws after a body already answered.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    reply = [inner = std::move(reply), answered](Result<std::string> outcome) {
        if (!answered->exchange(true)) inner(std::move(outcome));
    };
    // The shell calls this from C frames of the event loop: nothing may unwind out of here.
    try {
        auto args = command::parse_args(args_json);
        if (!args) {
            reply(fail("命令 " + std::string(name) + " 的参数不是有效的 JSON 对象。"));
            return true;
        }
        entry->handler(*entry, app, *args, reply);
    } catch (...) {
        command::answer_interrupted(reply);
    }
    return true;
}

bool dispatch(App& app, std::string_view name, std::string_view args_json, Reply reply) {
    return dispatch_in(commands(), app, name, args_json, std::move(reply));
}

}  // namespace velto
