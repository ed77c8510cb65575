// Tar archives of states through the programs' archive checks (read from
// memory, nothing written), and the rule for a state's links on the same
// bytes (the first line a link's path, the rest its target).
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "common/archive.h"
#include "common/state_links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string error;
    if (!vexotools::CheckArchive(data, size, &error) && error.empty()) __builtin_trap();  // a refusal says why
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t line = text.find('\n');
    if (line != std::string::npos) {
        const std::string why = vexotools::WhyLinkLeavesState(text.substr(0, line), text.substr(line + 1), {"work"});
        // A target that leads nowhere but up is never inside.
        if (why.empty() && text.substr(line + 1).find_first_not_of("./") == std::string::npos) __builtin_trap();
    }
    return 0;
}
