// The raw descriptor parser of the capture (damaged bytes included) and the
// listing text written from what it keeps; the first byte picks the
// device's speed and active configuration, the input's size the kernel
// version's rules.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "capture/descriptors.h"
#include "capture/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const char *const kSpeeds[] = {"1.5", "12", "480", "5000", "10000", "20000", "unknown", ""};
    vexocapture::DeviceFacts facts;
    facts.speed = kSpeeds[data[0] & 7];
    facts.level = (data[0] >> 3) & 1;
    facts.activeConfiguration = data[0] >> 4;
    vexocapture::KernelRules rules;
    rules.masksReservedAddressBits = (size & 1) != 0;
    rules.dropsDuplicateAddresses = (size & 2) != 0;
    vexocapture::Descriptors descriptors;
    std::vector<std::string> cuts;
    std::string error;
    if (!vexocapture::ParseDescriptors(data + 1, size - 1, vexocapture::SpeedFromText(facts.speed), rules, &descriptors,
                                       &cuts, &error))
        return 0;
    // Each cut says where in the bytes it was made.
    for (const std::string &cut : cuts)
        if (cut.rfind("configuration ", 0) != 0) __builtin_trap();
    for (const vexocapture::ConfigurationDescriptor &config : descriptors.configurations)
        for (const vexocapture::InterfaceDescriptors &iface : config.interfaces)
            facts.interfaces.push_back({iface.number, data[0] & 1, "driver"});
    std::string text = vexocapture::RenderDevice(facts, descriptors);
    if (text.empty() || text[0] != '\n') __builtin_trap();
    return 0;
}
