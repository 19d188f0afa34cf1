/*
 * Builds the web view for the embedded page and links that page with the core. The page's files
 * are served from the resource bundle under the velto scheme, and its calls arrive as script
 * messages that are parsed, dispatched and answered through the hub. In the other direction the
 * hub's batches are passed to hooks the page has installed. A load start or a crash tells the hub
 * that the old page is gone. create_view() has to run before load(), which uses the view it
 * stores.
 */
#include "platform/shell_page.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include <libsoup/soup.h>

#include "dispatch.hpp"
#include "lib.hpp"
#include "platform/shell_context_menu.hpp"
#include "platform/shell_support.hpp"

namespace velto::shell {
namespace {

// A reply of WebKit held until the core answers; released on the main thread only.
struct HeldReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    // Takes a reference on both objects, since WebKit's own may end with the signal handler while
    // the answer is still to come.
    HeldReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    // A copy would release the same two references a second time; sharing goes through a
    // shared_ptr instead.
    HeldReply(const HeldReply&) = delete;
    HeldReply& operator=(const HeldReply&) = delete;
    ~HeldReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    void answer(const std::string& text) const {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

// The page-side interface, injected into the top frame before any of the page's own scripts.
void add_page_script(WebKitUserContentManager* content, const std::string& script) {
    // The two null lists are the allowed and the blocked addresses, so the script is injected
    // whatever the top frame shows.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    // The manager keeps its own reference, which lets the local one go right after.
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default handling.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) noexcept {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // Only addresses under the page's origin may load. For others, or a missing address,
            // the navigation is dropped and the current page stays.
            if (uri && std::string_view(uri).starts_with(PAGE_ORIGIN))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Links with a new target and window.open() end here without opening anything.
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            // Only our own files are shown; nothing is downloaded.
            if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        default: return FALSE;
    }
}

}  // namespace

// The hub hands its batches to deliver() through a captured `this`, so the Page must stay at its
// address for as long as the hub may call.
Page::Page(App& app, PageSource source, std::function<void()> close_window)
    : app_(app),
      source_(std::move(source)),
      close_window_(std::move(close_window)),
      hub_(post_main, [this](std::string batch) { deliver(std::move(batch)); }) {}

// The scheme, the injected script and the message handlers are set up before the view exists, so
// that the first load already finds them.
WebKitWebView* Page::create_view() {
    // An ephemeral context keeps website data such as cookies and local storage in memory, so none
    // of it outlasts the process.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context, "velto",
        +[](WebKitURISchemeRequest* request, gpointer data) {
            // A request that is never finished would leave its load waiting, so a failure in
            // serve() is turned into an error for WebKit.
            if (!shielded(false, [&] {
                    static_cast<Page*>(data)->serve(request);
                    return true;
                })) {
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "not served");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
            }
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Registered as secure, the scheme is treated like https, for instance in mixed-content
    // checks; registered for CORS, it can be the target of cross-origin requests under the CORS
    // rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, "velto");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velto");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_page_script(content, source_.script);
    // The null world is the page's own script world. The names become
    // window.webkit.messageHandlers.velto and .veltoWindow there, and the signal details below
    // must match them.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "velto", nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "veltoWindow", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::velto",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                         // TRUE tells WebKit that the reply is taken care of here, even when the
                         // answer comes after this handler has returned.
                         shielded([&] { static_cast<Page*>(data)->on_call(message, reply); });
                         return TRUE;
                     }),
                     this);
    g_signal_connect(content, "script-message-with-reply-received::veltoWindow",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                         shielded([&] { static_cast<Page*>(data)->on_window_message(message, reply); });
                         return TRUE;
                     }),
                     this);

    // Context and content manager can be set only at construction, hence g_object_new(). The view
    // takes its own references, so both local ones are released below.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // Without the developer extras the web inspector is unavailable in this view.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         shielded([&] { static_cast<Page*>(data)->on_load(event); });
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                         shielded([&] { static_cast<Page*>(data)->on_crash(reason); });
                     }),
                     this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&decide_policy), nullptr);
    // Each request, such as for location, camera or notifications, is denied without asking the
    // user; TRUE stops any further handling.
    g_signal_connect(view_, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) noexcept -> gboolean {
                         webkit_permission_request_deny(request);
                         return TRUE;
                     }),
                     nullptr);
    // The fallback is TRUE too, so if trimming fails no menu appears rather than an untrimmed one.
    g_signal_connect(
        view_, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
            // TRUE: nothing is left, so no menu is shown.
            return shielded(gboolean(TRUE), [&] { return gboolean(!trim_page_menu(menu)); });
        }),
        nullptr);
    // A new widget's reference is floating; the container it is added to takes ownership.
    return view_;
}

void Page::load() {
    // This address passes decide_policy(), as it starts with the origin, and its content is then
    // requested through serve().
    std::string page = std::string(PAGE_ORIGIN) + source_.document;
    webkit_web_view_load_uri(view_, page.c_str());
}

// Lets the page decide first. A true from its hook means the page handles the closing, and it can
// later send "destroy" to on_window_message(). Every other outcome closes the window directly, so
// a page that failed to load or has no hooks cannot keep it open.
void Page::ask_to_close() {
    if (!view_) return;
    // Runs as the body of an async function, so a promise returned by the hook is awaited before
    // the callback below sees the result.
    static constexpr const char* body =
        "const hooks = window.__VELTO_SHELL_HOOKS__; return hooks ? hooks.closeRequested() : false;";
    webkit_web_view_call_async_javascript_function(
        view_, body, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) noexcept {
            auto* self = static_cast<Page*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // Only a real boolean true counts. On a script error `value` is null, and a string or
            // number is not taken as consent to wait.
            bool handled = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            if (!handled) shielded([&] { self->close_window_(); });
        },
        this);
}

