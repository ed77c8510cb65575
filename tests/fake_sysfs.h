// Fake sysfs trees for the capture tests: USB devices under /sys/devices
// with the attributes and raw `descriptors` the kernel shows, linked from
// /sys/bus/usb/devices, inside the test sandbox.
#ifndef VEXOUSB_TESTS_FAKE_SYSFS_H
#define VEXOUSB_TESTS_FAKE_SYSFS_H

#include <stdint.h>
#include <stdio.h>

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
    Link(dir, "/sys/bus/usb/devices/" + d.Name());
    for (const Interface &i : d.interfaces) {
        const std::string name = d.InterfaceName(d.configuration, i.number);
        char alt[8];
        snprintf(alt, sizeof alt, "%2d\n", i.alt);
        harness::WriteFile(dir + "/" + name + "/bAlternateSetting", alt);
        if (!i.driver.empty()) {
            std::filesystem::create_directories("/sys/bus/usb/drivers/" + i.driver);
            Link("/sys/bus/usb/drivers/" + i.driver, dir + "/" + name + "/driver");
        }
        Link(dir + "/" + name, "/sys/bus/usb/devices/" + name);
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
