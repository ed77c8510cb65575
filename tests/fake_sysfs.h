// Fake sysfs trees for the capture tests: USB devices under /sys/devices
// with the attributes and raw `descriptors` the kernel shows, linked from
// /sys/bus/usb/devices, inside the test sandbox.  Each device, interface of
// the active configuration and endpoint of an interface's current setting
// has the standard attributes in the kernel's formats (drivers/usb/core's
// sysfs.c and endpoint.c: "%04x" ids, "%02x" classes, "%2x" bmAttributes,
// "%dmA" bMaxPower, the uevent variables, the modalias, the ep_XX folders),
// and the kernel's relative links (subsystem, driver, bus/usb/devices).
#ifndef VEXOUSB_TESTS_FAKE_SYSFS_H
#define VEXOUSB_TESTS_FAKE_SYSFS_H

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace fakesys {

inline std::string Le16(uint16_t value) {
    return std::string{static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
}
inline std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out += static_cast<char>(b);
    return out;
}

// Raw descriptors in wire order.
inline std::string DeviceDesc(uint16_t bcdUsb, int cls, int sub, int proto, int maxPacket0, uint16_t vendor,
                              uint16_t product, uint16_t release, int configs) {
    return Bytes({18, 1}) + Le16(bcdUsb) + Bytes({cls, sub, proto, maxPacket0}) + Le16(vendor) + Le16(product) +
           Le16(release) + Bytes({1, 2, 3, configs});
}
inline std::string ConfigDesc(int value, int attributes, int maxPower, int interfaces, const std::string &body) {
    return Bytes({9, 2}) + Le16(static_cast<uint16_t>(9 + body.size())) +
           Bytes({interfaces, value, 0, attributes, maxPower}) + body;
}
inline std::string InterfaceDesc(int number, int alt, int endpoints, int cls, int sub, int proto) {
    return Bytes({9, 4, number, alt, endpoints, cls, sub, proto, 0});
}
inline std::string EndpointDesc(int address, int attributes, uint16_t maxPacket, int interval) {
    return Bytes({7, 5, address, attributes}) + Le16(maxPacket) + Bytes({interval});
}
inline std::string AssociationDesc(int first, int count, int cls, int sub, int proto) {
    return Bytes({8, 11, first, count, cls, sub, proto, 0});
}
// The one configuration of a root hub: a hub interface with its
// interrupt endpoint (bInterval 12, 255 on a full-speed bus).
inline std::string RootHubDesc(uint16_t bcdUsb, int proto, int maxPacket0, uint16_t product, uint16_t release,
                               int interval) {
    return DeviceDesc(bcdUsb, 9, 0, proto, maxPacket0, 0x1d6b, product, release, 1) +
           ConfigDesc(1, 0xe0, 0, 1, InterfaceDesc(0, 0, 1, 9, 0, 0) + EndpointDesc(0x81, 3, 4, interval));
}

struct Interface {
    int number = 0;
    int alt = 0;         // the current alternate setting
    std::string driver;  // empty: no driver bound
};

struct Device {
    std::string path;  // below /sys/devices, ending in the device's name
    int busnum = 1, devnum = 1;
    std::string speed = "480";
    int maxchild = 0;
    std::string descriptors;
    std::string configuration = "1";  // bConfigurationValue; empty when unconfigured
    std::optional<std::string> manufacturer, product, serial;
    std::vector<Interface> interfaces;  // of the active configuration
    std::string removable = "unknown";  // "removable", "fixed" or "unknown"
    std::string controllerDriver = "";  // a root hub's host controller's driver ("ehci-pci"), if bound

    std::string Name() const { return std::filesystem::path(path).filename().string(); }
    std::string Dir() const { return "/sys/devices/" + path; }
    bool RootHub() const { return Name().rfind("usb", 0) == 0; }
    // The kernel's device path: "0" for a root hub, else the ports after
    // the bus ("1.2" for 1-1.2).
    std::string Devpath() const { return RootHub() ? "0" : Name().substr(Name().find('-') + 1); }
    // An interface is named BUS-DEVPATH:CONFIG.NUMBER ("1-0:1.0" on a root hub).
    std::string InterfaceName(const std::string &config, int number) const {
        return std::to_string(busnum) + "-" + Devpath() + ":" + config + "." + std::to_string(number);
    }
};

inline void Link(const std::string &target, const std::string &link) {
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    harness::Remove(link);
    std::filesystem::create_symlink(target, link);
}

// A link at `link` to the absolute path `target`, written relative to the
// link's folder as the kernel writes its links.
inline void RelativeLink(const std::string &target, const std::string &link) {
    Link(std::filesystem::path(target).lexically_relative(std::filesystem::path(link).parent_path()).string(), link);
}

inline std::string Hex(int value, int digits) {
    char text[16];
    snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

inline uint8_t Byte(const std::string &bytes, size_t at) {
    return at < bytes.size() ? static_cast<uint8_t>(bytes[at]) : 0;
}

// One descriptor of a configuration's bytes, with the interface setting
// it belongs to.
struct RawDescriptor {
    std::string bytes;
    int interface = -1, alternate = -1;  // of the interface descriptor before it
};

// The descriptors of the configuration with bConfigurationValue `value`
// (the first such), walked as far as their lengths hold.
inline std::vector<RawDescriptor> ConfigurationOf(const std::string &all, const std::string &value) {
    std::vector<RawDescriptor> found;
    size_t at = 18;
    int interface = -1, alternate = -1;
    bool inside = false;
    while (at + 2 <= all.size()) {
        const unsigned length = static_cast<unsigned char>(all[at]), type = static_cast<unsigned char>(all[at + 1]);
        if (length < 2 || at + length > all.size()) break;
        const std::string d = all.substr(at, length);
        at += length;
        if (type == 2) {
            if (inside) break;
            inside = length >= 9 && std::to_string(static_cast<unsigned char>(d[5])) == value;
            continue;
        }
        if (!inside) continue;
        if (type == 4 && length >= 9) {
            interface = Byte(d, 2);
            alternate = Byte(d, 3);
        }
        found.push_back({d, interface, alternate});
    }
    return found;
}

// A hub's ports sit below its first interface, named after the hub
// ("usb1-port3" on a root hub, "1-1-port2" on a hub at 1-1).
inline std::string PortName(const std::string &hubName, int port) { return hubName + "-port" + std::to_string(port); }

// Plugs the device at `d` into its hub's port, as the kernel links them:
// the port's `device` names the device, the device's `port` the port.
inline void LinkToHubPort(const Device &d) {
    const std::string devpath = d.Devpath();
    const size_t dot = devpath.rfind('.');
    const std::string hubName = dot == std::string::npos ? "usb" + std::to_string(d.busnum)
                                                         : std::to_string(d.busnum) + "-" + devpath.substr(0, dot);
    const int port = std::stoi(devpath.substr(dot == std::string::npos ? 0 : dot + 1));
    const std::string hubDir = std::filesystem::path(d.Dir()).parent_path().string();
    const std::string hubDevpath = dot == std::string::npos ? "0" : devpath.substr(0, dot);
    const std::string hubInterface = std::to_string(d.busnum) + "-" + hubDevpath + ":1.0";
    const std::string portDir = hubDir + "/" + hubInterface + "/" + PortName(hubName, port);
    std::filesystem::create_directories(portDir);
    Link("../../" + d.Name(), portDir + "/device");
    Link("../" + hubInterface + "/" + PortName(hubName, port), d.Dir() + "/port");
}

// The endpoint's polling interval as the kernel decodes it, "%d%cs".
inline std::string IntervalText(const std::string &ep, const std::string &speed) {
    const int type = Byte(ep, 3) & 3, interval = Byte(ep, 6);
    const bool high = speed != "1.5" && speed != "12", out = (Byte(ep, 2) & 0x80) == 0;
    unsigned micro = 0;
    if (type == 1 || (type == 3 && high))
        micro = interval >= 1 && interval <= 16 ? (1u << (interval - 1)) * (high ? 125 : 1000) : 0;
    else if (type == 3)
        micro = interval * 1000u;
    else if (high && (type == 0 || out))
        micro = interval * 125u;
    return micro % 1000 == 0 ? std::to_string(micro / 1000) + "ms" : std::to_string(micro) + "us";
}

// An ep_XX folder of endpoint descriptor `ep` below `dir`.
inline void AddEndpoint(const std::string &dir, const std::string &ep, const std::string &speed) {
    static const char *const kTypes[] = {"Control", "Isoc", "Bulk", "Interrupt"};
    const int address = Byte(ep, 2), type = Byte(ep, 3) & 3;
    const std::string folder = dir + "/ep_" + Hex(address, 2);
    auto attr = [&](const std::string &name, const std::string &value) {
        harness::WriteFile(folder + "/" + name, value + "\n");
    };
    attr("bLength", Hex(Byte(ep, 0), 2));
    attr("bEndpointAddress", Hex(address, 2));
    attr("bmAttributes", Hex(Byte(ep, 3), 2));
    attr("bInterval", Hex(Byte(ep, 6), 2));
    attr("wMaxPacketSize", Hex((Byte(ep, 4) | Byte(ep, 5) << 8) & 0x7ff, 4));
    attr("type", kTypes[type]);
    attr("interval", IntervalText(ep, speed));
    attr("direction", type == 0 ? "both" : (address & 0x80) ? "in" : "out");
    attr("uevent", "DEVTYPE=usb_endpoint");
}

// The device's own attributes from its device descriptor and active
// configuration.
inline void AddDeviceAttributes(const Device &d) {
    const std::string dir = d.Dir(), &raw = d.descriptors;
    auto attr = [&](const std::string &name, const std::string &value) {
        harness::WriteFile(dir + "/" + name, value + "\n");
    };
    const int vendor = Byte(raw, 8) | Byte(raw, 9) << 8, product = Byte(raw, 10) | Byte(raw, 11) << 8,
              release = Byte(raw, 12) | Byte(raw, 13) << 8;
    attr("idVendor", Hex(vendor, 4));
    attr("idProduct", Hex(product, 4));
    attr("bcdDevice", Hex(release, 4));
    attr("bDeviceClass", Hex(Byte(raw, 4), 2));
    attr("bDeviceSubClass", Hex(Byte(raw, 5), 2));
    attr("bDeviceProtocol", Hex(Byte(raw, 6), 2));
    attr("bMaxPacketSize0", std::to_string(Byte(raw, 7)));
    attr("bNumConfigurations", std::to_string(Byte(raw, 17)));
    attr("removable", d.RootHub() ? "unknown" : d.removable);
    attr("rx_lanes", "1");
    attr("tx_lanes", "1");
    harness::WriteFile(dir + "/configuration", "");  // the active configuration has no string
    char busDev[16];
    snprintf(busDev, sizeof busDev, "%03d/%03d", d.busnum, d.devnum);
    attr("uevent", "MAJOR=189\nMINOR=" + std::to_string((d.busnum - 1) * 128 + d.devnum - 1) + "\nDEVNAME=bus/usb/" +
                       busDev + "\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=" + Hex(vendor, 1) + "/" + Hex(product, 1) +
                       "/" + Hex(release, 1) + "\nTYPE=" + std::to_string(Byte(raw, 4)) + "/" +
                       std::to_string(Byte(raw, 5)) + "/" + std::to_string(Byte(raw, 6)) +
                       "\nBUSNUM=" + std::string(busDev, 3) + "\nDEVNUM=" + std::string(busDev + 4, 3));
    // The active configuration's, empty when the device has none.
    std::string config;
    for (size_t at = 18; at + 9 <= raw.size() && Byte(raw, at + 1) == 2; at += std::max<size_t>(Byte(raw, at), 1))
        if (std::to_string(Byte(raw, at + 5)) == d.configuration) {
            config = raw.substr(at, 9);
            break;
        }
    char text[16];
    snprintf(text, sizeof text, "%2d", Byte(config, 4));
    attr("bNumInterfaces", config.empty() ? "" : text);
    snprintf(text, sizeof text, "%2x", Byte(config, 7));
    attr("bmAttributes", config.empty() ? "" : text);
    const bool super = d.speed != "1.5" && d.speed != "12" && d.speed != "480";
    attr("bMaxPower", config.empty() ? "" : std::to_string(Byte(config, 8) * (super ? 8 : 2)) + "mA");
    AddEndpoint(dir, Bytes({7, 5, 0, 0, Byte(raw, 7), 0, 0}), d.speed);
    RelativeLink("/sys/bus/usb", dir + "/subsystem");
    std::filesystem::create_directories("/sys/bus/usb/drivers/usb");
    RelativeLink("/sys/bus/usb/drivers/usb", dir + "/driver");
    if (d.RootHub() && !d.controllerDriver.empty()) {
        std::filesystem::create_directories("/sys/bus/pci/drivers/" + d.controllerDriver);
        RelativeLink("/sys/bus/pci/drivers/" + d.controllerDriver,
                     std::filesystem::path(dir).parent_path().string() + "/driver");
    }
}

// An interface's attributes from the descriptors of its current setting.
inline void AddInterfaceAttributes(const Device &d, const Interface &i, const std::string &dir) {
    const std::vector<RawDescriptor> config = ConfigurationOf(d.descriptors, d.configuration);
    std::string head;
    std::vector<std::string> endpoints;
    for (const RawDescriptor &r : config) {
        if (r.interface != i.number || r.alternate != i.alt) continue;
        if (Byte(r.bytes, 1) == 4) head = r.bytes;
        if (Byte(r.bytes, 1) == 5 && r.bytes.size() >= 7) endpoints.push_back(r.bytes);
    }
    auto attr = [&](const std::string &name, const std::string &value) {
        harness::WriteFile(dir + "/" + name, value + "\n");
    };
    const std::string &raw = d.descriptors;
    attr("bInterfaceNumber", Hex(i.number, 2));
    attr("bNumEndpoints", Hex(static_cast<int>(endpoints.size()), 2));
    attr("bInterfaceClass", Hex(Byte(head, 5), 2));
    attr("bInterfaceSubClass", Hex(Byte(head, 6), 2));
    attr("bInterfaceProtocol", Hex(Byte(head, 7), 2));
    char alias[96];
    snprintf(alias, sizeof alias, "usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X",
             Byte(raw, 8) | Byte(raw, 9) << 8, Byte(raw, 10) | Byte(raw, 11) << 8, Byte(raw, 12) | Byte(raw, 13) << 8,
             Byte(raw, 4), Byte(raw, 5), Byte(raw, 6), Byte(head, 5), Byte(head, 6), Byte(head, 7), i.number);
    attr("modalias", alias);
    attr("uevent", "DEVTYPE=usb_interface\n" + (i.driver.empty() ? "" : "DRIVER=" + i.driver + "\n") +
                       "PRODUCT=" + Hex(Byte(raw, 8) | Byte(raw, 9) << 8, 1) + "/" +
                       Hex(Byte(raw, 10) | Byte(raw, 11) << 8, 1) + "/" + Hex(Byte(raw, 12) | Byte(raw, 13) << 8, 1) +
                       "\nTYPE=" + std::to_string(Byte(raw, 4)) + "/" + std::to_string(Byte(raw, 5)) + "/" +
                       std::to_string(Byte(raw, 6)) + "\nINTERFACE=" + std::to_string(Byte(head, 5)) + "/" +
                       std::to_string(Byte(head, 6)) + "/" + std::to_string(Byte(head, 7)) + "\nMODALIAS=" + alias);
    for (const std::string &ep : endpoints) AddEndpoint(dir, ep, d.speed);
    RelativeLink("/sys/bus/usb", dir + "/subsystem");
}

// Lays a device out as the kernel does; attributes end in a line feed.
inline void Add(const Device &d) {
    const std::string dir = d.Dir();
    std::filesystem::create_directories(dir);
    auto attr = [&](const std::string &name, const std::string &value) {
        harness::WriteFile(dir + "/" + name, value + "\n");
    };
    attr("busnum", std::to_string(d.busnum));
    attr("devnum", std::to_string(d.devnum));
    attr("devpath", d.Devpath());
    attr("speed", d.speed);
    attr("maxchild", std::to_string(d.maxchild));
    attr("bConfigurationValue", d.configuration);
    if (d.descriptors.size() >= 4) {
        char version[16];
        snprintf(version, sizeof version, "%2x.%02x", static_cast<unsigned char>(d.descriptors[3]),
                 static_cast<unsigned char>(d.descriptors[2]));
        attr("version", version);
    }
    if (d.manufacturer) attr("manufacturer", *d.manufacturer);
    if (d.product) attr("product", *d.product);
    if (d.serial) attr("serial", *d.serial);
    harness::WriteFile(dir + "/descriptors", d.descriptors);
    if (d.descriptors.size() >= 18) AddDeviceAttributes(d);
    RelativeLink(dir, "/sys/bus/usb/devices/" + d.Name());
    for (const Interface &i : d.interfaces) {
        const std::string name = d.InterfaceName(d.configuration, i.number);
        char alt[8];
        snprintf(alt, sizeof alt, "%2d\n", i.alt);
        harness::WriteFile(dir + "/" + name + "/bAlternateSetting", alt);
        if (!i.driver.empty()) {
            std::filesystem::create_directories("/sys/bus/usb/drivers/" + i.driver);
            RelativeLink("/sys/bus/usb/drivers/" + i.driver, dir + "/" + name + "/driver");
        }
        if (d.descriptors.size() >= 18) AddInterfaceAttributes(d, i, dir + "/" + name);
        RelativeLink(dir + "/" + name, "/sys/bus/usb/devices/" + name);
    }
    const std::string hubName = d.Name();
    if (!d.interfaces.empty())
        for (int port = 1; port <= d.maxchild; ++port)
            std::filesystem::create_directories(dir + "/" + d.InterfaceName(d.configuration, 0) + "/" +
                                                PortName(hubName, port));
    if (!d.RootHub()) LinkToHubPort(d);
}

// A machine's first bus: the USB 2.0 root hub of an EHCI controller, with
// two ports.
inline Device EhciRootHub() {
    return {"pci0000:00/0000:00:14.0/usb1",
            1,
            1,
            "480",
            2,
            RootHubDesc(0x200, 0, 64, 0x0002, 0x0601, 12),
            "1",
            "Linux",
            "EHCI Host Controller",
            "0000:00:14.0",
            {{0, 0, "hub"}}};
}

// Empties what a state puts at the fixed paths of this sandbox.
inline void ClearState() {
    for (const char *path : {"/proc/bus/usb", "/tmp/usbtab", "/tmp/satatab", "/tmp/cardreader", "/usr/vexo"})
        harness::Remove(path);
    for (const char *top : {"/sys", "/dev"}) {
        std::error_code ignored;
        for (const auto &entry : std::filesystem::directory_iterator(top, ignored)) {
            const std::string name = entry.path().filename().string();
            if (std::string(top) == "/sys" || name.rfind("sd", 0) == 0 || name.rfind("lp", 0) == 0)
                harness::Remove(entry.path().string());
        }
    }
}

}  // namespace fakesys

#endif
