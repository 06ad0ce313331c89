"""A desktop notification service that takes every call and never answers it: what a hung
notification daemon looks like to a program. Each call is appended to a file as a JSON line with
the time it arrived (time.monotonic(), the clock of the local service's records).

    /usr/bin/python3 stalled_notifications.py RECORD_FILE READY_FILE

Runs on the session bus of DBUS_SESSION_BUS_ADDRESS; READY_FILE appears once the name is owned.
It needs Debian's python3-dbus and python3-gi, hence Debian's own interpreter.
"""

import json
import sys
import time
from pathlib import Path

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

INTERFACE = "org.freedesktop.Notifications"


class StalledNotifications(dbus.service.Object):
    def __init__(self, bus, record_file):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record_file = record_file
        self.held = []  # the unanswered calls' reply callbacks, kept so they are never sent

    @dbus.service.method(INTERFACE, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout,
               reply, error):
        with open(self.record_file, "a") as out:
            out.write(json.dumps({"app": str(app_name), "summary": str(summary),
                                  "body": str(body), "time": time.monotonic()}) + "\n")
        self.held.append((reply, error))

    @dbus.service.method(INTERFACE, in_signature="", out_signature="as",
                         async_callbacks=("reply", "error"))
    def GetCapabilities(self, reply, error):
        self.held.append((reply, error))

    @dbus.service.method(INTERFACE, in_signature="", out_signature="ssss",
                         async_callbacks=("reply", "error"))
    def GetServerInformation(self, reply, error):
        self.held.append((reply, error))


def main():
    record_file, ready_file = sys.argv[1], Path(sys.argv[2])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(INTERFACE, bus, do_not_queue=True)
    service = StalledNotifications(bus, record_file)
    ready_file.write_text("ready\n")
    GLib.MainLoop().run()
    del name, service


if __name__ == "__main__":
    main()
