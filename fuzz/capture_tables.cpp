// The capture's reading of the device tables: the input is /tmp/usbtab
// (before its first "\n--\n", the rest /tmp/satatab) beside a listing of
// two devices; every name it keeps becomes one plain file below dev/ or
// sys/, never a path that leads elsewhere.  And a name and path that it
// says a table line can carry read back as they are by the library's grammar.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/table_key.h"
#include "capture/bundle.h"
#include "capture/tables.h"
#include "fuzz_common.h"

FUZZ_INIT(fuzz::Write("/dev/sdb", ""); fuzz::Write("/dev/lp0", ""))

namespace {

void CheckRoundTrip(const std::string &input) {
    const size_t equals = input.find('=');
    if (equals == std::string::npos) return;
    const std::string name = input.substr(0, equals), path = input.substr(equals + 1);
    if (!vexocapture::TableCanCarry(name, path)) return;
    std::string line = name + "=" + path + "\n";
    const vexobase::TableKey key = vexobase::TableKeyOf(line.data());
    if (std::string(key.start, key.length) != name || vexobase::TableValueOf(key) != path) __builtin_trap();
}

// A path of the bundle that is not relative, or has an empty, "." or ".."
// step or a NUL byte.
bool LeadsElsewhere(const std::string &path) {
    if (path.find('\0') != std::string::npos) return true;
    for (size_t at = 0;;) {
        const size_t slash = path.find('/', at);
        const std::string step = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (step.empty() || step == "." || step == "..") return true;
        if (slash == std::string::npos) return false;
        at = slash + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    CheckRoundTrip(input);
    const size_t split = input.find("\n--\n");
    vexocapture::Bundle bundle;
    bundle.files["proc/bus/usb/devices"] =
        std::string(fuzz::kExampleListing) + "T:  Bus=01 Lev=01 Prnt=01 Port=03 Cnt=02 Dev#=  4 Spd=12   MxCh= 0\n";
    bundle.files["tmp/usbtab"] = input.substr(0, split);
    bundle.files["tmp/satatab"] = split == std::string::npos ? "" : input.substr(split + 4);
    vexocapture::CaptureNodesAndLinks(&bundle);
    for (const auto &[path, content] : bundle.files)
        if (LeadsElsewhere(path)) __builtin_trap();
    for (const auto &[path, target] : bundle.links)
        if (LeadsElsewhere(path)) __builtin_trap();
    for (const std::string &path : bundle.dirs)
        if (LeadsElsewhere(path)) __builtin_trap();
    return 0;
}
