#pragma once
// The language-model client: the service address rules, the model settings with the API key in
// the key store, one chat-completions request with strict reply checks, and the connection test.
// The key is read from the key store for each request and kept only for the call: it never
// reaches the database, a message, a log or a result.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/keystore.hpp"
#include "result.hpp"
#include "store/store.hpp"

namespace velto::llm {

inline constexpr std::string_view ADDRESS_MESSAGE = "请填写 HTTPS 服务地址，不要包含账号、密码、查询参数或片段。";
inline constexpr std::string_view KEYSTORE_MESSAGE = "无法访问系统凭据库，请检查凭据服务是否可用并已解锁。";

// The one stored and compared form of a service address: "https://" + authority + path, without
// a trailing "/" or "/chat/completions"; or ADDRESS_MESSAGE. normalize(normalize(x)) == normalize(x).
Result<std::string> normalize(std::string_view address);

// The key-store entry of a settings row: service "Velto", account credential + "-" + the
// lower-case hexadecimal SHA-256 of base_url.
Result<platform::keystore::Entry> entry(const store::Config& config);

// Deletes the entry's item; an item that is not there counts as deleted.
Result<void> remove_key(const platform::keystore::Entry& entry,
                        platform::keystore::KeyStore& keys = platform::keystore::system());

// What the settings form shows.
struct Settings {
    std::string base_url;
    std::string model;
    bool has_key = false;
    bool operator==(const Settings&) const = default;
};
// {"baseUrl","model","hasKey"} in that order.
nlohmann::ordered_json to_json(const Settings& settings);

// None when nothing is configured; the address message when the stored address no longer
// passes the rules. Does not consult the key store.
Result<std::optional<Settings>> settings(store::Store& store);

// Saves new settings (arguments as the form sent them, untrimmed). An empty key keeps the stored
// one when the address is unchanged. A new key is stored under a new credential first, then the
// row is written, then the previous item is deleted. The caller holds the database lock.
Result<void> configure(const std::optional<store::Config>& previous, std::string_view base_url, std::string_view model,
                       std::string_view api_key, store::Store& store,
                       platform::keystore::KeyStore& keys = platform::keystore::system());

struct Prompt {
    std::string system;
    std::string user;
};

// The request body in the model-materials JSON form (sorted keys, compact).
Result<std::string> request_body(const std::string& model, const Prompt& prompt);

// How a request reaches the service. Production uses the defaults; tests shorten the waits and
// inject their CA through `http`.
struct Transport {
    platform::keystore::KeyStore* keys = nullptr;  // null: the system key store
    platform::http::Options http;                  // production: 15 s connect, 120 s per wait
};

// One request: POST to base_url + "/chat/completions"; the reply's message content exactly as
// received, or one message. Blocks for up to the time-outs; never call it under the database lock.
Result<std::string> complete(const store::Config& config, const Prompt& prompt, const Transport& transport = {});

// Whether the key occurs in any string of the value (object keys are not scanned). Iterative:
// an untrusted value of any depth is safe.
bool leaks_key(const nlohmann::json& value, std::string_view key);
// The same over a parsed text; false when the text is not JSON.
bool leaks_key(std::string_view text, std::string_view key);

// complete() with the fixed test prompt; the reply text is dropped.
Result<void> test_connection(const store::Config& config, const Transport& transport = {});

}  // namespace velto::llm
