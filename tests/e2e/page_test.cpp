// The embedded page in the real web view, under the real policy.
//   velto_page_test policy     every answer of velto://app/ carries its type and the policy; the
//                              style sheet applies; inline script, eval and requests elsewhere fail
//   velto_page_test portal     the page follows the settings portal's colour scheme, also when it
//                              changes (a fake portal of this process on a private session bus)
//   velto_page_test portal-v1  the same with a portal that only knows Read()
//   velto_page_test gnome      no portal: GNOME's interface setting (memory backend) is followed
// Needs a display; ctest runs it under scripts/headless, the portal cases in their own bus.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "window.hpp"

// Declared by hand with C linkage, so that the name links to the unmangled function that returns
// the embedded bundle.
extern "C" GResource* velto_web_get_resource(void);

namespace {

// Empty until main creates the directory; finish() deletes it with everything the window stored
// there.
std::filesystem::path root;
// Set once in main. page() uses it without a check, so no page function may run before the window
// is open.
velto::shell::Window* window = nullptr;

// The one way out of the program, also from inside GTK callbacks. _exit skips static destructors
// and exit handlers, so the streams are flushed by hand first. Because it does not return, callers
// can go on as if their check had passed.
[[noreturn]] void finish(int status, const std::string& message) {
    std::fprintf(status ? stderr : stdout, "page: %s\n", message.c_str());
    std::fflush(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    _exit(status);
}

// Runs an async page function (with `arguments`, a floating a{sv}, or none) and hands its value,
// as text, to `next`.
void page(const char* body, std::function<void(std::string)> next, GVariant* arguments = nullptr) {
    // The text is the body of an async function, so it may use await and return, and each entry of
    // `arguments` is a variable in it. The length -1 means the text ends at its null byte. The
    // call returns at once; the answer arrives later through the main loop.
    webkit_web_view_call_async_javascript_function(
        window->web_view(), body, -1, arguments, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            // The callback owns this heap copy and deletes it after the call. `next` may start
            // another page() meanwhile, which allocates its own.
            auto* next = static_cast<std::function<void(std::string)>*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!value) finish(1, error ? error->message : "page script failed");
            char* text = jsc_value_to_string(value);
            std::string out = text ? text : "";
            g_free(text);
            g_object_unref(value);
            (*next)(out);
            delete next;
        },
        new std::function<void(std::string)>(std::move(next)));
}

void expect(const std::string& seen, const std::string& wanted, const std::string& what) {
    if (seen != wanted) finish(1, what + ": expected " + wanted + ", the page gave " + seen);
}

// ---- policy ----

// [[address, status, type, policy, nosniff], ...] of every file of the bundle and a missing one.
void check_answers(std::string listed) {
    // Parsing without exceptions gives a discarded value for bad text, which is not an array, so
    // the raw answer ends up in the failure message.
    auto answers = nlohmann::json::parse(listed, nullptr, false);
    if (!answers.is_array()) finish(1, "answers: " + listed);
    bool document = false, script = false, sheet = false;
    for (const auto& answer : answers) {
        std::string uri = answer[0];
        if (!uri.starts_with(velto::PAGE_ORIGIN)) finish(1, "the page loaded " + uri);
        std::string path = uri.substr(velto::PAGE_ORIGIN.size() - 1);
        bool missing = path == "/missing.css";
        // Also asked for /missing.css, so asset_for must give a value there too; the expected type
        // is then plain text and not the asset's own.
        auto asset = velto::asset_for(path);
        if (!asset) finish(1, "no asset for " + uri);
        std::string type = missing ? "text/plain" : asset->content_type;
        if (answer[1] != (missing ? 404 : 200)) finish(1, uri + " answered " + answer[1].dump());
        if (answer[2] != type) finish(1, uri + " came as " + answer[2].dump() + ", not " + type);
        if (answer[3] != velto::CONTENT_SECURITY_POLICY) finish(1, uri + " came without the policy");
        if (answer[4] != "nosniff") finish(1, uri + " came without nosniff");
        document |= path == "/index.html";
        script |= type == "text/javascript";
        sheet |= type == "text/css" && !missing;
    }
    // An empty or partial bundle would pass the loop above, so the three essential kinds of file
    // must have been seen.
    if (!document || !script || !sheet) finish(1, "the page, its script or its style sheet is missing: " + listed);
    finish(
        0,
        std::to_string(answers.size()) +
            " answers with their type and the policy; style applied; inline script, eval and outside requests refused");
}