// While there is no view the batch is dropped, and so it is in the script when the page has not
// installed its hooks.
void Page::deliver(std::string batch) {
    if (!view_) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    // Passed as a named argument instead of being pasted into the script, so quotes and line
    // breaks in the batch need no escaping. A GVariant string has to be valid UTF-8.
    g_variant_dict_insert(&arguments, "batch", "s", batch.c_str());
    webkit_web_view_call_async_javascript_function(
        view_, "const hooks = window.__VELTO_SHELL_HOOKS__; if (hooks) hooks.deliver(batch);", -1,
        g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Page::on_load(WebKitLoadEvent event) {
    // Redirects and commits are not passed on; the hook hears only of start and finish.
    if (event == WEBKIT_LOAD_STARTED) {
        // Before anything else: sends and replies of the previous page now fail.
        hub_.page_started();
        on_page_load(app_, PageLoad::Started);
    } else if (event == WEBKIT_LOAD_FINISHED) {
        on_page_load(app_, PageLoad::Finished);
    }
}

// The page's process died: like a reload, once; a page that keeps crashing stays blank rather
// than spinning.
void Page::on_crash(WebKitWebProcessTerminationReason reason) {
    // The dead process raises no load event, so the start of a new page is announced here. When a
    // reload follows, on_load() announces it once more.
    hub_.page_started();
    on_page_load(app_, PageLoad::Started);
    // The program itself ended the process in this case, so nothing is reloaded.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto now = std::chrono::steady_clock::now();
    // Measured from the previous crash. With crashes at 0, 12 and 15 seconds the first two reload,
    // as 12 is not below 10, and the third, 3 seconds after the second, leaves the page blank.
    bool again = last_crash_ && now - *last_crash_ < std::chrono::seconds(10);
    last_crash_ = now;
    if (!again) webkit_web_view_reload(view_);
}

// ---- velto://app/ ----

void Page::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<Asset> asset;
    // The origin without its trailing path is accepted too. For any other address `asset` stays
    // empty, which leads to the 404 below.
    if (uri && (std::string_view(uri).starts_with(PAGE_ORIGIN) || std::string_view(uri) == "velto://app"))
        asset =
            asset_for(webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "");
    // Null both when no asset belongs to the path and when the bundle lacks the file, so the two
    // cases get the same 404.
    GBytes* bytes =
        asset ? g_resource_lookup_data(source_.files, asset->resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)
              : nullptr;
    // A 404 still needs a body, here an empty stream with length 0.
    GInputStream* stream = bytes ? g_memory_input_stream_new_from_bytes(bytes) : g_memory_input_stream_new();
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, bytes ? gint64(g_bytes_get_size(bytes)) : 0);
    // Points into `asset`, which therefore has to live until the headers are filled.
    const char* type = bytes ? asset->content_type.c_str() : "text/plain";
    webkit_uri_scheme_response_set_status(response, bytes ? 200 : 404, bytes ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, type);
    // These headers replace the response's whole set, its type included: without the type,
    // "nosniff" makes WebKit refuse the style sheet and the script.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_set_content_type(headers, type, nullptr);
    // Added to each response, the 404 included.
    soup_message_headers_append(headers, "Content-Security-Policy", source_.csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes ownership of `headers`, which is why they are not released with the
    // objects below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    if (bytes) g_bytes_unref(bytes);
}

// ---- the bridge's native side ----

void Page::on_call(JSCValue* message, WebKitScriptMessageReply* reply) {
    // Held by shared_ptr because the answer is a copyable std::function and may run long after
    // this method has returned.
    auto held = std::make_shared<HeldReply>(reply, jsc_value_get_context(message));
    std::function<void(std::string)> answer = [held](std::string text) { held->answer(text); };
    // Checked first, because jsc_value_to_string() would turn any value into text, for example an
    // object into "[object Object]".
    if (!jsc_value_is_string(message)) {
        answer(bridge::envelope(fail("无法识别的调用。")));
        return;
    }
    char* raw = jsc_value_to_string(message);
    auto call = bridge::parse_call(raw ? raw : "");
    g_free(raw);
    if (!call) {
        answer(bridge::envelope(fail(call.error())));
        return;
    }
    // Bound before dispatch(), so that the command finds its channels in the hub as soon as it
    // starts.
    hub_.bind_channels(call->channels);
    // `answer` is moved away here; from now on the call is answered only through `respond`.
    Reply respond = hub_.reply(std::move(answer));
    // Stays true when dispatch() throws, so an interrupted command is not reported as an unknown
    // one.
    bool handled = true;
    try {
        handled = dispatch(app_, call->name, call->args, respond);
    } catch (...) {
        // Never through GTK's frames; the dropped slot answers that the work was interrupted.
    }
    if (!handled) respond(fail(unknown_command(call->name)));
}

void Page::on_window_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    // A local is enough, as the answer is given before this method returns.
    HeldReply held(reply, jsc_value_get_context(message));
    char* raw = jsc_value_to_string(message);
    bool destroy = raw && std::string_view(raw) == "destroy";
    g_free(raw);
    // Answered before the window is closed, while the view and its script context are still in
    // place. Messages other than "destroy" get the same "null" and have no effect.
    held.answer("null");
    if (destroy) close_window_();
}

}  // namespace velto::shell
