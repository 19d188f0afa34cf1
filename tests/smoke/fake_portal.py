#!/usr/bin/python3
# A settings portal that knows one key, org.freedesktop.appearance color-scheme, on the session
# bus. Starts with the value in argv[1]; each line on stdin (0, 1 or 2) sets it and announces the
# change. Prints "ready" once it owns the portal's name.
import sys
import threading

from gi.repository import Gio, GLib

XML = """<node><interface name='org.freedesktop.portal.Settings'>
<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>
<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>
<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>
</interface></node>"""
PATH = "/org/freedesktop/portal/desktop"
scheme = int(sys.argv[1])
loop = GLib.MainLoop()
bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def call(connection, sender, path, interface, method, parameters, invocation):
    space, key = parameters.unpack()
    if (space, key) != ("org.freedesktop.appearance", "color-scheme"):
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "not found")
        return
    value = GLib.Variant("u", scheme)
    invocation.return_value(GLib.Variant("(v)", (value if method == "ReadOne" else GLib.Variant("v", value),)))


def change(value):
    global scheme
    scheme = value
    bus.emit_signal(None, PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                    GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", GLib.Variant("u", value))))
    return False


def read_stdin():
    for line in sys.stdin:
        if line.strip():
            GLib.idle_add(change, int(line))
    GLib.idle_add(loop.quit)


bus.register_object(PATH, Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call, None, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                               lambda *_: print("ready", flush=True), lambda *_: loop.quit())
threading.Thread(target=read_stdin, daemon=True).start()
loop.run()