// Every file of the embedded bundle, below /app.
void bundle_files(GResource* files, const std::string& dir, std::vector<std::string>& out) {
    // GLib lists subdirectories with a trailing slash, and `dir` must end in one as well, so the
    // names can simply be joined. With /app/ a child index.html is stored as /index.html, while a
    // child ending in a slash is descended into. An unknown directory gives null and adds nothing.
    char** children = g_resource_enumerate_children(files, dir.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    for (char** child = children; child && *child; ++child) {
        std::string path = dir + *child;
        if (path.ends_with('/'))
            bundle_files(files, path, out);
        else
            out.push_back(path.substr(std::string_view("/app").size()));
    }
    g_strfreev(children);
}

// The page fetches every file of the bundle and a missing one.
void fetch_every_file() {
    std::vector<std::string> paths;
    bundle_files(velto_web_get_resource(), "/app/", paths);
    paths.push_back("/missing.css");
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    // The list travels as one JSON string and is parsed again in the page, which avoids building a
    // nested variant. The dictionary copies the text, so the temporary may go.
    g_variant_dict_insert(&arguments, "paths", "s", nlohmann::json(paths).dump().c_str());
    page(R"JS(
            const answers = [];
            for (const path of JSON.parse(paths)) {
                const address = new URL(path, location.href).href;
                const r = await fetch(address, { cache: "no-store" });
                answers.push([address, r.status, r.headers.get("content-type"), r.headers.get("content-security-policy"),
                              r.headers.get("x-content-type-options")]);
            }
            return JSON.stringify(answers);
        )JS",
         check_answers, g_variant_dict_end(&arguments));
}

void check_policy() {
    // Checks what must work before provoking what must fail. The violation listener is added
    // before the first forbidden act, and the short wait at the end lets late reports arrive. Any
    // early return is a sentence that cannot match the expected line, so it becomes the failure
    // message.
    page(R"JS(
        const sheets = [...document.querySelectorAll('link[rel="stylesheet"]')];
        if (sheets.length === 0) return "no style sheet linked";
        // A sheet that WebKit refused (wrong or missing type under nosniff) has no CSSStyleSheet.
        for (const link of sheets) if (!link.sheet) return "style sheet dropped: " + link.href;
        // Once the sheet has rules, the page's background is its own, not the default transparent one.
        const rules = sheets.reduce((n, link) => n + link.sheet.cssRules.length, 0);
        const painted = [document.documentElement, document.body].some(
            (e) => getComputedStyle(e).backgroundColor !== "rgba(0, 0, 0, 0)");
        if (rules > 0 && !painted) return "the style sheet's background does not apply";
        for (const s of document.scripts) if (!s.src || !s.src.startsWith("velto://app/")) return "a script not of our files";
        for (const l of document.querySelectorAll("link[href]")) if (!l.href.startsWith("velto://app/")) return "a link elsewhere";
        // The file itself, before any script ran: no inline script, no inline handler.
        const file = new DOMParser().parseFromString(await (await fetch("/index.html")).text(), "text/html");
        for (const s of file.querySelectorAll("script")) if (!s.src || s.textContent.trim()) return "index.html holds an inline script";
        for (const e of file.querySelectorAll("*"))
            for (const a of e.attributes) if (a.name.startsWith("on")) return "index.html holds an inline handler";

        const violations = [];
        document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective.replace(/-(elem|attr)$/, "")));
        try { eval("1"); return "eval ran"; } catch (e) { if (!(e instanceof EvalError)) return "eval: " + e; }
        try { new Function("return 1")(); return "Function ran"; } catch (e) { if (!(e instanceof EvalError)) return "Function: " + e; }
        const inline = document.createElement("script");
        inline.textContent = "window.__inlineRan = true;";
        document.head.append(inline);
        let fetched = "no";
        try { await fetch("http://127.0.0.1:9/"); fetched = "yes"; } catch {}
        const image = await new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve("loaded");
            img.onerror = () => resolve("refused");
            img.src = "http://127.0.0.1:9/x.png";
        });
        const missing = await fetch("/missing.css").then((r) => r.status);
        await new Promise((r) => setTimeout(r, 300));
        return [window.__inlineRan === true, fetched, image, missing, [...new Set(violations)].sort().join(",")].join(" ");
    )JS",
         [](std::string seen) {
             // In order: the inline script did not run, the fetch failed, the image was refused,
             // the missing file gave 404, and these directives were violated. The page cuts the
             // -elem and -attr suffixes, merges duplicates and sorts, so script-src-elem counts as
             // script-src.
             expect(seen, "false no refused 404 connect-src,img-src,script-src", "policy");
             fetch_every_file();
         });
}

// ---- colour scheme ----

const char* const IS_DARK = R"JS(
    const deadline = Date.now() + 10000;
    while (matchMedia("(prefers-color-scheme: dark)").matches !== (wanted === 1) && Date.now() < deadline)
        await new Promise((r) => setTimeout(r, 50));
    return String(matchMedia("(prefers-color-scheme: dark)").matches);
)JS";

// Waits until the page sees `dark`, then runs `next`.
void expect_scheme(bool dark, std::function<void()> next) {
    // The page polls every 50 ms for at most 10 seconds and then returns what it sees, so a scheme
    // that never arrives fails with a clear mismatch well before main's 120-second limit.
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "wanted", "i", dark ? 1 : 0);
    page(
        IS_DARK,
        [dark, next = std::move(next)](std::string seen) {
            // Runs after expect_scheme has returned, hence the captures by value.
            expect(seen, dark ? "true" : "false", "prefers-color-scheme: dark");
            next();
        },
        g_variant_dict_end(&arguments));
}

