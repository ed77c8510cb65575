// The raw descriptors of a device, as its sysfs `descriptors` file holds
// them (the device descriptor, then each configuration with everything in
// it, in wire order, little-endian), decoded in the manner of lsusb -v.
// Every descriptor starts with its length (bLength) and type
// (bDescriptorType); the walk goes by the lengths alone, so a descriptor of
// a type it does not know is shown as bytes and passed over.

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "cli/views/views.h"

namespace vexocli {

namespace {

// Standard types, and those of the class and SuperSpeed descriptors shown
// field by field.
enum DescriptorType : uint8_t {
    // The values are compared with byte 1 of a descriptor as it stands. A type added here also
    // needs its length in LeastLength() and its own case in PrintOne(), whose default goes to
    // PrintHid().
    kDevice = 1,
    kConfiguration = 2,
    kInterface = 4,
    kEndpoint = 5,
    kAssociation = 11,
    kHid = 0x21,
    kSuperSpeedCompanion = 0x30,
};

// One descriptor: its bytes (bLength of them) and where it is shown.
struct Descriptor {
    // Points into the string given to PrintRawDescriptors() and owns nothing, so a Descriptor must
    // not outlive that string.
    const uint8_t *b;
    // Equal to b[0]; the walk has checked that it is at least 2 and no more than the bytes left.
    size_t length;
    std::string indent;  // of its heading; its fields two further in
};

std::string Number(unsigned value) { return std::to_string(value); }

// `digits` is a least width, padded with zeros: 0x781 with 4 gives "0x0781". A wider value is not
// cut.
std::string Hex(unsigned value, int digits) {
    char text[16];
    snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

// Put together byte by byte, so neither alignment nor the host's byte order matters: 81 07 gives
// 0x0781. The caller makes sure that two bytes are there.
unsigned Word(const uint8_t *b) { return b[0] | static_cast<unsigned>(b[1]) << 8; }

// A binary-coded decimal version ("2.00" of 0x0200).
std::string Bcd(unsigned value) {
    char text[16];
    // Each decimal digit fills four bits, so printing in hexadecimal gives the decimal digits
    // back: 0x0210 becomes "2.10", 0x1100 "11.00".
    snprintf(text, sizeof text, "%x.%02x", value >> 8, value & 0xffu);
    return text;
}

std::string Bytes(const uint8_t *b, size_t n) {
    std::string text;
    char hex[4];
    for (size_t k = 0; k < n; ++k) {
        snprintf(hex, sizeof hex, "%02x", b[k]);
        text += (k ? " " : "") + std::string(hex);
    }
    return text;
}

// The number is decimal without padding, and stands alone when the class has no name.
std::string Class(unsigned cls, const ClassNames &classes) {
    const std::string name = Printable(classes.Name(static_cast<int>(cls)));
    return Number(cls) + (name.empty() ? "" : " " + name);
}

void Head(const Descriptor &d, const char *title, const Screen &screen) {
    screen.Line(d.indent + title + ":");
    VerboseField(screen, d.indent + "  ", "bLength", Number(static_cast<unsigned>(d.length)));
    VerboseField(screen, d.indent + "  ", "bDescriptorType", Number(d.b[1]));
}

// Reads up to b[17], which LeastLength() has vouched for. The i... fields are indexes of string
// descriptors, shown as numbers because these bytes do not hold the text.
void PrintDevice(const Descriptor &d, const ClassNames &classes, const Screen &screen) {
    const std::string in = d.indent + "  ";
    const uint8_t *b = d.b;
    Head(d, "Device Descriptor", screen);
    VerboseField(screen, in, "bcdUSB", Bcd(Word(b + 2)));
    VerboseField(screen, in, "bDeviceClass", Class(b[4], classes));
    VerboseField(screen, in, "bDeviceSubClass", Number(b[5]));
    VerboseField(screen, in, "bDeviceProtocol", Number(b[6]));
    VerboseField(screen, in, "bMaxPacketSize0", Number(b[7]));
    VerboseField(screen, in, "idVendor", Hex(Word(b + 8), 4));
    VerboseField(screen, in, "idProduct", Hex(Word(b + 10), 4));
    VerboseField(screen, in, "bcdDevice", Bcd(Word(b + 12)));
    VerboseField(screen, in, "iManufacturer", Number(b[14]));
    VerboseField(screen, in, "iProduct", Number(b[15]));
    VerboseField(screen, in, "iSerial", Number(b[16]));
    VerboseField(screen, in, "bNumConfigurations", Number(b[17]));
}

void PrintConfiguration(const Descriptor &d, bool superSpeed, const Screen &screen) {
    const std::string in = d.indent + "  ";
    const uint8_t *b = d.b;
    Head(d, "Configuration Descriptor", screen);
    VerboseField(screen, in, "wTotalLength", Hex(Word(b + 2), 4));
    VerboseField(screen, in, "bNumInterfaces", Number(b[4]));
    VerboseField(screen, in, "bConfigurationValue", Number(b[5]));
    VerboseField(screen, in, "iConfiguration", Number(b[6]));
    VerboseField(screen, in, "bmAttributes", Hex(b[7], 2));
    // Bit 6 chooses between the two power lines and bit 5 adds the wakeup line: 0xa0 shows "(Bus
    // Powered)" and "Remote Wakeup".
    screen.Line(in + ((b[7] & 0x40) ? "  Self Powered" : "  (Bus Powered)"));
    if (b[7] & 0x20) screen.Line(in + "  Remote Wakeup");
    // The byte counts units of 2 mA, or of 8 mA at SuperSpeed, so 50 is 100mA or 400mA. The
    // descriptor does not tell which holds; the caller must.
    VerboseField(screen, in, "MaxPower", Number(b[8] * (superSpeed ? 8u : 2u)) + "mA");
}

void PrintAssociation(const Descriptor &d, const ClassNames &classes, const Screen &screen) {
    const std::string in = d.indent + "  ";
    Head(d, "Interface Association", screen);
    VerboseField(screen, in, "bFirstInterface", Number(d.b[2]));
    VerboseField(screen, in, "bInterfaceCount", Number(d.b[3]));
    VerboseField(screen, in, "bFunctionClass", Class(d.b[4], classes));
    VerboseField(screen, in, "bFunctionSubClass", Number(d.b[5]));
    VerboseField(screen, in, "bFunctionProtocol", Number(d.b[6]));
    VerboseField(screen, in, "iFunction", Number(d.b[7]));
}

// Each alternate setting has a descriptor of its own, so the same bInterfaceNumber can be shown
// several times.
void PrintInterface(const Descriptor &d, const ClassNames &classes, const Screen &screen) {
    const std::string in = d.indent + "  ";
    Head(d, "Interface Descriptor", screen);
    VerboseField(screen, in, "bInterfaceNumber", Number(d.b[2]));
    VerboseField(screen, in, "bAlternateSetting", Number(d.b[3]));
    VerboseField(screen, in, "bNumEndpoints", Number(d.b[4]));
    VerboseField(screen, in, "bInterfaceClass", Class(d.b[5], classes));
    VerboseField(screen, in, "bInterfaceSubClass", Number(d.b[6]));
    VerboseField(screen, in, "bInterfaceProtocol", Number(d.b[7]));
    VerboseField(screen, in, "iInterface", Number(d.b[8]));
}

void PrintEndpoint(const Descriptor &d, const Screen &screen) {
    // Each table has four entries and is indexed by two masked bits, so no attribute byte can
    // reach past its end.
    static const char *const kTransfer[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
    static const char *const kSynch[] = {"None", "Asynchronous", "Adaptive", "Synchronous"};
    static const char *const kUsage[] = {"Data", "Feedback", "Implicit feedback Data", "(reserved)"};
    const std::string in = d.indent + "  ";
    const uint8_t *b = d.b;
    Head(d, "Endpoint Descriptor", screen);
    // Bit 7 is the direction and the low four bits the number: 0x81 is "EP 1 IN", 0x02 "EP 2 OUT".
    VerboseField(screen, in, "bEndpointAddress",
                 Hex(b[2], 2) + "  EP " + Number(b[2] & 0x0fu) + ((b[2] & 0x80) ? " IN" : " OUT"));
    VerboseField(screen, in, "bmAttributes", Number(b[3]));
    VerboseField(screen, in, "  Transfer Type", kTransfer[b[3] & 3]);
    // The synch and usage bits are decoded for isochronous endpoints only. 0x05 gives Isochronous,
    // Asynchronous, Data.
    if ((b[3] & 3) == 1) {
        VerboseField(screen, in, "  Synch Type", kSynch[(b[3] >> 2) & 3]);
        VerboseField(screen, in, "  Usage Type", kUsage[(b[3] >> 4) & 3]);
    }
    // Bits 0 to 10 are the packet size and bits 11 and 12 the extra transactions per microframe:
    // 0x1400 shows "3x 1024 bytes", 0x0200 "1x 512 bytes".
    const unsigned packet = Word(b + 4);
    VerboseField(screen, in, "wMaxPacketSize",
                 Hex(packet, 4) + "  " + Number(((packet >> 11) & 3) + 1) + "x " + Number(packet & 0x7ffu) + " bytes");
    VerboseField(screen, in, "bInterval", Number(b[6]));
}

void PrintCompanion(const Descriptor &d, const Screen &screen) {
    const std::string in = d.indent + "  ";
    Head(d, "SuperSpeed Endpoint Companion", screen);
    // Shown as stored: the field counts the packets of a burst beyond the first, so 0 is a burst
    // of one.
    VerboseField(screen, in, "bMaxBurst", Number(d.b[2]));
    VerboseField(screen, in, "bmAttributes", Hex(d.b[3], 2));
    VerboseField(screen, in, "wBytesPerInterval", Hex(Word(d.b + 4), 4));
}

// A HID descriptor: its version and country, then the type and length of
// each class descriptor it announces (the report descriptor, 34).
void PrintHid(const Descriptor &d, const Screen &screen) {
    const std::string in = d.indent + "  ";
    Head(d, "HID Device Descriptor", screen);
    VerboseField(screen, in, "bcdHID", Bcd(Word(d.b + 2)));
    VerboseField(screen, in, "bCountryCode", Number(d.b[4]));
    VerboseField(screen, in, "bNumDescriptors", Number(d.b[5]));
    // Bounded by the descriptor's length, not by bNumDescriptors, so a count that is too high
    // reads nothing outside. A length of 9 gives one entry, 6 none; one or two bytes left over are
    // not shown.
    for (size_t at = 6; at + 3 <= d.length; at += 3) {
        VerboseField(screen, in, "bDescriptorType", Number(d.b[at]) + (d.b[at] == 0x22 ? " Report" : ""));
        VerboseField(screen, in, "wDescriptorLength", Number(Word(d.b + at + 1)));
    }
}

// The least length of each type shown field by field; a shorter one is
// shown as bytes.
size_t LeastLength(uint8_t type) {
    // Each length is one more than the highest byte its printer reads without a check of its own,
    // such as b[17] for a device. A printer that reads further needs its length raised here.
    switch (type) {
        case kDevice:
            return 18;
        case kConfiguration:
        case kInterface:
            return 9;
        case kEndpoint:
            return 7;
        case kAssociation:
            return 8;
        case kHid:
        case kSuperSpeedCompanion:
            return 6;
        default:
            // No bLength reaches this, so an unknown type always takes the branch in PrintOne()
            // that shows bytes.
            return SIZE_MAX;
    }
}

void PrintOne(const Descriptor &d, bool superSpeed, const ClassNames &classes, const Screen &screen) {
    const uint8_t type = d.b[1];
    // This check must come before the switch, as most printers index fixed offsets without looking
    // at the length. A descriptor longer than needed passes, and its extra bytes are left out,
    // except for the entries of a HID descriptor.
    if (d.length < LeastLength(type)) {
        screen.Line(d.indent + "Descriptor type " + Hex(type, 2) + ", length " +
                    Number(static_cast<unsigned>(d.length)) + ": " + Bytes(d.b, d.length));
        return;
    }
    switch (type) {
        case kDevice:
            return PrintDevice(d, classes, screen);
        case kConfiguration:
            return PrintConfiguration(d, superSpeed, screen);
        case kAssociation:
            return PrintAssociation(d, classes, screen);
        case kInterface:
            return PrintInterface(d, classes, screen);
        case kEndpoint:
            return PrintEndpoint(d, screen);
        case kSuperSpeedCompanion:
            return PrintCompanion(d, screen);
        // Only kHid arrives here, since unknown types have returned above.
        default:
            return PrintHid(d, screen);
    }
}

// Where a descriptor of `type` is shown: configurations at the top, what a
// configuration holds one step in, what an interface holds two, an
// endpoint's companion three.
std::string IndentOf(uint8_t type, bool inInterface) {
    if (type == kDevice || type == kConfiguration) return "  ";
    // Before the first interface of a configuration, even an endpoint or an unknown type belongs
    // to the configuration and gets its indent.
    if (type == kInterface || type == kAssociation || !inInterface) return "    ";
    return type == kSuperSpeedCompanion ? "        " : "      ";
}

}  // namespace

// An empty `raw` prints the heading alone.
void PrintRawDescriptors(const std::string &raw, bool superSpeed, const ClassNames &classes, const Screen &screen) {
    screen.Line("Descriptors (sysfs):");
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(raw.data());
    bool inInterface = false;
    for (size_t at = 0; at < raw.size();) {
        const size_t left = raw.size() - at;
        // A single byte left counts as length 0, which sends it to the damaged branch before its
        // missing type byte could be read.
        const size_t length = left >= 2 ? bytes[at] : 0;
        // A length of 0 would keep the walk in place for ever, and one past the end would read
        // outside the string. Without a good length the next start is unknown, so the walk ends
        // here, showing at most 64 bytes.
        if (length < 2 || length > left) {
            screen.Line("  Damaged descriptor at byte " + Number(static_cast<unsigned>(at)) + " (bLength " +
                        Number(static_cast<unsigned>(bytes[at])) + ", " + Number(static_cast<unsigned>(left)) +
                        " bytes left): " + Bytes(bytes + at, left > 64 ? 64 : left) + (left > 64 ? " ..." : ""));
            return;
        }
        const uint8_t type = bytes[at + 1];
        // Cleared before IndentOf() is asked, so that what follows a second configuration is not
        // indented as part of the last interface of the first.
        if (type == kConfiguration || type == kDevice) inInterface = false;
        PrintOne({bytes + at, length, IndentOf(type, inInterface)}, superSpeed, classes, screen);
        // Stays set over endpoints, class descriptors and further interfaces until the next
        // configuration or device descriptor.
        if (type == kInterface) inInterface = true;
        at += length;
    }
}

}  // namespace vexocli
