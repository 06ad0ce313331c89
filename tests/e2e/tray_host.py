"""A tray host as the desktop's panel is one, on the session bus of DBUS_SESSION_BUS_ADDRESS.

    /usr/bin/python3 tray_host.py watch RECORD_FILE
        owns org.kde.StatusNotifierWatcher and appends every item that registers, as one JSON
        line {"service": bus name, "path": object path}, to RECORD_FILE; touches
        RECORD_FILE.ready once the name is its own. Runs until ended.
    /usr/bin/python3 tray_host.py read SERVICE PATH
        prints the item as JSON: its id, title, icon name, menu path and the menu's items
        ({"id", "label", "type", "toggle_type", "toggle_state"} in order).
    /usr/bin/python3 tray_host.py click SERVICE MENU_PATH ITEM_ID
        clicks a menu item as a panel does.
    /usr/bin/python3 tray_host.py middle-click SERVICE PATH
        clicks the icon itself with the middle button (the item's SecondaryActivate).

python3-dbus is a Debian package of the system's interpreter; run this with /usr/bin/python3.
"""

import json
import sys
import time
from pathlib import Path

import dbus
import dbus.mainloop.glib
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus, records):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.records = records
        self.items = []
        self.bus_name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Items name either their object path (the sender is the bus name) or a bus name.
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append(f"{name}{path}")
        with open(self.records, "a") as out:
            out.write(json.dumps({"service": str(name), "path": str(path)}) + "\n")
        self.StatusNotifierItemRegistered(f"{name}{path}")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    def properties(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()


def watch(records):
    from gi.repository import GLib
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, records)  # noqa: F841 (held for the life of the process)
    records.with_name(records.name + ".ready").touch()
    GLib.MainLoop().run()


def menu_items(layout):
    _, properties, children = layout
    items = []
    for child in children:
        child_id, child_properties, _ = child
        items.append({"id": int(child_id),
                      "label": str(child_properties.get("label", "")),
                      "type": str(child_properties.get("type", "standard")),
                      "toggle_type": str(child_properties.get("toggle-type", "")),
                      "toggle_state": int(child_properties.get("toggle-state", -1)),
                      "visible": bool(child_properties.get("visible", True))})
    return items


def read(service, path):
    bus = dbus.SessionBus()
    item = dbus.Interface(bus.get_object(service, path), PROPERTIES)
    props = item.GetAll(ITEM)
    menu_path = str(props["Menu"])
    menu = dbus.Interface(bus.get_object(service, menu_path), MENU)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    print(json.dumps({"id": str(props["Id"]), "title": str(props.get("Title", "")),
                      "icon": str(props.get("IconName", "")),
                      "icon_theme_path": str(props.get("IconThemePath", "")),
                      "status": str(props.get("Status", "")), "menu_path": menu_path,
                      "items": [item for item in menu_items(layout) if item["visible"]]}))


def click(service, menu_path, item_id):
    bus = dbus.SessionBus()
    menu = dbus.Interface(bus.get_object(service, menu_path), MENU)
    menu.Event(dbus.Int32(int(item_id)), "clicked", dbus.Int32(0, variant_level=1),
               dbus.UInt32(int(time.time())))


def middle_click(service, path):
    bus = dbus.SessionBus()
    dbus.Interface(bus.get_object(service, path), ITEM).SecondaryActivate(
        dbus.Int32(0), dbus.Int32(0))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "watch":
        watch(Path(sys.argv[2]))
    elif command == "read":
        read(sys.argv[2], sys.argv[3])
    elif command == "click":
        click(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "middle-click":
        middle_click(sys.argv[2], sys.argv[3])
    else:
        sys.exit(f"unknown command {command}")
