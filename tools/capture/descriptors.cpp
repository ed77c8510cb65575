// Parser of a device's raw descriptors; see descriptors.h.

#include "descriptors.h"

#include <algorithm>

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
void CorrectEndpoint(Speed speed, EndpointDescriptor *ep) {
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
AltSetting *AddInterface(const uint8_t *d, ConfigurationDescriptor *config) {
    InterfaceDescriptors *iface = nullptr;
    for (InterfaceDescriptors &known : config->interfaces)
        if (known.number == d[2]) iface = &known;
    if (iface == nullptr) {
        if (config->interfaces.size() >= kMaxInterfaces) return nullptr;
        config->interfaces.push_back(InterfaceDescriptors{d[2], {}});
        iface = &config->interfaces.back();
    }
    for (const AltSetting &alt : iface->alts)
        if (alt.alternate == d[3]) return nullptr;
    if (iface->alts.size() >= kMaxAltSettings) return nullptr;
    iface->alts.push_back(AltSetting{d[2], d[3], d[5], d[6], d[7], {}});
    return &iface->alts.back();
}

// Whether an endpoint at `address` of this type repeats one the kernel
// already keeps in the configuration: in any interface before it, or in
// the same setting (other settings of its own interface may reuse it).
// Of control endpoints the number alone counts.
bool IsDuplicate(const ConfigurationDescriptor &config, const AltSetting &current, uint8_t address,
                 uint8_t attributes) {
    for (const InterfaceDescriptors &iface : config.interfaces)
        for (const AltSetting &alt : iface.alts) {
            if (alt.number == current.number && alt.alternate != current.alternate) continue;
            for (const EndpointDescriptor &known : alt.endpoints) {
                if (known.address == address) return true;
                const bool control = (known.attributes & 3) == 0 || (attributes & 3) == 0;
                if (control && (known.address & 0x0f) == (address & 0x0f)) return true;
            }
        }
    return false;
}

// Adds the endpoint descriptor `d` to the setting it follows, unless the
// kernel drops it: beyond the setting's count, endpoint 0, an address with
// reserved bits (before 6.10; later ones clear the bits), a duplicate.
void AddEndpoint(const uint8_t *d, Speed speed, const KernelRules &rules, size_t declared,
                 ConfigurationDescriptor *config, AltSetting *current) {
    if (current == nullptr || current->endpoints.size() >= declared) return;
    EndpointDescriptor ep{d[2], d[3], Le16(d + 4), d[6]};
    if (rules.masksReservedAddressBits) {
        ep.address &= 0x8f;
        if ((ep.address & 0x0f) == 0) return;
    } else if ((ep.address & 0x7f) == 0 || (ep.address & 0x7f) >= 16) {
        return;
    }
    if (rules.dropsDuplicateAddresses && IsDuplicate(*config, *current, ep.address, ep.attributes)) return;
    CorrectEndpoint(speed, &ep);
    current->endpoints.push_back(ep);
}

// Walks the descriptors of one configuration block after its header of
// `headerLength` bytes as the kernel walks them: a descriptor too short for
// its type is skipped, and one whose length is below 2 or runs past the end
// ends the walk, the descriptors before it kept; fewer than 2 bytes left
// over are excess it ignores.  With `toNextConfiguration` a configuration
// descriptor ends the walk too (the next configuration begins there).
// Returns the bytes walked.  With a null `config` it only measures; else
// what was passed over is added to `cuts`.
class ConfigWalk {
public:
    ConfigWalk(Speed speed, const KernelRules &rules, size_t index, size_t headerLength)
        : speed_(speed), rules_(rules), index_(index), headerLength_(headerLength) {}

    size_t Walk(const uint8_t *p, size_t size, bool toNextConfiguration, ConfigurationDescriptor *config,
                std::vector<std::string> *cuts) {
        config_ = config;
        cuts_ = cuts;
        current_ = nullptr;
        size_t at = 0;
        for (; size - at >= 2;) {
            const uint8_t length = p[at], type = p[at + 1];
            if (length < 2 || length > size - at) {
                Cut(at, "invalid descriptor of length " + std::to_string(length) + " (" + std::to_string(size - at) +
                            " bytes left), the rest of the configuration skipped");
                return at;
            }
            if (toNextConfiguration && type == kTypeConfig) return at;
            if (config_ != nullptr) Take(p + at, at);
            at += length;
        }
        return at;
    }

private:
    void Cut(size_t at, const std::string &what) {
        if (cuts_ != nullptr)
            cuts_->push_back("configuration " + std::to_string(index_ + 1) + ", byte " +
                             std::to_string(at + headerLength_) + ": " + what);
    }

    // Whether the descriptor at `at` is long enough for its type; one that
    // is not is skipped.
    bool Fits(size_t at, uint8_t length, size_t least, const char *what) {
        if (length >= least) return true;
        Cut(at, std::string(what) + " descriptor of " + std::to_string(length) + " bytes, skipped");
        return false;
    }

    void Take(const uint8_t *d, size_t at) {
        const uint8_t length = d[0], type = d[1];
        if (type == kTypeInterface) {
            current_ = Fits(at, length, kInterfaceSize, "interface") ? AddInterface(d, config_) : nullptr;
            if (current_ != nullptr) declared_ = d[4] < kMaxEndpoints ? d[4] : kMaxEndpoints;
        } else if (type == kTypeEndpoint) {
            if (Fits(at, length, kEndpointSize, "endpoint"))
                AddEndpoint(d, speed_, rules_, declared_, config_, current_);
        } else if (type == kTypeAssociation) {
            if (Fits(at, length, kAssociationSize, "association") && config_->associations.size() < kMaxAssociations)
                config_->associations.push_back(AssociationDescriptor{d[2], d[3], d[4], d[5], d[6]});
        }
    }

    const Speed speed_;
    const KernelRules rules_;
    const size_t index_, headerLength_;
    ConfigurationDescriptor *config_ = nullptr;
    std::vector<std::string> *cuts_ = nullptr;
    AltSetting *current_ = nullptr;  // the alternate setting that endpoints belong to
    size_t declared_ = 0;            // its bNumEndpoints, capped
};

// Whether a configuration descriptor header starts at `at` (or the bytes
// end there).
bool ConfigurationOrEnd(const uint8_t *data, size_t size, size_t at) {
    return at == size || (size - at >= kConfigSize && data[at] >= kConfigSize && data[at + 1] == kTypeConfig);
}

}  // namespace

