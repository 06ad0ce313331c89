"""A desktop notification server that only records: it owns org.freedesktop.Notifications on the
session bus of DBUS_SESSION_BUS_ADDRESS and appends every notification it is asked to show, as
one JSON line with the time it arrived (time.monotonic(), the clock of the local service's
records, and time.time(), the clock a page can read), to the file named by its argument. It
touches `<file>.ready` once the name is its own.

    /usr/bin/python3 notification_server.py RECORD_FILE [--stall]

With --stall it records each call and never answers it: what a hung notification daemon looks
like to a program. Its method com.pelmor.tests.NotificationControl.Click(id) clicks a
notification.

python3-dbus is a Debian package of the system's interpreter; run this with /usr/bin/python3.
"""

import json
import sys
import time
from pathlib import Path

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
CONTROL = "com.pelmor.tests.NotificationControl"


class RecordingServer(dbus.service.Object):
    def __init__(self, bus, records, stall):
        super().__init__(bus, PATH)
        self.records = records
        self.stall = stall
        self.held = []  # the unanswered calls' reply callbacks, kept so they are never sent
        self.last_id = 0
        # The name is the server's for as long as this object holds it.
        self.bus_name = dbus.service.BusName(NAME, bus, do_not_queue=True)

    def announce_ready(self):
        self.records.with_name(self.records.name + ".ready").touch()

    def answer(self, reply, error, value):
        if self.stall:
            self.held.append((reply, error))
        else:
            reply(value)

    @dbus.service.method(NAME, in_signature="", out_signature="as",
                         async_callbacks=("reply", "error"))
    def GetCapabilities(self, reply, error):
        self.answer(reply, error, ["body"])

    @dbus.service.method(NAME, in_signature="", out_signature="ssss",
                         async_callbacks=("reply", "error"))
    def GetServerInformation(self, reply, error):
        self.answer(reply, error, ("recording", "pelmor tests", "1", "1.2"))

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout,
               reply, error):
        self.last_id += 1
        record = {"app_name": str(app_name), "replaces_id": int(replaces_id), "icon": str(icon),
                  "summary": str(summary), "body": str(body),
                  "actions": [str(action) for action in actions],
                  "hints": sorted(str(key) for key in hints), "timeout": int(timeout),
                  "time": time.monotonic(), "wall": time.time()}
        with open(self.records, "a") as out:
            out.write(json.dumps(record) + "\n")
        self.answer(reply, error, self.last_id)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.NotificationClosed(notification_id, 3)

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    # The test's stand-in for the user clicking notification `notification_id`, ours or another
    # program's: the signal goes to every listener, as many servers send it.
    @dbus.service.method(CONTROL, in_signature="u", out_signature="")
    def Click(self, notification_id):
        self.ActionInvoked(notification_id, "default")


def main():
    records = Path(sys.argv[1])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = RecordingServer(bus, records, stall="--stall" in sys.argv[2:])
    server.announce_ready()
    # Until the test ends this process.
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
