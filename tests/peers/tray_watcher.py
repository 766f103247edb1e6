#!/usr/bin/env python3
"""A StatusNotifierWatcher for tests, on the session bus of the caller.

    tray_watcher.py [--no-host]

Owns org.kde.StatusNotifierWatcher, answers IsStatusNotifierHostRegistered (true unless
--no-host) and records the items that register. Prints "ready" on standard output once it owns
its name. Tests read the items with ListItems() (a test-only method) and then talk to the item
and its menu directly.
"""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus, has_host):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.has_host = has_host

    @dbus.service.method(IFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names itself by its bus name or by an object path on the caller's connection.
        self.items.append(service if not service.startswith("/") else f"{sender}{service}")
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        self.has_host = True

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def ListItems(self):
        return self.items

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if prop == "IsStatusNotifierHostRegistered":
            return dbus.Boolean(self.has_host)
        if prop == "RegisteredStatusNotifierItems":
            return dbus.Array(self.items, signature="s")
        if prop == "ProtocolVersion":
            return dbus.Int32(0)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"IsStatusNotifierHostRegistered": dbus.Boolean(self.has_host),
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "ProtocolVersion": dbus.Int32(0)}


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(IFACE, bus)  # noqa: F841 (kept for the life of the process)
    Watcher(bus, "--no-host" not in sys.argv[1:])
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
