// The verbose view of a device (info -v, list -v), in the manner of lsusb -v
// and with its descriptor field names, from what the listing holds: the
// device descriptor, every configuration with its attributes and power, its
// interface associations, and every interface setting with its endpoints.
// The listing has no descriptor lengths or string indexes, and gives an
// endpoint's interval as time.

#include <stdio.h>

#include <string>

#include "cli/views/views.h"

namespace vexocli {

// Prints one device as indented text, going down from a heading line to the device descriptor,
// then each configuration, its interface associations and settings, and their endpoints.
// PrintVerbose drives this and works out once which configuration is active; that answer is handed
// down as a flag, since it decides the marks and whether drivers are shown. No state is kept
// between calls, so the order of calls is the order of the output. Every line goes through
// Screen::Line, so a long one is cut to a terminal's width.
void VerboseField(const Screen &screen, const std::string &indent, const char *name, const std::string &value) {
    char padded[64];
    snprintf(padded, sizeof padded, "%-21s", name);
    screen.Line(indent + padded + value);
}

namespace {

void Field(const Screen &screen, const std::string &indent, const char *name, const std::string &value) {
    VerboseField(screen, indent, name, value);
}

// `digits` is a minimum, not a limit: Hex(5, 4) gives "0x0005", while a larger value takes the
// digits it needs. The cast makes a negative value print as its unsigned bits, at most eight
// digits for a 32-bit int, which the buffer holds.
std::string Hex(int value, int digits) {
    char text[16];
    snprintf(text, sizeof text, "0x%0*x", digits, static_cast<unsigned>(value));
    return text;
}

// The class code in decimal, then its name where there is one.
std::string ClassField(int cls, const ClassNames &classes) {
    const std::string name = Printable(classes.Name(cls));
    return std::to_string(cls) + (name.empty() ? "" : " " + name);
}

void PrintEndpoint(const Endpoint &e, const Screen &screen) {
    const std::string in = "        ";
    screen.Line("      Endpoint Descriptor:");
    const char *direction = e.direction == "I" ? " IN" : e.direction == "O" ? " OUT" : "";
    Field(screen, in, "bEndpointAddress", Hex(e.address, 2) + "  EP " + std::to_string(e.address & 0x0f) + direction);
    Field(screen, in, "bmAttributes", std::to_string(e.attributes));
    Field(screen, in, "  Transfer Type", Printable(e.type));
    Field(screen, in, "wMaxPacketSize", std::to_string(e.maxPacket) + " bytes");
    Field(screen, in, "Interval", Printable(e.interval));
}

void PrintSetting(const Setting &s, bool active, const ClassNames &classes, const Screen &screen) {
    const std::string in = "      ";
    // A setting flagged current in a configuration that is not active gets no mark.
    screen.Line(std::string("    Interface Descriptor:") + (active && s.current ? " (current setting)" : ""));
    Field(screen, in, "bInterfaceNumber", std::to_string(s.interface));
    Field(screen, in, "bAlternateSetting", std::to_string(s.alternate));
    Field(screen, in, "bNumEndpoints", std::to_string(s.endpointCount));
    Field(screen, in, "bInterfaceClass", ClassField(s.cls, classes));
    Field(screen, in, "bInterfaceSubClass", std::to_string(s.subClass));
    Field(screen, in, "bInterfaceProtocol", std::to_string(s.protocol));
    if (active) Field(screen, in, "Driver", s.driver.empty() ? "-" : Printable(s.driver));
    for (const Endpoint &e : s.endpoints) PrintEndpoint(e, screen);
}

void PrintConfiguration(const Configuration &c, bool active, const ClassNames &classes, const Screen &screen) {
    const std::string in = "    ";
    screen.Line(std::string("  Configuration Descriptor:") + (active ? " (active)" : ""));
    Field(screen, in, "bNumInterfaces", std::to_string(c.interfaceCount));
    Field(screen, in, "bConfigurationValue", std::to_string(c.number));
    Field(screen, in, "bmAttributes", Hex(c.attributes, 2));
    // Bit 0x40 chooses between the two power lines and 0x20 is tested separately: 0xa0 prints
    // "(Bus Powered)" and "Remote Wakeup", 0xc0 only "Self Powered".
    if (c.attributes & 0x40)
        screen.Line(in + "  Self Powered");
    else
        screen.Line(in + "  (Bus Powered)");
    if (c.attributes & 0x20) screen.Line(in + "  Remote Wakeup");
    Field(screen, in, "MaxPower", Printable(c.maxPower));
    for (const Association &a : c.associations) {
        screen.Line("    Interface Association:");
        Field(screen, "      ", "bFirstInterface", std::to_string(a.firstInterface));
        Field(screen, "      ", "bInterfaceCount", std::to_string(a.count));
        Field(screen, "      ", "bFunctionClass", ClassField(a.cls, classes));
        Field(screen, "      ", "bFunctionSubClass", std::to_string(a.subClass));
        Field(screen, "      ", "bFunctionProtocol", std::to_string(a.protocol));
    }
    // Each alternate setting prints as an interface descriptor of its own, so one bInterfaceNumber
    // can appear several times.
    for (const Interface &i : c.interfaces)
        for (const Setting &s : i.settings) PrintSetting(s, active, classes, screen);
}

void PrintDescriptor(const Device &d, const Block &b, const ClassNames &classes, const Screen &screen) {
    const USB_DEV_INFO &r = *d.info;
    const std::string in = "  ";
    screen.Line("Device Descriptor:");
    Field(screen, in, "bcdUSB", Printable(b.usbVersion));
    Field(screen, in, "bDeviceClass", ClassField(b.cls, classes));
    Field(screen, in, "bDeviceSubClass", std::to_string(b.subClass));
    Field(screen, in, "bDeviceProtocol", std::to_string(b.protocol));
    Field(screen, in, "bMaxPacketSize0", std::to_string(b.maxPacket0));
    // The id comes from the listing's block but the name beside it from the record, so it can
    // differ from the iManufacturer line below, which shows the block's own string.
    Field(screen, in, "idVendor", Hex(b.vendor, 4) + (r.szManufacturer[0] ? " " + Printable(r.szManufacturer) : ""));
    Field(screen, in, "idProduct", Hex(b.product, 4) + (r.szProduct[0] ? " " + Printable(r.szProduct) : ""));
    Field(screen, in, "bcdDevice", Printable(b.revision));
    Field(screen, in, "iManufacturer", Printable(b.manufacturer));
    Field(screen, in, "iProduct", Printable(b.productName));
    Field(screen, in, "iSerial", Printable(b.serial));
    Field(screen, in, "bNumConfigurations", std::to_string(b.configurationCount));
}

}  // namespace

void PrintVerbose(const Device &d, const ClassNames &classes, const Screen &screen) {
    // The record is read before the block is checked, so d.info must be set even for a device
    // without a block.
    const USB_DEV_INFO &r = *d.info;
    char head[64];
    snprintf(head, sizeof head, "Bus %03d Device %03d: ID %s:%s", r.bus, r.devNum, Hex4(r.vendorId).c_str(),
             Hex4(r.productId).c_str());
    const std::string what = DeviceWhat(d);
    screen.Line(head + (what.empty() ? "" : " " + Printable(what)));
    Field(screen, "  ", "Port path", Printable(PortPath(d)));
    Field(screen, "  ", "Speed", DeviceSpeed(d));
    if (!d.names.empty()) {
        std::string names;
        for (const std::string &n : d.names) names += (names.empty() ? "" : ",") + n;
        Field(screen, "  ", "Names", Printable(names) + " (" + KindName(r.type) + ")");
    }
    // Without a block, the heading and the short fields above are the whole view.
    if (d.block == nullptr) return;
    PrintDescriptor(d, *d.block, classes, screen);
    // The active configuration is recognised by its address, so the loop must take the elements by
    // reference: a copy would never match. A null pointer marks none.
    const Configuration *active = d.block->Active();
    for (const Configuration &c : d.block->configurations) PrintConfiguration(c, &c == active, classes, screen);
    if (!d.block->hasDescriptors) return;
    // Where the state keeps the device's raw descriptors, they say more.
    const std::string &speed = d.block->Speed();
    // Four or more characters, all digits, stand for 1000 Mbit/s and up without parsing: "5000"
    // and "10000" pass, "480" and "1.5" do not.
    const bool superSpeed = speed.size() >= 4 && speed.find_first_not_of("0123456789") == std::string::npos;
    PrintRawDescriptors(d.block->descriptors, superSpeed, classes, screen);
}

}  // namespace vexocli
