// Times typed on a command line (watch's --interval, the sandbox's
// --interval and --settle).
#ifndef VEXOUSB_TOOLS_DURATION_H
#define VEXOUSB_TOOLS_DURATION_H

#include <stdlib.h>

#include <string>

namespace vexotext {

// A duration typed as a number with an optional unit, "ms" or "s", in
// milliseconds; a bare number is in `unitMs`.  False for anything else and
// for more than a day.
inline bool ParseDuration(const std::string &text, long unitMs, long *ms) {
    std::string number = text;
    long unit = unitMs;
    if (number.size() > 2 && number.compare(number.size() - 2, 2, "ms") == 0)
        number.erase(number.size() - 2), unit = 1;
    else if (number.size() > 1 && number.back() == 's')
        number.pop_back(), unit = 1000;
    if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos ||
        number.find('.') != number.rfind('.') || number == "." || number.size() > 12)
        return false;
    const double value = strtod(number.c_str(), nullptr) * static_cast<double>(unit);
    if (value > 86400000.0) return false;
    *ms = static_cast<long>(value + 0.5);
    return true;
}

}  // namespace vexotext

#endif
