/*
 * Reports the desktop's dark or light preference to one callback, first as found and then at each
 * change. A Follower connects to the session bus, subscribes to the portal's change signal and
 * only then asks for the current value. With no bus, or when the read fails before a signal came,
 * it turns to GNOME's setting instead. The steps run as GLib callbacks that get the Follower as a
 * bare pointer, so it has to outlive them all.
 */
#include "platform/shell_appearance.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include <gio/gio.h>

#include "platform/shell_support.hpp"

namespace velto::shell {
namespace {

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* PORTAL_SETTINGS = "org.freedesktop.portal.Settings";
constexpr const char* APPEARANCE = "org.freedesktop.appearance";
constexpr const char* GNOME_INTERFACE = "org.gnome.desktop.interface";
// A portal that stays silent this long counts as a failed read, which leads to fall_back() unless
// a signal came first.
constexpr int READ_TIMEOUT_MS = 3000;

// The portal's color-scheme: 0 no preference, 1 dark, 2 light. Read() wraps the value in one
// more variant than ReadOne() does.
ColorScheme portal_scheme(GVariant* value) {
    // An own reference, so that the loop can release each layer alike while the caller's reference
    // stays untouched.
    GVariant* inner = g_variant_ref(value);
    // Takes off however many variant layers there are: a ReadOne() answer arrives here as the bare
    // number and skips the loop, a Read() answer passes through it once.
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    ColorScheme scheme = ColorScheme::Default;
    // Another type, or a number such as 3, leaves the scheme at Default.
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        guint32 number = g_variant_get_uint32(inner);
        if (number == 1)
            scheme = ColorScheme::Dark;
        else if (number == 2)
            scheme = ColorScheme::Light;
    }
    g_variant_unref(inner);
    return scheme;
}

ColorScheme gnome_scheme(GSettings* settings) {
    char* value = g_settings_get_string(settings, "color-scheme");
    // The view points into `value`, so the comparisons have to be finished before g_free().
    std::string_view text = value ? value : "";
    ColorScheme scheme = text == "prefer-dark"    ? ColorScheme::Dark
                         : text == "prefer-light" ? ColorScheme::Light
                                                  : ColorScheme::Default;
    g_free(value);
    return scheme;
}

struct Follower {
    std::function<void(ColorScheme)> report;
    // The reference from g_bus_get_finish() is kept, as both the subscription and the reads use
    // this connection.
    GDBusConnection* bus = nullptr;
    // Null unless fall_back() finds the key; holding the object keeps its change signal coming.
    GSettings* gnome = nullptr;
    bool signalled = false;   // the portal spoke up before its first answer came
    bool tried_read = false;  // ReadOne() was unknown and Read() was asked

    void start() {
        g_bus_get(
            G_BUS_TYPE_SESSION, nullptr,
            +[](GObject*, GAsyncResult* result, gpointer data) {
                shielded([&] {
                    auto* self = static_cast<Follower*>(data);
                    self->bus = g_bus_get_finish(result, nullptr);
                    if (!self->bus) return self->fall_back();
                    self->listen();
                    self->read("ReadOne");
                });
            },
            this);
    }

    // Subscribed before the first read, so that no change is missed in between.
    void listen() {
        // The bus filters by the first argument, the settings namespace, so only the key is left
        // to check in the handler.
        g_dbus_connection_signal_subscribe(
            bus, PORTAL, PORTAL_SETTINGS, "SettingChanged", PORTAL_PATH, APPEARANCE, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                gpointer data) {
                auto* self = static_cast<Follower*>(data);
                // g_variant_get() requires a value of the matching type, hence this check first.
                // In its format, "&s" borrows the strings from `parameters`, while "v" returns a
                // reference that is released below.
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
                const char* key = nullptr;
                GVariant* value = nullptr;
                g_variant_get(parameters, "(&s&sv)", nullptr, &key, &value);
                if (std::string_view(key) == "color-scheme") {
                    // From here on the outcome of the pending read is ignored; its older value
                    // would otherwise overwrite this newer one.
                    self->signalled = true;
                    shielded([&] { self->report(portal_scheme(value)); });
                }
                g_variant_unref(value);
            },
            this, nullptr);
    }

    void read(const char* method) {
        g_dbus_connection_call(
            bus, PORTAL, PORTAL_PATH, PORTAL_SETTINGS, method, g_variant_new("(ss)", APPEARANCE, "color-scheme"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, READ_TIMEOUT_MS, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* self = static_cast<Follower*>(data);
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (!reply) {
                    // Portals before version 2 know only Read().
                    bool old_portal =
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) && !self->tried_read;
                    g_error_free(error);
                    if (old_portal) {
                        // Limits the retry to one: ReadOne() unknown asks Read(), and Read()
                        // unknown as well ends in fall_back().
                        self->tried_read = true;
                        return self->read("Read");
                    }
                    // A portal that has already signalled is at work, so its failed read does not
                    // bring in the GNOME setting as a second source.
                    if (!self->signalled) shielded([&] { self->fall_back(); });
                    return;
                }
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                if (!self->signalled) shielded([&] { self->report(portal_scheme(value)); });
                g_variant_unref(value);
                g_variant_unref(reply);
            },
            this);
    }

    // No portal answers: GNOME's own setting, where its schema has the key.
    void fall_back() {
        // g_settings_new() aborts the process when the schema is not installed, and so does
        // reading a key the schema lacks; both are looked up beforehand.
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, GNOME_INTERFACE, TRUE) : nullptr;
        bool usable = schema && g_settings_schema_has_key(schema, "color-scheme");
        if (schema) g_settings_schema_unref(schema);
        if (!usable) return;
        gnome = g_settings_new(GNOME_INTERFACE);
        g_signal_connect(gnome, "changed::color-scheme",
                         G_CALLBACK(+[](GSettings* settings, const char*, gpointer data) {
                             shielded([&] { static_cast<Follower*>(data)->report(gnome_scheme(settings)); });
                         }),
                         this);
        // Has to follow the connect: GSettings emits "changed" only for a key that was read while
        // a handler was connected.
        report(gnome_scheme(gnome));
    }
};

}  // namespace

void follow_color_scheme(std::function<void(ColorScheme)> changed) {
    // Lives as long as the process, like the window it serves.
    auto* follower = new Follower{.report = std::move(changed)};
    follower->start();
}

}  // namespace velto::shell
