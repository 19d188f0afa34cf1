// Start-up of the product against a bare WebKitGTK window showing the same page (bench/helpers/bare_window.cpp),
// each observed from outside as a person at the screen would see it, on the X server of the session:
//   startup-window (map):        from the exec to the X server mapping the program's top-level window (MapNotify);
//   startup-window (first draw): from the exec to the first frame drawn into that window (its first Damage): a
//                                window is mapped before its content is drawn, and what comes in between (a theme
//                                reload, say) is seen as an empty window;
//   startup-paint (first draw):  from the exec to the first frame in which the web view's area of that window shows
//                                the page (more than one colour: before the page paints, the area is one flat fill);
//   startup-paint (from map):    from the map to that frame, the wait before the page once the window is there;
//   startup-pss:                 the summed proportional set size of the program and its child processes (WebKit's
//                                web and network processes) 5 s after the exec.
// One warm-up start of each, then seven of each, alternating which goes first; medians. Each side keeps its own
// fresh XDG directories for all its starts, so the later starts find their data and caches as a user's would.
// Needs a display (scripts/bench runs it under scripts/headless).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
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
    double window_ms = -1, draw_ms = -1, paint_ms = -1;
    long pss_kib = 0;
};

class Side {
public:
    Side(std::string name, fs::path program, const fs::path& root, int damage_event)
        : name_(std::move(name)), program_(std::move(program)), damage_event_(damage_event) {
        home_ = root / name_;
        for (const char* d : {"data", "cache", "config"}) fs::create_directories(home_ / d);
    }
    const std::string& name() const { return name_; }

    std::optional<Start> start(Display* display, Grabber& grabber) const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_CACHE_HOME=") ||
                v.starts_with("XDG_CONFIG_HOME="))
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
        // A damage record on every new top-level window, made when it is created (before it can be drawn);
        // the product's window is told apart at its map. The server frees them with the windows.
        auto check_paint = [&] {
            if (window != None && out.paint_ms < 0 && grabber.painted(window, height)) out.paint_ms = ms_since(t0);
        };
        while (ms_since(t0) < 30000 && out.paint_ms < 0) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == CreateNotify) {
                    XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty);
                    continue;
                }
                if (event.type == damage_event_ + XDamageNotify) {
                    const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
                    XDamageSubtract(display, damage.damage, None, None);  // report the next frame too
                    if (window == None || damage.drawable != window) continue;
                    if (out.draw_ms < 0) out.draw_ms = ms_since(t0);
                    check_paint();
                    continue;
                }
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
            // Also looked at between frames, in case a frame's damage came before the window was known.
            check_paint();
            if (out.paint_ms < 0) {
                pollfd connection{ConnectionNumber(display), POLLIN, 0};
                poll(&connection, 1, window == None ? 1 : 4);
            }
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
        for (int i = 0; i < 200 && tree(pid).size() > 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (out.paint_ms < 0) return std::nullopt;
        if (out.draw_ms < 0 || out.draw_ms > out.paint_ms) out.draw_ms = out.paint_ms;  // its damage went unseen
        return out;
    }

private:
    std::string name_;
    fs::path program_;
    int damage_event_;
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
    int damage_event = 0, damage_error = 0;
    if (!display || !XShmQueryExtension(display) || !XDamageQueryExtension(display, &damage_event, &damage_error)) {
        std::fprintf(stderr, "bench_startup: needs an X display with MIT-SHM and DAMAGE\n");
        return 1;
    }
    // A window may be gone before its damage record is made or its image taken: not an error here.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

    char pattern[] = "/tmp/velto-bench-startup-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path root = pattern;
    int status = 0;
    {
        Grabber grabber(display);
        const Side sides[] = {Side("ours", ours, root, damage_event), Side("bare", bare, root, damage_event)};
        std::vector<double> window[2], draw[2], paint[2], after_map[2], pss[2];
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
                draw[s].push_back(start->draw_ms);
                paint[s].push_back(start->paint_ms);
                after_map[s].push_back(start->paint_ms - start->window_ms);
                pss[s].push_back(double(start->pss_kib) / 1024.0);
            }
        }
        if (status == 0) {
            auto line = [](const char* name, const std::vector<double>* v, const char* unit, const char* note) {
                const double a = median(v[0]), b = median(v[1]);
                std::printf("%s: %.0f %s vs %.0f %s (bare WebKitGTK window, same page%s) = %.2fx\n", name, a, unit, b,
                            unit, note, a / b);
            };
            line("startup-window (map)", window, "ms", "");
            line("startup-window (first draw)", draw, "ms", "");
            line("startup-paint (first draw)", paint, "ms", "");
            line("startup-paint (from map)", after_map, "ms", "");
            line("startup-pss", pss, "MiB", "; all processes at 5 s");
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    XCloseDisplay(display);
    return status;
}
