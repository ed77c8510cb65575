// The raw USB descriptors of one device, as sysfs shows them in a device's
// `descriptors` file: the 18-byte device descriptor, then every
// configuration descriptor (bNumConfigurations of them, each wTotalLength
// bytes long) with its interface, alternate setting, association, endpoint
// and class-specific descriptors, all in little-endian wire order.
//
// The parser keeps what the kernel keeps after its own checks of the same
// bytes at enumeration (endpoints beyond bNumEndpoints and duplicate
// alternate settings dropped, bad bInterval and wMaxPacketSize values
// replaced, damaged configurations read as far as they parse), so that a
// listing written from it reads as the kernel's own.  The kernel writes
// each configuration into the file as far as its own parse went (it sets
// wTotalLength to that), so a configuration shorter than it claims is
// followed at once by the next one.
#ifndef VEXOUSB_CAPTURE_DESCRIPTORS_H
#define VEXOUSB_CAPTURE_DESCRIPTORS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vexocapture {

// Device speeds in the kernel's order (the values of enum usb_device_speed).
enum class Speed { Unknown = 0, Low = 1, Full = 2, High = 3, Super = 5, SuperPlus = 6 };

// The descriptors' values as the kernel keeps them (the tool's model of the
// listing's lines, which tells the same parts as text, is in
// cli/device/structure.h).
struct EndpointDescriptor {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t maxPacket = 0;  // wMaxPacketSize, after the kernel's clamp
    uint8_t interval = 0;    // bInterval, after the kernel's correction
};

struct AltSetting {
    uint8_t number = 0;     // bInterfaceNumber
    uint8_t alternate = 0;  // bAlternateSetting
    uint8_t cls = 0, subClass = 0, protocol = 0;
    std::vector<EndpointDescriptor> endpoints;
};

// One interface number with its alternate settings, in descriptor order.
struct InterfaceDescriptors {
    uint8_t number = 0;
    std::vector<AltSetting> alts;
};

struct AssociationDescriptor {
    uint8_t firstInterface = 0, interfaceCount = 0;
    uint8_t cls = 0, subClass = 0, protocol = 0;
};

struct ConfigurationDescriptor {
    uint8_t value = 0;  // bConfigurationValue
    uint8_t attributes = 0;
    uint8_t maxPower = 0;  // bMaxPower, in the unit of the device's speed
    std::vector<AssociationDescriptor> associations;
    std::vector<InterfaceDescriptors> interfaces;  // in the order first seen
};

// The checks of the kernel's parser that changed between kernel versions,
// as the running kernel applies them.
struct KernelRules {
    // 6.10 and later clear the reserved bits 4 to 6 of an endpoint address
    // (0x91 is read as 0x81); earlier kernels drop such an endpoint.
    bool masksReservedAddressBits = true;
    // 5.4 and later drop an endpoint whose address an interface before it
    // (or the same setting) already has; for a control endpoint its
    // number alone counts.  Earlier kernels keep every copy.
    bool dropsDuplicateAddresses = true;

    static KernelRules ForVersion(int major, int minor);
};

struct Descriptors {
    uint16_t usbVersion = 0;  // bcdUSB
    uint8_t cls = 0, subClass = 0, protocol = 0;
    uint8_t maxPacket0 = 0;
    uint16_t vendor = 0, product = 0, deviceVersion = 0;
    uint8_t numConfigurations = 0;  // at most 8, as the kernel keeps
    std::vector<ConfigurationDescriptor> configurations;
};

// Parses a `descriptors` file of a device of the given speed, by `rules`.  A file
// without a whole device descriptor gives false and a message saying why;
// `out` is then left as it was.  Damage after it is handled as the kernel
// handles it at enumeration, and each thing passed over is told in a line
// added to `cuts`: a configuration shorter than its total length is read
// as far as it goes; in a configuration, a descriptor too short for its
// type is skipped, and one whose length is below 2 or runs past the end
// ends the configuration there; a configuration whose own descriptor is
// cut short or is not one ends the device's configurations there.  A
// configuration (not the last) that claims more than it holds ends where
// the kernel's parse of it ended: before the next configuration
// descriptor, or where the walk stopped.
bool ParseDescriptors(const uint8_t *data, size_t size, Speed speed, const KernelRules &rules, Descriptors *out,
                      std::vector<std::string> *cuts, std::string *error);

}  // namespace vexocapture

#endif
