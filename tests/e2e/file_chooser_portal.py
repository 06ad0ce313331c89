"""A desktop portal that offers only the file chooser's interface version, on the session bus
of DBUS_STARTER_ADDRESS (when the bus started it) or DBUS_SESSION_BUS_ADDRESS.

    /usr/bin/python3 file_chooser_portal.py [READY_FILE]

touches READY_FILE once the name is its own, and ends when the bus goes away.
python3-dbus is a Debian package of the system's interpreter; run this with /usr/bin/python3.
"""

import os
import sys
from pathlib import Path

import dbus
import dbus.bus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
FILE_CHOOSER = "org.freedesktop.portal.FileChooser"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus_name = dbus.service.BusName(NAME, bus, do_not_queue=True)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != FILE_CHOOSER or name != "version":
            raise dbus.exceptions.DBusException(
                f"no property {interface}.{name}",
                name="org.freedesktop.DBus.Error.UnknownProperty")
        return dbus.UInt32(3)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    address = os.environ.get("DBUS_STARTER_ADDRESS") or os.environ["DBUS_SESSION_BUS_ADDRESS"]
    bus = dbus.bus.BusConnection(address)
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _connection: loop.quit())
    portal = Portal(bus)  # noqa: F841 (held for the life of the process)
    if len(sys.argv) > 1:
        Path(sys.argv[1]).touch()
    loop.run()


if __name__ == "__main__":
    main()
