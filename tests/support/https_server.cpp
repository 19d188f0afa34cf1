/*
 * Gives tests local network peers by running a Python script as child processes and by opening
 * bare loopback sockets. Child starts the script and learns its port from the first line it
 * prints. After that, tests and script talk through files: reply() puts an answer into the
 * server's directory, while requests() and connects() parse the log the script writes. The
 * certificates are made once per process, before the first HTTPS server starts.
 */
#include "support/https_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

extern char** environ;

namespace velto::test {
namespace fs = std::filesystem;

namespace {

// The source directory is compiled in, so the path does not depend on where the test is run from.
std::string script() { return std::string(VELTO_SOURCE_DIR) + "/tests/support/https_server.py"; }

}  // namespace

// The one test CA of the tree, made by the script the end-to-end world uses too.
const TestCa& TestCa::get() {
    // Declared before `ca` so that it is destroyed after it. If making the files throws, `ca`
    // stays uninitialised and the next call tries again.
    static TempDir dir;
    static const TestCa ca = [] {
        const std::string command = "python3 '" + script() + "' ca --dir '" + dir.path().string() + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
        return TestCa{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    }();
    return ca;
}

void clear_proxy_env() {
    // Both spellings are removed because clients differ in which one they read.
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
}

Child::Child(std::vector<std::string> argv) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, which is how the port gets back
    // here.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // These point into the strings of argv, which must stay unchanged until the spawn; the list
    // has to end with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawnp returns the error number itself and does not report it through errno.
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("spawn");
    }
    // The parent has closed its own write end by now, so a child that exits early ends this read
    // instead of leaving it waiting.
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    // An empty or non-numeric line turns into 0, which the next check rejects.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("test server did not start");
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Waiting reaps the process, so no zombie is left and the child is gone when the
        // destructor returns.
        int status;
        ::waitpid(pid_, &status, 0);
    }
}

namespace {

std::vector<nlohmann::json> read_log(const fs::path& file) {
    std::vector<nlohmann::json> out;
    // A log that does not exist yet can't be opened, and the result is then simply empty.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

}  // namespace

HttpsServer::HttpsServer() {
    const auto& ca = TestCa::get();
    child_ = std::make_unique<Child>(std::vector<std::string>{
        "python3", script(), "https", "--cert", ca.server_cert.string(), "--key", ca.server_key.string(), "--dir",
        dir_.path().string(), "--log", (dir_.path() / "log").string()});
}

std::string HttpsServer::base() const { return "https://127.0.0.1:" + std::to_string(port()); }

void HttpsServer::reply(const std::string& name, const nlohmann::json& spec) const {
    auto tmp = dir_.path() / (name + ".json.tmp");
    // The temporary stream is closed at the end of this statement, so the content is complete
    // before the rename puts it under its final name. A reader never sees half a reply.
    std::ofstream(tmp) << spec.dump();
    fs::rename(tmp, dir_.path() / (name + ".json"));
}

std::vector<nlohmann::json> HttpsServer::requests() const { return read_log(dir_.path() / "log"); }

std::string HttpsServer::body(const nlohmann::json& request) {
    std::string hex = request.at("body").get<std::string>(), out;
    // Two hex digits make one byte: "4869" becomes "Hi". A single digit left at the end is
    // ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

ConnectProxy::ConnectProxy() {
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"python3", script(), "proxy", "--log", (dir_.path() / "log").string()});
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(child_->port()); }

std::vector<std::string> ConnectProxy::connects() const {
    std::vector<std::string> out;
    for (auto& e : read_log(dir_.path() / "log")) out.push_back(e.at("connect").get<std::string>());
    return out;
}

namespace {

int bound_socket(bool listen_on) {
    // Close-on-exec keeps the socket out of the children spawned here, which could otherwise hold
    // the port open.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one, which port_of() then reads back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    if (listen_on && ::listen(fd, 16) != 0) throw std::runtime_error("listen");
    return fd;
}

int port_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

}  // namespace

// The kernel completes connections into the backlog but nothing accepts them, so a client connects
// and then gets no answer. port_ is computed from fd_, so fd_ must be the member declared first.
SilentPort::SilentPort() : fd_(bound_socket(true)), port_(port_of(fd_)) {}
SilentPort::~SilentPort() { ::close(fd_); }

int closed_port() {
    int fd = bound_socket(false);
    // Read before the close, while the descriptor can still be asked.
    int port = port_of(fd);
    ::close(fd);  // bound but never listened: connections are refused
    return port;
}

}  // namespace velto::test
