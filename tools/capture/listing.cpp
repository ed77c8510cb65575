// The kernel's listing text for one device; see listing.h.

#include "listing.h"

#include <stdarg.h>
#include <stdio.h>

namespace vexocapture {
namespace {

// The kernel builds each device's text in two pages and stops adding lines
// once the text passes this size, then marks it "(truncated)".
constexpr size_t kDeviceTextLimit = 2 * 4096 - 256;

// Gathers one device's text under the kernel's size rule. Line() tests the size before it appends
// and never cuts a line, so the text may pass the limit by the length of the last line let in.
// Always() and Raw() skip the test, for pieces that must come out together once their group has
// begun and for the closing mark.
class Text {
public:
    // Appends a formatted line unless the text is already past its limit.
    void Line(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        // The test is strict: at exactly 7936 bytes (2 * 4096 - 256) one more line still goes in,
        // and at 7937 the line is dropped whole.
        if (text_.size() > kDeviceTextLimit) return;
        va_list args;
        va_start(args, format);
        Append(format, args);
        va_end(args);
    }
    // Appends whatever the limit.
    void Always(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        Append(format, args);
        va_end(args);
    }
    // The same test as in Line(), so a caller that skips a whole group on Full() agrees with the
    // lines dropped one by one.
    bool Full() const { return text_.size() > kDeviceTextLimit; }
    // Appends raw bytes (string values), bounded to `most` bytes.
    void Raw(const std::string &bytes, size_t most) { text_.append(bytes, 0, most); }
    // Moves the text out, so this must be the last call on the object.
    std::string Take() { return std::move(text_); }

private:
    void Append(const char *format, va_list args) {
        va_list again;
        // The first vsnprintf uses up `args`; a second pass over the same arguments needs this
        // copy, which each way out must end with va_end.
        va_copy(again, args);
        char small[256];
        int length = vsnprintf(small, sizeof small, format, args);
        // A negative length is a formatting error; nothing is appended then.
        if (length < 0) {
            va_end(again);
            return;
        }
        // vsnprintf returns the length the whole text needs without its NUL: 255 fits in the 256
        // bytes, while 256 means `small` holds a cut text and the line is formatted again.
        if (static_cast<size_t>(length) < sizeof small) {
            text_.append(small, static_cast<size_t>(length));
        } else {
            // One byte more than the text, because vsnprintf writes a closing NUL; pop_back then
            // removes it so that it does not end up in the listing.
            std::string big(static_cast<size_t>(length) + 1, '\0');
            vsnprintf(big.data(), big.size(), format, again);
            big.pop_back();
            text_ += big;
        }
        va_end(again);
    }
    std::string text_;
};

// Each label is at most five characters long, so that it fits the %-5s column of the A:, I: and D:
// lines. A longer one would shift the rest of the line.
const char *ClassName(int cls) {
    switch (cls) {
        case 0x00:
            return ">ifc";
        case 0x01:
            return "audio";
        case 0x02:
            return "comm.";
        case 0x03:
            return "HID";
        case 0x05:
            return "PID";
        case 0x06:
            return "still";
        case 0x07:
            return "print";
        case 0x08:
            return "stor.";
        case 0x09:
            return "hub";
        case 0x0a:
            return "data";
        case 0x0b:
            return "scard";
        case 0x0d:
            return "c-sec";
        case 0x0e:
            return "video";
        case 0x0f:
            return "perhc";
        case 0x10:
            return "av";
        case 0x11:
            return "blbrd";
        case 0x12:
            return "bridg";
        case 0xe0:
            return "wlcon";
        case 0xef:
            return "misc";
        case 0xfe:
            return "app.";
        case 0xff:
            return "vend.";
        default:
            return "unk.";
    }
}

// The speed as the T: line shows it.
const char *SpeedLabel(const std::string &text) {
    // This returns a pointer into the caller's string, so the label is valid only while that
    // string lives unchanged. RenderDevice passes facts.speed, which outlives the formatting.
    if (text == "1.5" || text == "12" || text == "480" || text == "5000" || text == "10000") return text.c_str();
    if (text == "20000") return "10000";
    return "??";
}

// The endpoint's polling interval in microseconds, as the kernel decodes it.
unsigned IntervalMicroseconds(const EndpointDescriptor &ep, Speed speed) {
    const bool out = (ep.address & 0x80) == 0;
    unsigned interval = 0;
    // The low two bits of the attributes are the transfer type: 0 control, 1 isochronous, 2 bulk,
    // 3 interrupt. Control and bulk endpoints that match no condition below keep an interval of 0.
    switch (ep.attributes & 3) {
        case 0:  // control: microframes per NAK
            if (speed == Speed::High) interval = ep.interval;
            break;
        case 1:
            // The field is an exponent here: 4 gives 1 << 3 = 8 units. The test for 0 keeps the
            // shift count from going negative.
            interval = ep.interval >= 1 ? 1u << (ep.interval - 1) : 0;
            break;
        case 2:  // bulk: microframes per NAK of a high-speed OUT endpoint
            if (speed == Speed::High && out) interval = ep.interval;
            break;
        case 3:
            // Interrupt endpoints use the exponent form from high speed up, but a plain count of
            // frames below it: a field of 10 at full speed is 10 ms, at high speed 512 * 125 us =
            // 64 ms.
            if (speed >= Speed::High)
                interval = ep.interval >= 1 ? 1u << (ep.interval - 1) : 0;
            else
                interval = ep.interval;
            break;
    }
    // A unit is a 125 us microframe from high speed up, a 1 ms frame below. The comparison relies
    // on the Speed values being declared from slow to fast.
    return interval * (speed >= Speed::High ? 125 : 1000);
}

void RenderEndpoint(Text *text, const EndpointDescriptor &ep, Speed speed) {
    static constexpr const char *kTypes[4] = {"Ctrl", "Isoc", "Bulk", "Int."};
    const uint8_t type = ep.attributes & 3;
    // A control endpoint works both ways, so it prints B whatever its address bit says.
    char direction = type == 0 ? 'B' : (ep.address & 0x80) ? 'I' : 'O';
    // At high speed, bits 11 and 12 count the extra transactions per microframe. For 0x1400 they
    // hold 2, so mult is 3 and the line shows 1024 * 3 = 3072. At other speeds the size is printed
    // without a multiplier.
    const unsigned mult = speed == Speed::High ? 1 + ((ep.maxPacket >> 11) & 3) : 1;
    unsigned interval = IntervalMicroseconds(ep, speed);
    char unit = 'u';
    // Whole milliseconds are printed as ms, the rest as us: 8000 becomes 8ms, 125 stays 125us, and
    // 0 comes out as 0ms.
    if (interval % 1000 == 0) {
        unit = 'm';
        interval /= 1000;
    }
    text->Line("E:  Ad=%02x(%c) Atr=%02x(%-4s) MxPS=%4u Ivl=%u%cs\n", ep.address, direction, ep.attributes,
               kTypes[type], (ep.maxPacket & 0x7ffu) * mult, interval, unit);
}

// The pointer leads into `facts` and is valid as long as that is unchanged; null when no interface
// of that number is recorded.
const DeviceFacts::ActiveInterface *FindActive(const DeviceFacts &facts, int number) {
    for (const DeviceFacts::ActiveInterface &active : facts.interfaces)
        if (active.number == number) return &active;
    return nullptr;
}

// `active` for the device's active configuration.
void RenderConfiguration(Text *text, const DeviceFacts &facts, const ConfigurationDescriptor &config, bool active,
                         Speed speed) {
    if (text->Full()) return;
    // The descriptor counts power in steps of 2 mA, or of 8 mA from SuperSpeed up: 250 prints as
    // 500mA at high speed, 112 as 896mA at SuperSpeed.
    text->Line("C:%c #Ifs=%2zu Cfg#=%2d Atr=%02x MxPwr=%3dmA\n", active ? '*' : ' ', config.interfaces.size(),
               config.value, config.attributes, config.maxPower * (speed >= Speed::Super ? 8 : 2));
    for (const AssociationDescriptor &iad : config.associations)
        text->Line("A:  FirstIf#=%2d IfCount=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x\n", iad.firstInterface,
                   iad.interfaceCount, iad.cls, ClassName(iad.cls), iad.subClass, iad.protocol);
    for (const InterfaceDescriptors &iface : config.interfaces) {
        // Interface numbers repeat between configurations, so the facts are looked up for the
        // active one alone. Elsewhere `bound` is null, which leaves the driver empty and no
        // setting starred.
        const DeviceFacts::ActiveInterface *bound = active ? FindActive(facts, iface.number) : nullptr;
        for (const AltSetting &alt : iface.alts) {
            const bool current = bound != nullptr && bound->currentAlt == alt.alternate;
            text->Line("I:%c If#=%2d Alt=%2d #EPs=%2zu Cls=%02x(%-5s) Sub=%02x Prot=%02x Driver=%s\n",
                       current ? '*' : ' ', alt.number, alt.alternate, alt.endpoints.size(), alt.cls,
                       ClassName(alt.cls), alt.subClass, alt.protocol, bound != nullptr ? bound->driver.c_str() : "");
            for (const EndpointDescriptor &ep : alt.endpoints) RenderEndpoint(text, ep, speed);
        }
    }
}

}  // namespace

// The match is exact, so the text must come without its line feed: "480\n" would be read as Full.
// "12" needs no case, as it falls through to Full.
Speed SpeedFromText(const std::string &text) {
    if (text == "1.5") return Speed::Low;
    if (text == "480") return Speed::High;
    if (text == "5000") return Speed::Super;
    if (text == "10000" || text == "20000") return Speed::SuperPlus;
    return Speed::Full;
}

std::string RenderDevice(const DeviceFacts &facts, const Descriptors &d, bool *truncated) {
    const Speed speed = SpeedFromText(facts.speed);
    Text text;
    text.Always("\nT:  Bus=%2.2d Lev=%2.2d Prnt=%2.2d Port=%2.2d Cnt=%2.2d Dev#=%3d Spd=%-4s MxCh=%2d\n", facts.bus,
                facts.level, facts.parentDevnum, facts.port, facts.count, facts.devnum, SpeedLabel(facts.speed),
                facts.maxChildren);
    if (facts.level == 0) {
        // Sets the total of an idle bus: a 480 root hub prints 0/800 us, a 12 one 0/900 us.
        const int most = speed == Speed::High || speed >= Speed::Super ? 800 : 900;
        text.Always("B:  Alloc=%3d/%3d us (%2d%%), #Int=%3d, #Iso=%3d\n", 0, most, 0, 0, 0);
    }
    if (!text.Full()) {
        // Versions are binary-coded decimal, hence the hex formats: 0x0210 prints as " 2.10".
        text.Line("D:  Ver=%2x.%02x Cls=%02x(%-5s) Sub=%02x Prot=%02x MxPS=%2d #Cfgs=%3d\n", d.usbVersion >> 8,
                  d.usbVersion & 0xff, d.cls, ClassName(d.cls), d.subClass, d.protocol, d.maxPacket0,
                  d.numConfigurations);
        text.Always("P:  Vendor=%04x ProdID=%04x Rev=%2x.%02x\n", d.vendor, d.product, d.deviceVersion >> 8,
                    d.deviceVersion & 0xff);
    }
    if (!text.Full()) {
        const std::pair<const char *, const std::optional<std::string> *> strings[] = {
            {"Manufacturer", &facts.manufacturer}, {"Product", &facts.product}, {"SerialNumber", &facts.serial}};
        for (const auto &[key, value] : strings) {
            // An absent string gets no line, while one that is present but empty still prints its
            // key.
            if (!value->has_value()) continue;
            text.Always("S:  %s=", key);
            // The bytes are appended as they are, so a percent sign in a device's string is never
            // read as a format. The bound of 100 counts bytes, not characters.
            text.Raw(**value, 100);
            text.Always("\n");
        }
    }
    // The kernel makes the first configuration with the active value the
    // active one; another with the same value is listed as inactive.
    const ConfigurationDescriptor *active = nullptr;
    for (const ConfigurationDescriptor &config : d.configurations)
        if (active == nullptr && config.value == facts.activeConfiguration) active = &config;
    // Compares addresses, not values, so that of two configurations with the same value just one
    // is starred. Both loops must therefore go by reference.
    for (const ConfigurationDescriptor &config : d.configurations)
        RenderConfiguration(&text, facts, config, &config == active, speed);
    // Read before the mark is added. A text that passes the limit with its very last line counts
    // as truncated too.
    if (truncated != nullptr) *truncated = text.Full();
    if (text.Full()) text.Always("(truncated)\n");
    return text.Take();
}

}  // namespace vexocapture
