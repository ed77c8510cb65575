// Parser of a device's raw descriptors; see descriptors.h.

#include "descriptors.h"

namespace vexocapture {
namespace {

constexpr uint8_t kTypeDevice = 1, kTypeConfig = 2, kTypeInterface = 4, kTypeEndpoint = 5, kTypeAssociation = 11;
constexpr size_t kDeviceSize = 18, kConfigSize = 9, kInterfaceSize = 9, kEndpointSize = 7, kAssociationSize = 8;
constexpr size_t kMaxConfigurations = 8, kMaxInterfaces = 32, kMaxEndpoints = 30, kMaxAssociations = 16,
                 kMaxAltSettings = 128;
constexpr uint8_t kIsochronous = 1, kBulk = 2, kInterrupt = 3;

uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Index of the highest set bit, counted from 1; 0 for 0.
int HighestBit(unsigned value) {
    int bit = 0;
    for (; value != 0; value >>= 1) ++bit;
    return bit;
}

// The largest wMaxPacketSize the kernel lets an endpoint of this type keep
// at this speed.
uint16_t MaxPacketLimit(Speed speed, uint8_t type) {
    static constexpr uint16_t low[4] = {8, 0, 0, 8};
    static constexpr uint16_t full[4] = {64, 1023, 64, 64};
    static constexpr uint16_t high[4] = {64, 1024, 1024, 1024};
    static constexpr uint16_t super[4] = {512, 1024, 1024, 1024};
    switch (speed) {
        case Speed::Low:
            return low[type];
        case Speed::Full:
            return full[type];
        case Speed::Super:
        case Speed::SuperPlus:
            return super[type];
        default:
            return high[type];
    }
}

// The corrections the kernel makes to an endpoint descriptor when it parses
// it, in the kernel's order: an out-of-range polling interval, a bulk
// endpoint on a low-speed device, an oversize maximum packet.
void CorrectEndpoint(Speed speed, Endpoint *ep) {
    const uint8_t type = ep->attributes & 3;
    int lowest = 0, highest = 255, fallback = 0;
    if (type == kInterrupt) {
        lowest = 1;
        if (speed >= Speed::High) {
            highest = 16;
            fallback = HighestBit(ep->interval * 8u);
            if (fallback == 0) fallback = 7;
        } else {
            fallback = 10;
        }
    } else if (type == kIsochronous) {
        lowest = 1;
        highest = 16;
        fallback = speed == Speed::High ? 7 : 4;
    }
    if (ep->interval < lowest || ep->interval > highest) ep->interval = static_cast<uint8_t>(fallback);

    if (speed == Speed::Low && type == kBulk) {
        ep->attributes = kInterrupt;
        ep->interval = 1;
        if ((ep->maxPacket & 0x7ff) > 8) ep->maxPacket = 8;
    }

    const uint8_t finalType = ep->attributes & 3;
    uint16_t maxPacket = ep->maxPacket;
    uint16_t multBits = 0;
    if (speed == Speed::High && (finalType == kInterrupt || finalType == kIsochronous)) {
        multBits = maxPacket & 0x1800;
        maxPacket &= static_cast<uint16_t>(~multBits);
    }
    const uint16_t limit = MaxPacketLimit(speed, finalType);
    if (maxPacket > limit) ep->maxPacket = static_cast<uint16_t>(multBits | limit);
}

// The alternate setting that an interface descriptor `d` adds to the
// configuration, or null when the kernel keeps none for it (a duplicate
// setting, too many interfaces or settings).
AltSetting *AddInterface(const uint8_t *d, Configuration *config) {
    Interface *iface = nullptr;
    for (Interface &known : config->interfaces)
        if (known.number == d[2]) iface = &known;
    if (iface == nullptr) {
        if (config->interfaces.size() >= kMaxInterfaces) return nullptr;
        config->interfaces.push_back(Interface{d[2], {}});
        iface = &config->interfaces.back();
    }
    for (const AltSetting &alt : iface->alts)
        if (alt.alternate == d[3]) return nullptr;
    if (iface->alts.size() >= kMaxAltSettings) return nullptr;
    iface->alts.push_back(AltSetting{d[2], d[3], d[5], d[6], d[7], {}});
    return &iface->alts.back();
}

// Adds the endpoint descriptor `d` to the setting it follows, unless the
// kernel drops it: beyond the setting's count, endpoint 0, a duplicate.
void AddEndpoint(const uint8_t *d, Speed speed, size_t declared, AltSetting *current) {
    if (current == nullptr || current->endpoints.size() >= declared) return;
    Endpoint ep{d[2], d[3], Le16(d + 4), d[6]};
    if ((ep.address & 0x7f) == 0) return;
    for (const Endpoint &known : current->endpoints)
        if (known.address == ep.address) return;
    CorrectEndpoint(speed, &ep);
    current->endpoints.push_back(ep);
}

// Walks the descriptors of one configuration block after its header of
// `headerLength` bytes, keeping what the kernel keeps: a descriptor too
// short for its type is skipped, and one whose length is below 2 or runs
// past the end ends the walk, the descriptors before it kept.  What was
// passed over is added to `cuts`.
void ParseConfigBody(const uint8_t *p, size_t size, size_t headerLength, Speed speed, size_t index,
                     Configuration *config, std::vector<std::string> *cuts) {
    AltSetting *current = nullptr;  // the alternate setting that endpoints belong to
    size_t declaredEndpoints = 0;
    auto where = [&](size_t at) {
        return "configuration " + std::to_string(index + 1) + ", byte " + std::to_string(at + headerLength);
    };
    // Whether the descriptor at `at` is long enough for its type; one
    // that is not is skipped.
    auto fits = [&](size_t at, uint8_t length, size_t least, const char *what) {
        if (length >= least) return true;
        cuts->push_back(where(at) + ": " + what + " descriptor of " + std::to_string(length) + " bytes, skipped");
        return false;
    };
    // Fewer than 2 bytes left over are excess the kernel ignores.
    for (size_t at = 0; size - at >= 2;) {
        const uint8_t length = p[at], type = p[at + 1];
        if (length < 2 || length > size - at) {
            cuts->push_back(where(at) + ": invalid descriptor of length " + std::to_string(length) + " (" +
                            std::to_string(size - at) + " bytes left), the rest of the configuration skipped");
            return;
        }
        const uint8_t *d = p + at;
        const size_t start = at;
        at += length;
        if (type == kTypeInterface) {
            current = fits(start, length, kInterfaceSize, "interface") ? AddInterface(d, config) : nullptr;
            if (current != nullptr) declaredEndpoints = d[4] < kMaxEndpoints ? d[4] : kMaxEndpoints;
        } else if (type == kTypeEndpoint) {
            if (fits(start, length, kEndpointSize, "endpoint")) AddEndpoint(d, speed, declaredEndpoints, current);
        } else if (type == kTypeAssociation) {
            if (fits(start, length, kAssociationSize, "association") && config->associations.size() < kMaxAssociations)
                config->associations.push_back(Association{d[2], d[3], d[4], d[5], d[6]});
        }
    }
}

}  // namespace

bool ParseDescriptors(const uint8_t *data, size_t size, Speed speed, Descriptors *out, std::vector<std::string> *cuts,
                      std::string *error) {
    if (size < kDeviceSize)
        return *error = "cut short: " + std::to_string(size) + " bytes, the device descriptor alone has 18", false;
    if (data[1] != kTypeDevice) return *error = "does not begin with a device descriptor", false;
    Descriptors parsed;
    parsed.usbVersion = Le16(data + 2);
    parsed.cls = data[4];
    parsed.subClass = data[5];
    parsed.protocol = data[6];
    parsed.maxPacket0 = data[7];
    parsed.vendor = Le16(data + 8);
    parsed.product = Le16(data + 10);
    parsed.deviceVersion = Le16(data + 12);
    parsed.numConfigurations = data[17] < kMaxConfigurations ? data[17] : kMaxConfigurations;

    size_t at = kDeviceSize;
    for (size_t i = 0; i < parsed.numConfigurations; ++i) {
        const std::string which =
            "configuration " + std::to_string(i + 1) + " of " + std::to_string(parsed.numConfigurations);
        const std::string rest =
            i + 1 < parsed.numConfigurations ? ", it and the configurations after it left out" : ", left out";
        const size_t left = size - at;
        if (left < kConfigSize) {
            cuts->push_back(which + ": cut short (" + std::to_string(left) + " bytes left of its 9-byte header)" +
                            rest);
            break;
        }
        const uint8_t *c = data + at;
        if (c[1] != kTypeConfig || c[0] < kConfigSize) {
            cuts->push_back(which + ": not a configuration descriptor" + rest);
            break;
        }
        // The kernel reads at least the header, and a configuration shorter
        // than it claims as far as it goes.
        size_t total = Le16(c + 2);
        if (total < c[0]) total = c[0];
        if (total > left) {
            cuts->push_back(which + ": claims " + std::to_string(total) + " bytes, " + std::to_string(left) +
                            " are there; read as far as it goes");
            total = left;
        }
        Configuration config;
        config.value = c[5];
        config.attributes = c[7];
        config.maxPower = c[8];
        if (total > c[0]) ParseConfigBody(c + c[0], total - c[0], c[0], speed, i, &config, cuts);
        parsed.configurations.push_back(std::move(config));
        at += total;
    }
    *out = std::move(parsed);
    return true;
}

}  // namespace vexocapture
