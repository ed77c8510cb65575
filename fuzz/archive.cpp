// Tar archives of states through the programs' archive checks (read from
// memory, nothing written), and the rule for a state's links on the same
// bytes (the first line a link's path, the rest its target).
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "common/archive.h"
#include "common/state_links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string error;
    if (!vexotools::CheckArchive(data, size, &error) && error.empty()) __builtin_trap();  // a refusal says why
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t line = text.find('\n');
    if (line != std::string::npos) {
        const std::string target = text.substr(line + 1);
        const std::string why = vexotools::WhyLinkLeavesState(text.substr(0, line), target, {"work"});
        // An absolute target that is taken has no ".." (above `/` there is
        // nothing) and lies in one of the state's paths.
        if (why.empty() && !target.empty() && target[0] == '/') {
            std::vector<std::string> parts;
            std::string part;
            for (const char c : target + "/") {
                if (c != '/') {
                    part += c;
                    continue;
                }
                if (!part.empty() && part != ".") parts.push_back(part);
                part.clear();
            }
            const auto first = [&](const char *a, const char *b) {
                return !parts.empty() && parts[0] == a && (b == nullptr || (parts.size() > 1 && parts[1] == b));
            };
            for (const std::string &p : parts)
                if (p == "..") __builtin_trap();
            if (!first("tmp", nullptr) && !first("dev", nullptr) && !first("sys", nullptr) && !first("proc", "bus") &&
                !first("usr", "vexo"))
                __builtin_trap();
        }
    }
    return 0;
}
