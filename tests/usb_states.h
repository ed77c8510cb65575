// Small appliance states for the tests of watch and diff: device blocks of
// the kernel's listing printed with the kernel's own format strings, and
// state folders as vexousb-capture writes them.
#ifndef VEXOUSB_TESTS_USB_STATES_H
#define VEXOUSB_TESTS_USB_STATES_H

#include <stdio.h>

#include <string>

#include "harness.h"

namespace usbstates {

// One device of the listing with one configuration and one interface.
struct Usb {
    int bus = 1, level = 1, parent = 1, port = 0, count = 1, dev = 2;
    const char *speed = "480";
    int children = 0;
    int cls = 0;  // of the device descriptor; 0 leaves it to the interface
    int vendor = 0, product = 0;
    const char *manufacturer = nullptr, *name = nullptr, *serial = nullptr;
    int ifClass = 8, ifSubClass = 6, ifProtocol = 0x50;
    const char *driver = "usb-storage";
};

inline std::string Block(const Usb &u) {
    char text[2048];
    int n = snprintf(text, sizeof text,
                     "\nT:  Bus=%2.2d Lev=%2.2d Prnt=%2.2d Port=%2.2d Cnt=%2.2d Dev#=%3d Spd=%-4s MxCh=%2d\n"
                     "D:  Ver=%2x.%02x Cls=%02x(%-5s) Sub=%02x Prot=%02x MxPS=%2d #Cfgs=%3d\n"
                     "P:  Vendor=%04x ProdID=%04x Rev=%2x.%02x\n",
                     u.bus, u.level, u.parent, u.port, u.count, u.dev, u.speed, u.children, 2, 0, u.cls,
                     u.cls == 9 ? "hub" : ">ifc", 0, 0, 64, 1, u.vendor, u.product, 1, 0);
    if (u.manufacturer) n += snprintf(text + n, sizeof text - n, "S:  Manufacturer=%.100s\n", u.manufacturer);
    if (u.name) n += snprintf(text + n, sizeof text - n, "S:  Product=%.100s\n", u.name);
    if (u.serial) n += snprintf(text + n, sizeof text - n, "S:  SerialNumber=%.100s\n", u.serial);
    n += snprintf(text + n, sizeof text - n, "C:%c #Ifs=%2d Cfg#=%2d Atr=%02x MxPwr=%3dmA\n", '*', 1, 1, 0x80, 100);
    snprintf(text + n, sizeof text - n, "I:%c If#=%2d Alt=%2d #EPs=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x Driver=%s\n",
             '*', 0, 0, 1, u.ifClass,
             u.ifClass == 9   ? "hub"
             : u.ifClass == 3 ? "HID"
                              : "stor.",
             u.ifSubClass, u.ifProtocol, u.driver);
    return text;
}

// The root hub of bus 1 and the hub on its first port (device 2), as a
// high-speed bus lists them.
inline std::string Hubs() {
    Usb root;
    root.level = 0, root.parent = 0, root.count = 0, root.dev = 1, root.children = 2, root.cls = 9;
    root.vendor = 0x1d6b, root.product = 0x0002, root.manufacturer = "Linux 6.1.0 ehci_hcd";
    root.name = "EHCI Host Controller", root.serial = "0000:00:1d.7";
    root.ifClass = 9, root.ifSubClass = 0, root.ifProtocol = 0, root.driver = "hub";
    Usb hub = root;
    hub.level = 1, hub.parent = 1, hub.count = 1, hub.dev = 2, hub.children = 4;
    hub.vendor = 0x05e3, hub.product = 0x0608, hub.manufacturer = nullptr, hub.name = "USB2.0 Hub",
    hub.serial = nullptr;
    return Block(root) + Block(hub);
}

// A disk at port `port` (0-based, as the listing gives it) of the hub.
inline Usb Disk(int port, int dev) {
    Usb d;
    d.level = 2, d.parent = 2, d.port = port, d.dev = dev;
    d.vendor = 0x0781, d.product = 0x5567, d.manufacturer = "SanDisk", d.name = "Cruzer Blade",
    d.serial = "4C5300012304";
    return d;
}

// A low-speed mouse at port `port` of the hub.
inline Usb Mouse(int port, int dev) {
    Usb m;
    m.level = 2, m.parent = 2, m.port = port, m.dev = dev, m.speed = "1.5";
    m.vendor = 0x046d, m.product = 0xc077, m.manufacturer = "Logitech", m.name = "USB Optical Mouse";
    m.ifClass = 3, m.ifSubClass = 1, m.ifProtocol = 2, m.driver = "usbhid";
    return m;
}

// The name map, in the usb.ids format.
inline constexpr char kMap[] =
    "046d  Logitech, Inc.\n\tc077  M105 Optical Mouse\n0781  SanDisk Corp.\n\t5567  Cruzer Blade\n";

// Writes the device table, and an empty file in dev/ for each node it
// names, as a capture stands for the nodes.
inline void WriteTable(const std::string &dir, const std::string &usbtab) {
    harness::WriteFile(dir + "/tmp/usbtab", usbtab);
    for (size_t at = 0, end; at < usbtab.size(); at = end + 1) {
        end = usbtab.find('\n', at);
        if (end == std::string::npos) end = usbtab.size();
        const std::string line = usbtab.substr(at, end - at);
        if (line.find('=') != std::string::npos) harness::WriteFile(dir + "/dev/" + line.substr(0, line.find('=')), "");
    }
}

// Writes a state folder: its listing, device table and map (a null one is
// left out).
inline void WriteState(const std::string &dir, const char *listing, const char *usbtab, const char *map = kMap) {
    harness::Remove(dir);
    if (listing) harness::WriteFile(dir + "/proc/bus/usb/devices", listing);
    if (usbtab) WriteTable(dir, usbtab);
    if (map) harness::WriteFile(dir + "/usr/vexo/etc.defaults/usb.map", map);
}

}  // namespace usbstates

#endif
