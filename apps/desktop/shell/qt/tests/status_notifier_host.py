#!/usr/bin/python3
"""A desktop's tray for the tests: owns org.kde.StatusNotifierWatcher on the
session bus given in DBUS_SESSION_BUS_ADDRESS, so Qt shows its icon there,
and acts on the icon the way a panel does, on commands read from stdin:

  activate            a click on the icon (Activate)
  menu <label>        a click on the menu item with that label (dbusmenu)
  tooltip             prints the icon's tooltip title

Each command answers one line on stdout: "ok ..." or "error ...".
"""
import sys
import threading

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = "/StatusNotifierItem"
        if service.startswith("/"):
            path, service = service, sender
        self.items.append((service, path))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    # Qt reads the properties through an interface built from this description.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, out_signature="s")
    def Introspect(self):
        return """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
</node>"""

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([s for s, _ in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def find_item(layout, label):
    item_id, props, children = layout
    if str(props.get("label", "")).replace("_", "") == label:
        return int(item_id)
    for child in children:
        found = find_item(child, label)
        if found is not None:
            return found
    return None


def run_command(bus, watcher, line):
    if not watcher.items:
        return "error no icon registered"
    service, path = watcher.items[-1]
    item = bus.get_object(service, path)
    props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
    command, _, argument = line.partition(" ")
    if command == "activate":
        dbus.Interface(item, ITEM).Activate(0, 0)
        return "ok"
    if command == "tooltip":
        tooltip = props.Get(ITEM, "ToolTip")
        return "ok " + str(tooltip[2])
    if command == "menu":
        menu_path = props.Get(ITEM, "Menu")
        menu = dbus.Interface(bus.get_object(service, menu_path), "com.canonical.dbusmenu")
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        item_id = find_item(layout, argument)
        if item_id is None:
            return "error no menu item " + argument
        menu.Event(item_id, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
        return "ok"
    return "error unknown command " + command


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    bus.request_name(WATCHER)
    loop = GLib.MainLoop()

    def read_commands():
        for line in sys.stdin:
            done = threading.Event()
            answer = []

            def on_main():
                try:
                    answer.append(run_command(bus, watcher, line.strip()))
                except Exception as e:  # noqa: BLE001 - every failure is an answer
                    answer.append("error " + str(e).replace("\n", " "))
                done.set()
                return False

            GLib.idle_add(on_main)
            done.wait()
            print(answer[0], flush=True)
        loop.quit()

    threading.Thread(target=read_commands, daemon=True).start()
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