KernelRules KernelRules::ForVersion(int major, int minor) {
    const auto atLeast = [&](int wantMajor, int wantMinor) {
        return major > wantMajor || (major == wantMajor && minor >= wantMinor);
    };
    KernelRules rules;
    rules.masksReservedAddressBits = atLeast(6, 10);
    rules.dropsDuplicateAddresses = atLeast(5, 4);
    return rules;
}

namespace {

// Parses the configuration at `c` (its header checked), of `left` bytes up
// to the end of the file; returns the bytes it takes in the file.
size_t ParseConfiguration(const uint8_t *c, size_t left, bool last, size_t index, const std::string &which, Speed speed,
                          const KernelRules &rules, ConfigurationDescriptor *config, std::vector<std::string> *cuts) {
    // The kernel reads at least the header, and a configuration shorter
    // than it claims as far as it goes.
    const size_t claimed = std::max<size_t>(Le16(c + 2), c[0]);
    const size_t range = std::min(claimed, left);
    if (claimed > left)
        cuts->push_back(which + ": claims " + std::to_string(claimed) + " bytes, " + std::to_string(left) +
                        " are there; read as far as it goes");
    config->value = c[5];
    config->attributes = c[7];
    config->maxPower = c[8];
    // A header longer than the bytes there has no body after it.
    const size_t header = std::min<size_t>(c[0], range);
    ConfigWalk walk(speed, rules, index, header);
    const uint8_t *body = c + header;
    const size_t bodySize = range - header;
    // A configuration before another one ends where the kernel's parse of
    // it ended, unless it parses whole up to a configuration descriptor: a
    // configuration descriptor in it is then the next configuration's.
    bool toNext = false;
    if (!last) {
        const size_t whole = walk.Walk(body, bodySize, false, nullptr, nullptr);
        toNext = !(whole == bodySize && claimed <= left && ConfigurationOrEnd(c, left, range));
    }
    const size_t walked = walk.Walk(body, bodySize, toNext, config, cuts);
    if (toNext && walked + 2 <= bodySize && body[walked + 1] == kTypeConfig)
        cuts->push_back(which + ": claims " + std::to_string(claimed) + " bytes, the next configuration begins after " +
                        std::to_string(header + walked) + "; read up to there");
    return header + walked;
}

}  // namespace

bool ParseDescriptors(const uint8_t *data, size_t size, Speed speed, const KernelRules &rules, Descriptors *out,
                      std::vector<std::string> *cuts, std::string *error) {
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
        const bool last = i + 1 == parsed.numConfigurations;
        const std::string rest = last ? ", left out" : ", it and the configurations after it left out";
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
        ConfigurationDescriptor config;
        at += ParseConfiguration(c, left, last, i, which, speed, rules, &config, cuts);
        parsed.configurations.push_back(std::move(config));
    }
    *out = std::move(parsed);
    return true;
}

}  // namespace vexocapture
