// Start-up of the product against a bare WebKitGTK window showing the same page (bench/helpers/bare_window.cpp),
// each observed from outside as a person at the screen would see it, on the X server of the session:
//   startup-window: from the exec to the X server mapping the program's top-level window (MapNotify);
//   startup-paint:  from the exec to the first frame in which the web view's area of that window shows the
//                   page (more than one colour: before the page paints, the area is one flat fill);
//   startup-pss:    the summed proportional set size of the program and its child processes (WebKit's web and
//                   network processes) 5 s after the exec.
// One warm-up start of each, then seven of each, alternating which goes first; medians. Each side keeps its own
// fresh XDG directories for all its starts, so the later starts find their data and caches as a user's would.
// Needs a display (scripts/bench runs it under scripts/headless).
#include <X11/Xatom.h>
#include <fcntl.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kViewWidth = 1180, kViewHeight = 800;  // both windows' web view

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::optional<long> window_pid(Display* display, Window window) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success ||
        !data)
        return std::nullopt;
    std::optional<long> pid;
    if (count == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
    XFree(data);
    return pid;
}

// The processes below `root` (WebKit's helpers are started by the program itself).
std::vector<pid_t> tree(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parent_of;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        if (rest >> state >> ppid) parent_of.emplace_back(std::stoi(name), ppid);
    }
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (auto [pid, ppid] : parent_of)
            if (ppid == out[i]) out.push_back(pid);
    return out;
}

long pss_kib(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value;
    std::string unit;
    while (rollup >> key) {
        if (key == "Pss:") {
            rollup >> value;
            return value;
        }
        std::getline(rollup, unit);
    }
    return 0;
}

// A shared-memory grab of the web view's area: the lowest kViewHeight rows of the window.
class Grabber {
public:
    explicit Grabber(Display* display) : display_(display) {
        image_ = XShmCreateImage(display, DefaultVisual(display, DefaultScreen(display)),
                                 DefaultDepth(display, DefaultScreen(display)), ZPixmap, nullptr, &shm_, kViewWidth,
                                 kViewHeight);
        shm_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        XShmAttach(display, &shm_);
        XSync(display, False);
        shmctl(shm_.shmid, IPC_RMID, nullptr);
    }
    ~Grabber() {
        XShmDetach(display_, &shm_);
        XDestroyImage(image_);
        shmdt(shm_.shmaddr);
    }

    // True when the area shows more than one colour. The grab fails (false) while the window is not viewable.
    bool painted(Window window, int height) {
        if (height < kViewHeight) return false;
        if (!XShmGetImage(display_, window, image_, 0, height - kViewHeight, AllPlanes)) return false;
        const unsigned long first = XGetPixel(image_, 0, 0);
        int other = 0;
        for (int y = 0; y < kViewHeight; y += 2)
            for (int x = 0; x < kViewWidth; x += 2)
                if (XGetPixel(image_, x, y) != first && ++other > 50) return true;
        return false;
    }

private:
    Display* display_;
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;
};

struct Start {
    double window_ms = -1, paint_ms = -1;
    long pss_kib = 0;
};

class Side {
public:
    Side(std::string name, fs::path program, const fs::path& root) : name_(std::move(name)), program_(std::move(program)) {
        home_ = root / name_;
        for (const char* d : {"data", "cache", "config"}) fs::create_directories(home_ / d);
    }
    const std::string& name() const { return name_; }

    std::optional<Start> start(Display* display, Grabber& grabber) const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_CACHE_HOME=") || v.starts_with("XDG_CONFIG_HOME="))
                continue;
            env.emplace_back(v);
        }
        env.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
        env.push_back("XDG_CACHE_HOME=" + (home_ / "cache").string());
        env.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string path = program_.string();
        char* argv[] = {path.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

        XSync(display, True);  // drop events of earlier starts
        pid_t pid = 0;
        const auto t0 = Clock::now();
        const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return std::nullopt;

        Start out;
        Window window = None;
        int height = 0;
        while (ms_since(t0) < 30000 && out.paint_ms < 0) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type != MapNotify || window != None) continue;
                const double at = ms_since(t0);
                if (window_pid(display, event.xmap.window) != pid) continue;
                XWindowAttributes attributes;
                if (!XGetWindowAttributes(display, event.xmap.window, &attributes) || attributes.width < kViewWidth)
                    continue;
                window = event.xmap.window;
                height = attributes.height;
                out.window_ms = at;
            }
            if (window != None && grabber.painted(window, height)) out.paint_ms = ms_since(t0);
            if (out.paint_ms < 0) std::this_thread::sleep_for(std::chrono::milliseconds(window == None ? 1 : 4));
        }
        if (out.paint_ms >= 0) {
            std::this_thread::sleep_until(t0 + std::chrono::seconds(5));
            for (pid_t p : tree(pid)) out.pss_kib += pss_kib(p);
        }
        const auto all = tree(pid);
        for (auto it = all.rbegin(); it != all.rend(); ++it) kill(*it, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        // Let WebKit's helpers go before the next start.
        for (int i = 0; i < 200 && tree(pid).size() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (out.paint_ms < 0) return std::nullopt;
        return out;
    }

private:
    std::string name_;
    fs::path program_;
    fs::path home_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Other programs may be given in place of the two (a variant against the bare window, say).
    const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path ours = argc > 1 ? fs::path(argv[1]) : here.parent_path() / "velto";
    const fs::path bare = argc > 2 ? fs::path(argv[2]) : here / "bare-window";
    Display* display = XOpenDisplay(nullptr);
    if (!display || !XShmQueryExtension(display)) {
        std::fprintf(stderr, "bench_startup: needs an X display with MIT-SHM\n");
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

    char pattern[] = "/tmp/velto-bench-startup-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path root = pattern;
    int status = 0;
    {
        Grabber grabber(display);
        const Side sides[] = {Side("ours", ours, root), Side("bare", bare, root)};
        std::vector<double> window[2], paint[2], pss[2];
        for (int round = 0; round < 8 && status == 0; ++round) {
            for (int k = 0; k < 2; ++k) {
                const int s = (round + k) % 2;
                auto start = sides[s].start(display, grabber);
                if (!start) {
                    std::fprintf(stderr, "bench_startup: %s did not show its page\n", sides[s].name().c_str());
                    status = 1;
                    break;
                }
                if (round == 0) continue;
                window[s].push_back(start->window_ms);
                paint[s].push_back(start->paint_ms);
                pss[s].push_back(double(start->pss_kib) / 1024.0);
            }
        }
        if (status == 0) {
            const double w0 = median(window[0]), w1 = median(window[1]), p0 = median(paint[0]), p1 = median(paint[1]),
                         m0 = median(pss[0]), m1 = median(pss[1]);
            std::printf("startup-window: %.0f ms vs %.0f ms (bare WebKitGTK window, same page) = %.2fx\n", w0, w1,
                        w0 / w1);
            std::printf("startup-paint: %.0f ms vs %.0f ms (bare WebKitGTK window, same page) = %.2fx\n", p0, p1,
                        p0 / p1);
            std::printf("startup-pss: %.0f MiB vs %.0f MiB (bare WebKitGTK window, same page; all processes at 5 s) = "
                        "%.2fx\n",
                        m0, m1, m0 / m1);
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    XCloseDisplay(display);
    return status;
}
