#include "dispatch.hpp"

#include <algorithm>

namespace velto {

namespace command {

std::string missing_message(const Entry& entry, std::string_view key) {
    return "命令 " + std::string(entry.name) + " 缺少参数 " + std::string(key) + "。";
}

std::string invalid_message(const Entry& entry, std::string_view key, std::string_view why) {
    // A record reader's reason may already be a sentence; the refusal still ends in one full stop.
    constexpr std::string_view stop = "。";
    if (why.ends_with(stop)) why.remove_suffix(stop.size());
    return "命令 " + std::string(entry.name) + " 的参数 " + std::string(key) + " 无效：" + std::string(why) +
           std::string(stop);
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

std::optional<Args> parse_args(std::string_view text) {
    auto doc = strict_json::parse(text);
    if (!doc || !doc->value.is_object()) return std::nullopt;
    return Args{std::move(doc->value), std::move(doc->flawed)};
}

}  // namespace

}  // namespace command

std::string unknown_command(std::string_view name) { return "未知的命令：" + std::string(name) + "。"; }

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
