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
};

inline void Link(const std::string &target, const std::string &link) {
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    harness::Remove(link);
    std::filesystem::create_symlink(target, link);
}

// Lays a device out as the kernel does; attributes end in a line feed.
inline void Add(const Device &d) {
    const std::string dir = d.Dir();
    std::filesystem::create_directories(dir);
    auto attr = [&](const std::string &name, const std::string &value) { harness::WriteFile(dir + "/" + name, value + "\n"); };
    attr("busnum", std::to_string(d.busnum));
    attr("devnum", std::to_string(d.devnum));
    attr("speed", d.speed);
    attr("maxchild", std::to_string(d.maxchild));
    attr("bConfigurationValue", d.configuration);
    if (d.manufacturer) attr("manufacturer", *d.manufacturer);
    if (d.product) attr("product", *d.product);
    if (d.serial) attr("serial", *d.serial);
    harness::WriteFile(dir + "/descriptors", d.descriptors);
    Link(dir, "/sys/bus/usb/devices/" + d.Name());
    for (const Interface &i : d.interfaces) {
        const std::string name = d.Name() + ":" + d.configuration + "." + std::to_string(i.number);
        char alt[8];
        snprintf(alt, sizeof alt, "%2d\n", i.alt);
        harness::WriteFile(dir + "/" + name + "/bAlternateSetting", alt);
        if (!i.driver.empty()) {
            std::filesystem::create_directories("/sys/bus/usb/drivers/" + i.driver);
            Link("/sys/bus/usb/drivers/" + i.driver, dir + "/" + name + "/driver");
        }
        Link(dir + "/" + name, "/sys/bus/usb/devices/" + name);
    }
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
