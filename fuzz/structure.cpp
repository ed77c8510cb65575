// The tool's reader of the listing's own structure on any listing: every
// parent it finds is one level up on the same bus with the number Prnt=
// names, and a port path extends its parent's.
#include <new>

#include "cli/device/structure.h"
#include "fuzz_common.h"

FUZZ_INIT()

namespace {

void CheckParents(const vexocli::Structure &structure) {
    const std::vector<vexocli::Block> &blocks = structure.blocks;
    for (const vexocli::Block &b : blocks) {
        if (b.parent < 0) continue;
        if (static_cast<size_t>(b.parent) >= blocks.size()) __builtin_trap();
        const vexocli::Block &up = blocks[static_cast<size_t>(b.parent)];
        if (&up == &b || up.bus != b.bus || up.devNum != b.parentNumber || up.level != b.level - 1) __builtin_trap();
        if (!b.portPath.empty() && up.level > 0 && b.portPath.rfind(up.portPath + ".", 0) != 0) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Write("/proc/bus/usb/devices", data, size);
    try {
        CheckParents(vexocli::ReadStructure());
    } catch (const std::bad_alloc &) {
        // The tool says it ran out of memory; the fuzzer's limit is not a fault.
    }
    return 0;
}
