#pragma once
// The language-model client pointed at a loopback test server.
#include <chrono>

#include "llm.hpp"
#include "platform/keystore.hpp"
#include "support/https_server.hpp"

namespace velto::test {

// The test CA, `keys` and the given waits; no proxy is taken from the environment (it is cleared).
inline llm::Transport loopback_transport(const HttpsServer& server, platform::keystore::KeyStore& keys,
                                         std::chrono::milliseconds connect, std::chrono::milliseconds wait) {
    clear_proxy_env();
    llm::Transport transport;
    transport.keys = &keys;
    transport.http.ca_file = server.ca_file().string();
    transport.http.connect_timeout = connect;
    transport.http.wait_timeout = wait;
    return transport;
}

}  // namespace velto::test
