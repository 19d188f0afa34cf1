#pragma once
// Loopback HTTPS test servers (tests/support/https_server.py) behind a small C++ handle.
// The test CA is made by that script once per test process; the server's certificate is valid
// for 127.0.0.1, localhost, release.test and assets.test (and the end-to-end world's download
// hosts). Nothing listens beyond 127.0.0.1.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"  // velto::test::TempDir

namespace velto::test {

struct TestCa {
    std::filesystem::path ca_cert, server_cert, server_key;
    static const TestCa& get();  // made on first use, kept for the process
};

// Unsets every proxy variable libcurl reads.
void clear_proxy_env();

// A child process of ours that printed its port; terminated and reaped on destruction.
class Child {
public:
    explicit Child(std::vector<std::string> argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

class HttpsServer {
public:
    HttpsServer();
    // "https://127.0.0.1:PORT"
    std::string base() const;
    int port() const { return child_->port(); }
    // The reply for requests whose first path segment is `name` (keys: https_server.py reply()).
    void reply(const std::string& name, const nlohmann::json& spec) const;
    // Every request so far: {"method", "target", "headers": [[name, value]...], "body": hex}.
    std::vector<nlohmann::json> requests() const;
    // The body of a logged request, decoded.
    static std::string body(const nlohmann::json& request);
    const std::filesystem::path& ca_file() const { return TestCa::get().ca_cert; }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::unique_ptr<Child> child_;
};

class ConnectProxy {
public:
    ConnectProxy();
    std::string url() const;                    // "http://127.0.0.1:PORT"
    std::vector<std::string> connects() const;  // "host:port" of every CONNECT

private:
    TempDir dir_;
    std::unique_ptr<Child> child_;
};

// A TCP port that accepts connections (the kernel's backlog) and never answers.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port with nothing listening on it.
int closed_port();

}  // namespace velto::test