// What the fake portal answers: 1 asks for dark, 2 for light and 0 states no preference. It starts
// at 1 so that the page has to be dark without any change signal.
struct FakePortal {
    GDBusConnection* bus = nullptr;
    guint32 scheme = 1;
    bool read_one = true;  // a portal of version 2 or later

    // Stores the value before announcing it, so a listener that reads again on the signal gets the
    // same answer. The signal carries the number in a single variant, as ReadOne does.
    void set(guint32 value) {
        scheme = value;
        g_dbus_connection_emit_signal(
            bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
            g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(value)), nullptr);
    }
} portal;

void own_fake_portal(bool read_one) {
    portal.read_one = read_one;
    portal.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!portal.bus) finish(1, "no session bus");
    static const char* xml =
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>"
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer) {
            const char *space = nullptr, *key = nullptr;
            // &s borrows both strings from `parameters`, so there is nothing to free.
            g_variant_get(parameters, "(&s&s)", &space, &key);
            bool one = std::string_view(method) == "ReadOne";
            // The interface description lists ReadOne in both modes; this error makes the portal
            // look like one that lacks it, and the client has to fall back to Read.
            if (one && !portal.read_one)
                return g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no ReadOne");
            if (std::string_view(space) != "org.freedesktop.appearance" || std::string_view(key) != "color-scheme")
                return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                                  "not found");
            GVariant* value = g_variant_new_uint32(portal.scheme);
            // Read() answers the value inside one more variant.
            if (!one) value = g_variant_new_variant(value);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        },
        nullptr,
        nullptr,
        {}};
    if (!g_dbus_connection_register_object(portal.bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable,
                                           nullptr, nullptr, nullptr))
        finish(1, "cannot register the fake portal");
    // The registration holds its own reference to the interface description.
    g_dbus_node_info_unref(info);
    // The object is registered before the name is requested, so whoever sees the name finds the
    // object behind it. Flag 4 means do not queue, and reply 1 means this connection is now the
    // primary owner; any other reply shows that another portal holds the name.
    GVariant* owned =
        g_dbus_connection_call_sync(portal.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 reply = 0;
    if (owned) g_variant_get(owned, "(u)", &reply);
    if (!owned || reply != 1) finish(1, "the portal's name is taken: run this case on a bus of its own");
    g_variant_unref(owned);
}

// The steps are nested because expect_scheme only starts a wait. Sending the next value outside
// the callback could overtake the page before it had seen the previous one.
void check_portal() {
    // Dark at start, light, dark again, then "no preference" (GTK's own setting: light here).
    expect_scheme(true, [] {
        portal.set(2);
        expect_scheme(false, [] {
            portal.set(1);
            expect_scheme(true, [] {
                portal.set(0);
                expect_scheme(false, [] { finish(0, "the page followed the portal's colour scheme"); });
            });
        });
    });
}

GSettings* gnome = nullptr;

// Starts from the prefer-dark that main wrote before the window opened, then follows one change to
// light and one back.
void check_gnome() {
    expect_scheme(true, [] {
        g_settings_set_string(gnome, "color-scheme", "default");
        expect_scheme(false, [] {
            g_settings_set_string(gnome, "color-scheme", "prefer-dark");
            expect_scheme(true, [] { finish(0, "the page followed GNOME's colour scheme"); });
        });
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "policy";
    if (!gtk_init_check(nullptr, nullptr)) finish(1, "needs a display");
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-page-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer, and `pattern` then holds
    // the real path.
    if (!mkdtemp(pattern.data())) finish(1, "mkdtemp failed");
    root = pattern;

    std::function<void()> check;
    if (mode == "policy") {
        check = check_policy;
    } else if (mode == "portal" || mode == "portal-v1") {
        own_fake_portal(mode == "portal");
        check = check_portal;
    } else if (mode == "gnome") {
        // Any other backend could write to the user's own desktop settings. A string_view must not
        // be built from null, so an unset variable is read as empty.
        if (std::string_view(g_getenv("GSETTINGS_BACKEND") ? g_getenv("GSETTINGS_BACKEND") : "") != "memory")
            finish(1, "run with GSETTINGS_BACKEND=memory");
        gnome = g_settings_new("org.gnome.desktop.interface");
        g_settings_set_string(gnome, "color-scheme", "prefer-dark");
        check = check_gnome;
    } else {
        finish(1, "unknown case " + mode);
    }

    // Opened only after the fake portal or the GNOME setting is in place, so the first scheme the
    // page gets is already the one under test.
    window = &velto::shell::open(root / "data", root / "cache");
    // Static because a lambda passed as a C callback cannot capture anything.
    static std::function<void()> run = std::move(check);
    // A later load that finishes must not start the check a second time.
    static bool started = false;
    g_signal_connect(window->web_view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED || started) return;
                         started = true;
                         run();
                     }),
                     nullptr);
    // One limit for the whole run: a page function that never answers ends as a failure and not as
    // a hang.
    g_timeout_add_seconds(
        120, [](gpointer) -> gboolean { finish(1, "timed out"); }, nullptr);
    gtk_main();
    // A passed check leaves through finish(0), so a main loop that ends by itself counts as a
    // failure.
    finish(1, "loop ended");
}
