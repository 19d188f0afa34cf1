/*
 * Turns a form's address, model and API key into stored settings, and stored settings into one
 * checked chat-completions reply. The settings row holds the address, the model and a random
 * credential id; the key itself sits in the key store under an account built from that id and a
 * hash of the address. configure writes both places in an order that can be rolled back, and
 * complete reads both, sends the request and hands the body to read_reply. Addresses pass through
 * normalize before they are saved and are checked by it again on use, so both sides must keep the
 * same form.
 */
#include "llm.hpp"

#include <cstdint>
#include <vector>

#include "platform/sha256.hpp"
#include "platform/url.hpp"
#include "strict_json.hpp"
#include "text.hpp"

namespace velto::llm {

namespace keystore = platform::keystore;
namespace http = platform::http;

namespace {

// Part of each key's identity in the key store: with another value here, keys already saved would
// no longer be found.
constexpr std::string_view SERVICE = "Velto";
// The provider's own API host: an empty path there means its versioned API root.
constexpr std::string_view PROVIDER_HOST = "api.openai.com";
// normalize strips this suffix and complete appends it, so a user may paste either the API root or
// the full endpoint.
constexpr std::string_view COMPLETIONS = "/chat/completions";
constexpr std::size_t MAX_REPLY = 8 * 1024 * 1024;
// Deeper replies are refused as malformed; the strict reader does not descend past the bound.
constexpr std::size_t MAX_REPLY_DEPTH = 512;

constexpr std::string_view MSG_MODEL = "请填写有效的模型名。";
constexpr std::string_view MSG_NEED_KEY = "首次配置或更换服务地址时，请输入 API Key。";
constexpr std::string_view MSG_BAD_KEY = "API Key 不能包含空格、控制符或非 ASCII 字符。";
constexpr std::string_view MSG_KEY_TOO_LONG = "API Key 超出系统凭据库的长度限制。";
constexpr std::string_view MSG_ROLLBACK_FAILED = "设置保存失败，未能清理新写入的系统凭据。";
constexpr std::string_view MSG_OLD_KEY_LEFT = "新配置已保存，但未能清理系统凭据库中的旧密钥。";
constexpr std::string_view MSG_NO_CREDENTIAL = "请先配置 API Key。";
constexpr std::string_view MSG_KEY_MISSING = "系统凭据库中没有此服务的密钥，请重新输入 API Key。";
constexpr std::string_view MSG_CLIENT = "无法初始化 HTTPS 客户端。";
constexpr std::string_view MSG_TIMEOUT = "请求超时，服务可能已计费，请确认后再重试。";
constexpr std::string_view MSG_CONNECT = "无法连接模型服务，请检查网络、证书和服务地址。";
constexpr std::string_view MSG_PARTIAL = "未能完整接收模型回复，请检查网络。";
constexpr std::string_view MSG_TOO_BIG = "模型响应超过 8 MiB，未采用此结果。";
constexpr std::string_view MSG_FORMAT = "服务响应格式无效，请检查是否兼容 Chat Completions。";
constexpr std::string_view MSG_TOO_LONG = "材料过长，超出模型或服务限制，请缩短材料或更换模型。";
constexpr std::string_view MSG_REJECTED = "模型服务拒绝了请求，请检查模型名和服务配置。";
constexpr std::string_view MSG_TRUNCATED = "模型回复被截断，请缩短材料或更换模型。";
constexpr std::string_view MSG_UNFINISHED = "模型未能完成回复，未采用此结果。";
constexpr std::string_view MSG_EMPTY = "模型返回了空内容。";
constexpr std::string_view MSG_LEAK = "回复中包含密钥，已丢弃。请核对服务地址并更换密钥。";
constexpr std::string_view MSG_AUTH = "模型服务鉴权失败，请检查 API Key 和模型访问权限。";
constexpr std::string_view MSG_RATE = "请求过于频繁或额度不足，请检查配额后再试。";
constexpr std::string_view MSG_REDIRECT = "服务要求重定向，已停止请求。请核对目标地址。";

// Whether every scalar value passes the test (callers check validity first).
template <class F>
bool all_code_points(std::string_view s, F&& f) {
    // The loop has no increment of its own: decode moves i past the character it read. Malformed
    // input gives false, an empty string true.
    for (std::size_t i = 0; i < s.size();) {
        const auto c = text::decode(s, i);
        if (!c || !f(*c)) return false;
    }
    return true;
}

bool control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void strip_trailing_slashes(std::string& path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
}

// Lets tests replace the key store through the transport; a null pointer selects the system one.
keystore::KeyStore& keys_of(const Transport& transport) {
    return transport.keys ? *transport.keys : keystore::system();
}

// The fixed id 1 makes INSERT OR REPLACE overwrite the same row on each save, so configurations
// don't pile up.
Result<void> write_row(store::Store& store, const std::string& base_url, const std::string& model,
                       const std::string& credential) {
    VELTO_TRY(store::execute(store, "INSERT OR REPLACE INTO settings(id,base_url,model,credential) VALUES(1,?,?,?)",
                             {base_url, model, credential}));
    return {};
}

// The result may be a view into storage, so storage has to outlive it and stay unmodified while it
// is in use. For example, 503 matches no case and no redirect range, so its text is built there,
// while 429 returns a constant.
std::string_view status_message(long status, std::string& storage) {
    switch (status) {
        case 401:
        case 403: return MSG_AUTH;
        case 408:
        case 504: return MSG_TIMEOUT;
        case 413: return MSG_TOO_LONG;
        case 429: return MSG_RATE;
    }
    if (status >= 300 && status <= 399) return MSG_REDIRECT;
    storage = "模型服务返回 HTTP " + std::to_string(status) + "，请检查服务地址和模型名。";
    return storage;
}

// Error replies are sorted out before the choices are looked at, and the finish reason before the
// content, so that a truncated text is reported as truncated and never returned as a result.
Result<std::string> read_reply(long status, const std::string& body, std::string_view key) {
    // RFC 8259 lets a reader ignore a byte order mark; the strict reader takes none.
    std::string_view json_text = body;
    if (json_text.starts_with("\xEF\xBB\xBF")) json_text.remove_prefix(3);
    auto document = strict_json::parse(json_text, MAX_REPLY_DEPTH);
    if (!document || document->too_deep) return fail(MSG_FORMAT);
    nlohmann::json reply = std::move(document->value);

    bool has_error = reply.is_object() && reply.contains("error");
    if (status == 400 || status == 422 || has_error) {
        std::string text;
        try {
            // dump leaves non-ASCII characters unescaped, which the Chinese phrase below needs in
            // order to match. A 400 or 422 without an error member becomes "null", matches no
            // phrase and ends as MSG_REJECTED.
            text = has_error ? reply["error"].dump() : "null";
        } catch (const nlohmann::json::exception&) {
            return fail(MSG_REJECTED);
        }
        // Folds ASCII letters only, so the bytes of multi-byte characters stay intact:
        // "Context_Length" becomes "context_length" and matches.
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        for (std::string_view phrase :
             {"context_length", "context length", "too many tokens", "too long", "上下文长度"})
            if (text.find(phrase) != std::string::npos) return fail(MSG_TOO_LONG);
        return fail(MSG_REJECTED);
    }

    const nlohmann::json* choice = nullptr;
    if (reply.is_object()) {
        auto choices = reply.find("choices");
        if (choices != reply.end() && choices->is_array() && !choices->empty()) choice = &(*choices)[0];
    }
    // Passes null through, so lookups can be chained: a missing choice, message or content all end
    // as one null, reported as MSG_FORMAT.
    auto field = [](const nlohmann::json* object, const char* name) -> const nlohmann::json* {
        if (!object || !object->is_object()) return nullptr;
        auto it = object->find(name);
        return it == object->end() ? nullptr : &*it;
    };
    // A finish reason that is absent or not a string is tolerated. "stop" goes on, "length" means
    // truncated, and another string, such as "content_filter", means unfinished.
    if (auto finish = field(choice, "finish_reason"); finish && finish->is_string()) {
        const auto& reason = finish->get_ref<const std::string&>();
        if (reason == "length") return fail(MSG_TRUNCATED);
        if (reason != "stop") return fail(MSG_UNFINISHED);
    }
    auto content = field(field(choice, "message"), "content");
    if (!content || !content->is_string()) return fail(MSG_FORMAT);
    const auto& text = content->get_ref<const std::string&>();
    if (text::blank(text)) return fail(MSG_EMPTY);
    // The plain search misses a key written with JSON escapes inside a reply that is itself JSON,
    // so leaks_key parses the text and searches the decoded strings too. The explicit string_view
    // picks the text overload, as a std::string would convert to either parameter type.
    if (text.find(key) != std::string::npos || leaks_key(std::string_view(text), key)) return fail(MSG_LEAK);
    return text;
}

}  // namespace

// Checks both the raw text and the parsed URL, because parsing can smooth over things that must be
// refused, then rebuilds the address from the parsed parts.
Result<std::string> normalize(std::string_view address) {
    if (!text::valid_utf8(address)) return fail(ADDRESS_MESSAGE);
    std::string_view input = text::trim(address);
    auto separator = input.find("://");
    if (separator == std::string_view::npos) return fail(ADDRESS_MESSAGE);
    auto after = input.substr(separator + 3);
    auto raw_authority = after.substr(0, after.find('/'));

    auto url = platform::url::parse(input);
    if (!url) return fail(ADDRESS_MESSAGE);
    auto scheme = input.substr(0, separator);
    if (scheme.size() != 5) return fail(ADDRESS_MESSAGE);
    // Setting bit 0x20 folds upper case to lower, so "HTTPS" passes; "http" has already failed on
    // its length.
    for (std::size_t i = 0; i < 5; ++i)
        if ((scheme[i] | 0x20) != "https"[i]) return fail(ADDRESS_MESSAGE);
    if (url->host.empty()) return fail(ADDRESS_MESSAGE);
    if (raw_authority.empty() || raw_authority.find('@') != std::string_view::npos) return fail(ADDRESS_MESSAGE);
    if (!url->username.empty() || !url->password.empty()) return fail(ADDRESS_MESSAGE);
    // Runs on the raw input because URL parsers commonly drop tabs and line breaks and may read a
    // backslash as a slash.
    if (!all_code_points(input, [](char32_t c) { return c != '\\' && !text::white_space(c) && !control(c); }))
        return fail(ADDRESS_MESSAGE);
    if (url->query || url->fragment) return fail(ADDRESS_MESSAGE);

    std::string path = url->path;
    strip_trailing_slashes(path);
    // Repeats until no suffix is left, which keeps normalize idempotent. "/v1/chat/completions/"
    // loses its slash, then the suffix, and ends as "/v1".
    while (path.size() >= COMPLETIONS.size() && path.ends_with(COMPLETIONS)) {
        path.resize(path.size() - COMPLETIONS.size());
        strip_trailing_slashes(path);
    }
    std::string authority = url->authority();
    if (path.empty() && authority == PROVIDER_HOST) path = "/v1";
    return "https://" + authority + path;
}

// Hashing the address into the account binds a key to the address it was entered for: a row with a
// different base_url looks up a different item and doesn't find the old key.
Result<keystore::Entry> entry(const store::Config& config) {
    return keystore::Entry{std::string(SERVICE),
                           config.credential + "-" + platform::sha256::hex_digest(config.base_url)};
}

Result<void> remove_key(const keystore::Entry& entry, keystore::KeyStore& keys) {
    if (!keys.remove(entry)) return fail(KEYSTORE_MESSAGE);
    return {};
}

nlohmann::ordered_json to_json(const Settings& settings) {
    nlohmann::ordered_json out;
    out["baseUrl"] = settings.base_url;
    out["model"] = settings.model;
    out["hasKey"] = settings.has_key;
    return out;
}

Result<std::optional<Settings>> settings(store::Store& store) {
    auto row = VELTO_TRY(store.config());
    if (!row) return std::optional<Settings>();
    const auto& config = *row;
    if (!normalize(config.base_url)) return fail(ADDRESS_MESSAGE);
    // has_key says only that the row names a credential; the item may since have gone from the key
    // store, which complete reports as MSG_KEY_MISSING.
    return std::optional<Settings>(Settings{config.base_url, config.model, !text::blank(config.credential)});
}

// All input is checked before anything is written. A failure up to the row write leaves the
// previous row and its key in place, while MSG_OLD_KEY_LEFT comes back after the new settings have
// taken effect.
Result<void> configure(const std::optional<store::Config>& previous, std::string_view base_url,
                       std::string_view model_text, std::string_view api_key, store::Store& store,
                       keystore::KeyStore& keys) {
    auto address = VELTO_TRY(normalize(base_url));

    if (!text::valid_utf8(model_text)) return fail(MSG_MODEL);
    std::string model(text::trim(model_text));
    if (model.empty() || !all_code_points(model, [](char32_t c) { return !control(c); })) return fail(MSG_MODEL);

    std::string_view key = text::valid_utf8(api_key) ? text::trim(api_key) : api_key;
    bool previous_usable = previous && !text::blank(previous->credential);

    if (key.empty()) {
        // The old key can be kept only for the same address, since the key-store account contains
        // the address hash. The model may change freely.
        if (!previous_usable || previous->base_url != address) return fail(MSG_NEED_KEY);
        return write_row(store, address, model, previous->credential);
    }

    // Also catches a key that is not valid UTF-8 and so was left untrimmed: bytes from 0x80 up are
    // negative where char is signed and above 0x7E where it is not.
    for (char c : key)
        if (c < 0x21 || c > 0x7E) return fail(MSG_BAD_KEY);
    // A fresh id gives the new key an account of its own, so storing it doesn't overwrite the
    // previous key, which is still needed if the row write fails.
    store::Config next{address, model, store::new_id()};

    auto new_entry = VELTO_TRY(entry(next));
    if (auto stored = keys.set(new_entry, key); !stored)
        return fail(stored.error().kind == keystore::Error::too_long ? MSG_KEY_TOO_LONG : KEYSTORE_MESSAGE);

    // Without a row naming it, the new item could not be found again, so it is removed. If that
    // fails too, its message replaces the write error.
    if (auto written = write_row(store, next.base_url, next.model, next.credential); !written) {
        if (!remove_key(new_entry, keys)) return fail(MSG_ROLLBACK_FAILED);
        return written;
    }

    // Deleted last, once the stored row no longer refers to it.
    if (previous_usable) {
        auto old_entry = entry(*previous);
        if (!old_entry || !remove_key(*old_entry, keys)) return fail(MSG_OLD_KEY_LEFT);
    }
    return {};
}

Result<std::string> request_body(const std::string& model, const Prompt& prompt) {
    nlohmann::json body = {
        {"messages", {{{"content", prompt.system}, {"role", "system"}}, {{"content", prompt.user}, {"role", "user"}}}},
        {"model", model},
        {"stream", false},
    };
    // dump throws on strings that are not valid UTF-8; that becomes an ordinary failure here.
    try {
        return body.dump();
    } catch (const nlohmann::json::exception&) {
        return fail(MSG_CLIENT);
    }
}

Result<std::string> complete(const store::Config& config, const Prompt& prompt, const Transport& transport) {
    if (!normalize(config.base_url)) return fail(ADDRESS_MESSAGE);
    if (text::blank(config.credential)) return fail(MSG_NO_CREDENTIAL);
    auto key_entry = VELTO_TRY(entry(config));
    auto key = keys_of(transport).read(key_entry);
    if (!key) return fail(key.error().kind == keystore::Error::missing ? MSG_KEY_MISSING : KEYSTORE_MESSAGE);

    auto body = VELTO_TRY(request_body(config.model, prompt));

    http::Options options = transport.http;
    options.allow_redirect = nullptr;  // never followed: the 3xx itself is the answer

    http::Request request{
        .method = "POST",
        .url = config.base_url + std::string(COMPLETIONS),
        .headers = {{"Authorization", "Bearer " + *key}, {"Content-Type", "application/json"}},
        .body = std::move(body),
    };

    std::string reply;
    bool oversize = false;
    std::string refused;  // the status row's message when the head ends the call
    std::string storage;
    http::Handlers handlers{
        .on_head = [&](const http::Head& head) -> Result<bool> {
            // 400 and 422 are let through because read_reply searches their bodies for signs of
            // overlong material. Other non-2xx statuses are settled by the status alone, without
            // the body.
            if ((head.status >= 200 && head.status <= 299) || head.status == 400 || head.status == 422) return true;
            refused = std::string(status_message(head.status, storage));
            return false;
        },
        .on_body = [&](std::string_view block) -> Result<void> {
            // Keeps at most one byte over the limit, enough to tell a full reply from an oversized
            // one. With 8388600 bytes held and a block of 100, room is 9, reply grows to 8388609
            // and the transfer stops. The subtraction can't wrap, as going over the limit ends the
            // call.
            std::size_t room = MAX_REPLY + 1 - reply.size();
            reply.append(block.substr(0, room));
            if (reply.size() > MAX_REPLY) {
                oversize = true;
                return fail("oversize");
            }
            return {};
        },
        .cancelled = nullptr,
    };
    auto head = http::send(request, options, handlers);
    // Clears the header's copy of the key before any return below, on success and failure alike;
    // read_reply still needs *key for its leak check.
    std::fill(request.headers[0].second.begin(), request.headers[0].second.end(), '\0');
    if (!head) {
        switch (head.error().kind) {
            case http::Error::init: return fail(MSG_CLIENT);
            case http::Error::timeout: return fail(MSG_TIMEOUT);
            case http::Error::read: return fail(MSG_PARTIAL);
            // The handler's own error text is dropped; the oversize flag tells the size limit from
            // other handler failures.
            case http::Error::handler: return fail(oversize ? MSG_TOO_BIG : MSG_PARTIAL);
            case http::Error::connect:
            case http::Error::cancelled: return fail(MSG_CONNECT);
        }
    }
    if (!refused.empty()) return fail(refused);
    return read_reply(head->status, reply, *key);
}

bool leaks_key(const nlohmann::json& value, std::string_view key) {
    // An explicit stack keeps deep nesting off the call stack. It holds pointers into value, which
    // must not change during the scan.
    std::vector<const nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        const nlohmann::json* v = pending.back();
        pending.pop_back();
        if (v->is_string()) {
            if (v->get_ref<const std::string&>().find(key) != std::string::npos) return true;
        } else if (v->is_array() || v->is_object()) {
            for (const auto& child : *v) pending.push_back(&child);  // an object yields its values only
        }
    }
    return false;
}

bool leaks_key(std::string_view text, std::string_view key) {
    // The false argument makes parse return a discarded value instead of throwing, so ordinary
    // prose simply counts as not leaking here.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    return !value.is_discarded() && leaks_key(value, key);
}

// Takes the same path as a real request, so it needs a stored key and can fail with any message
// complete gives.
Result<void> test_connection(const store::Config& config, const Transport& transport) {
    VELTO_TRY(complete(config, Prompt{"这是一次连接测试。", "仅回复 OK。"}, transport));
    return {};
}

}  // namespace velto::llm
