#include "dispatch.hpp"

#include <algorithm>

#include "commands/articles.hpp"
#include "commands/recording.hpp"
#include "commands/audio.hpp"
#include "commands/playback.hpp"
#include "commands/sources.hpp"
#include "commands/speech.hpp"
#include "commands/settings.hpp"
#include "commands/stylebook.hpp"
#include "commands/versions.hpp"
#include "voice/voice.hpp"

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

namespace {

Result<void> cancel_audio(voice::Voice& voice) {
    voice.cancel.store(true, std::memory_order_relaxed);
    return {};
}

const std::vector<command::Entry> TABLE = {
    sync<cancel_audio>("cancel_audio"),
    sync<article_commands::list_articles>("list_articles"),
    sync<article_commands::open_article>("open_article", "id"),
    sync<article_commands::create_article>("create_article"),
    sync<article_commands::save_article>("save_article", "id", "revision", "fields"),
    sync<article_commands::save_copy>("save_copy", "fields"),
    sync<article_commands::prepare_delete>("prepare_delete", "id", "revision"),
    sync<article_commands::delete_article>("delete_article", "preview"),
    sync<source_commands::list_sources>("list_sources", "id"),
    sync<source_commands::use_source>("use_source", "id", "sourceId", "revision"),
    async<recording_commands::start_recording>("start_recording", "id", "failed"),
    async<recording_commands::set_recording_paused>("set_recording_paused", "id", "paused"),
    async<recording_commands::stop_recording>("stop_recording", "id"),
    async<recording_commands::recover_recording>("recover_recording", "id", "folder", "action"),
    sync<version_commands::list_versions>("list_versions", "id"),
    sync<version_commands::restore_version>("restore_version", "id", "version", "revision"),
    sync<version_commands::apply_draft>("apply_draft", "id", "version"),
    sync<version_commands::prepare_draft>("prepare_draft", "id", "revision", "examples", "omitted"),
    async<version_commands::generate_draft>("generate_draft", "preview"),
    sync<audio_commands::list_audio>("list_audio", "id"),
    sync<audio_commands::cleanup_audio>("cleanup_audio"),
    async<audio_commands::import_audio>("import_audio", "id"),
    async<playback_commands::play_audio>("play_audio", "id", "partId", "progress"),
    async<speech_commands::transcribe>("transcribe", "id", "progress"),
    async<speech_commands::model_status>("model_status"),
    async<speech_commands::install_model>("install_model", "version", "progress"),
    async<speech_commands::remove_model>("remove_model", "version"),
    sync<stylebook_commands::style_library>("style_library"),
    sync<stylebook_commands::save_sample>("save_sample", "title", "body", "origin"),
    sync<stylebook_commands::remove_sample>("remove_sample", "id"),
    sync<stylebook_commands::save_preference>("save_preference", "preference"),
    sync<stylebook_commands::remove_preference>("remove_preference", "id", "revision"),
    sync<stylebook_commands::prepare_style>("prepare_style", "ids"),
    async<stylebook_commands::extract_style>("extract_style", "preview"),
    sync<settings_commands::read_settings>("read_settings"),
    async<settings_commands::save_settings>("save_settings", "baseUrl", "model", "apiKey"),
    async<settings_commands::test_connection>("test_connection"),
    async<settings_commands::export_markdown>("export_markdown", "id", "revision"),
};

}  // namespace

std::span<const command::Entry> commands() { return TABLE; }

bool dispatch(App& app, std::string_view name, std::string_view args_json, Reply reply) {
    return dispatch_in(commands(), app, name, args_json, std::move(reply));
}

}  // namespace velto
