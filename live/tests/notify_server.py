#!/usr/bin/python3
"""A desktop notification server for tests: owns org.freedesktop.Notifications on the session
bus it runs on and appends every Notify call to a file as one JSON line. Prints the bus
address and then READY on standard output. With a second argument, the capabilities it
announces are the lines of that file, read at every GetCapabilities call; without it, body and
body-markup."""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, path, log, caps_file):
        super().__init__(bus, path)
        self.log = log
        self.caps_file = caps_file
        self.next_id = 0

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        if not self.caps_file:
            return ["body", "body-markup"]
        with open(self.caps_file, encoding="utf-8") as f:
            return [line.strip() for line in f if line.strip()]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("qb-test-notifications", "quambrixel", "1", "1.2")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        self.next_id += 1
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"app": str(app_name), "summary": str(summary), "body": str(body)}) + "\n")
        return self.next_id

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(IFACE, bus)
    Server(bus, "/org/freedesktop/Notifications", sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
    print(os.environ["DBUS_SESSION_BUS_ADDRESS"], flush=True)
    print("READY", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
