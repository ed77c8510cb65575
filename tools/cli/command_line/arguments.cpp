// The command line and the values typed on it.

#include "cli/command_line/arguments.h"

#include <stdlib.h>

#include <algorithm>

#include "base/bus_path.h"
#include "cli/command_line/diagnosis.h"

namespace vexocli {
namespace {

// Options besides -d and -s that take a value.
constexpr const char *kValued[] = {"--interval", "--settle", "--count", "--timeout", "-p"};

// Compares whole names, so a joined "=value" must be cut off before the call.
bool TakesValue(const std::string &option) {
    for (const char *valued : kValued)
        if (option == valued) return true;
    return false;
}

}  // namespace

// Makes one pass from argv[1]: the first operand becomes the command and later ones its args, so
// options may stand before, between or after them. Switches with a field of their own, such as
// --json, are not put in options, so Has() does not find them; an unknown option is put there
// without complaint.
bool ParseArguments(int argc, char **argv, Invocation *call) {
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
            if (call->command.empty())
                call->command = arg;
            else
                call->args.push_back(arg);
        } else if (arg == "--") {
            // Later arguments are operands even with a leading dash, a second "--" included.
            endOfOptions = true;
        } else if (arg == "--json") {
            call->json = true;
        } else if (arg == "--wide") {
            call->wide = true;
        } else if (arg == "--no-live") {
            call->noLive = true;
        } else if (arg == "--help" || arg == "-h") {
            call->help = true;
        } else if (arg == "--version") {
            call->version = true;
        } else if (arg == "-d" || arg == "-s") {
            // Must come before argv[++i] below, which would otherwise reach the null pointer that
            // ends argv. The next argument is taken whatever it looks like: in "-d --json" the
            // value is "--json".
            if (i + 1 == argc) {
                Say(arg + " needs a value");
                return false;
            }
            if (Has(*call, arg.c_str())) {
                Say(arg + " given twice: give one " + (arg == "-d" ? "VENDOR[:PRODUCT]" : "[BUS:]DEVICE"));
                return false;
            }
            (arg == "-d" ? call->device : call->select) = argv[++i];
            call->options.push_back(arg);
        } else if (const std::string option = arg.substr(0, arg.find('=')); TakesValue(option)) {
            // Without '=' the option is the whole argument, and the value is the next one. In
            // "--count=3" the option has 7 characters and the value starts at index 8; "--count="
            // gives an empty value.
            const bool joined = option.size() < arg.size();
            if (!joined && i + 1 == argc) {
                Say(arg + " needs a value");
                return false;
            }
            if (Has(*call, option.c_str())) {
                Say(option + " given twice");
                return false;
            }
            call->values[option] = joined ? arg.substr(option.size() + 1) : argv[++i];
            call->options.push_back(option);
        } else {
            // Kept whole: "--tree=1" is stored as such, and Has() does not match it with "--tree".
            call->options.push_back(arg);
        }
    }
    return true;
}

bool Has(const Invocation &call, const char *option) {
    for (const std::string &o : call.options)
        if (o == option) return true;
    return false;
}

// The values of -d and -s are not found here; they are in call.device and call.select.
std::string Value(const Invocation &call, const char *option) {
    const auto found = call.values.find(option);
    return found == call.values.end() ? std::string() : found->second;
}

bool DeviceName(const std::string &typed, std::string *name) {
    // Dropping "/dev/" from "/dev/usb/lp0" leaves "usb/lp0", which the slash check below would
    // refuse, so the next step cuts 9 characters instead.
    std::string bare = typed.rfind("/dev/", 0) == 0 ? typed.substr(5) : typed;
    // The printer class driver's nodes are /dev/usb/lpN, named lpN in the tables.
    if (typed.rfind("/dev/usb/lp", 0) == 0) bare = typed.substr(9);
    // The name must be a single path component, since commands append it to "/dev/" and
    // "/sys/block/". On refusal *name keeps its old value.
    if (bare.empty() || bare == "." || bare == ".." || bare.find('/') != std::string::npos) {
        Say("'" + typed + "' is not a device-node name: give a name such as sdb or /dev/sdb");
        return false;
    }
    *name = bare;
    return true;
}

bool ParseHexId(const std::string &typed, int *id) {
    const bool prefixed = typed.size() > 2 && typed[0] == '0' && (typed[1] == 'x' || typed[1] == 'X');
    const std::string text = prefixed ? typed.substr(2) : typed;
    // Checked after the prefix is dropped, so the result is at most 0xffff: "0x0781" gives 1921.
    // strtol() alone would also accept a sign or leading blanks. A bare "0x" fails here on its
    // 'x'.
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    *id = static_cast<int>(strtol(text.c_str(), nullptr, 16));
    return true;
}

namespace {

// A bus or device number of -s: up to four decimal digits.
bool ParseBusOrDevice(const std::string &text, int *number) {
    // Leading zeros are allowed and stay decimal: "010" is 10.
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *number = static_cast<int>(strtol(text.c_str(), nullptr, 10));
    return true;
}

// Splits "A:B", "A", "A:", ":B" with parse() on each part that is there.
bool ParsePair(const std::string &text, bool (*parse)(const std::string &, int *), bool secondAlone, int *first,
               int *second) {
    // An empty part leaves its number untouched, which in a Filter is -1, matching any: "1:" for
    // -s selects all of bus 1. A second colon ends up in the second part, where the digit check
    // refuses it.
    size_t colon = text.find(':');
    if (colon == std::string::npos) return !text.empty() && parse(text, secondAlone ? second : first);
    std::string a = text.substr(0, colon), b = text.substr(colon + 1);
    if (a.empty() && b.empty()) return false;
    return (a.empty() || parse(a, first)) && (b.empty() || parse(b, second));
}

}  // namespace

bool BusPathNumbers(const std::string &path, int *bus, int *dev) {
    std::string copy = path;  // split in place
    return vexobase::SplitBusPath(copy.data(), bus, dev) == vexobase::BusPathSplit::Ok;
}

bool IsPortPath(const std::string &text) {
    // Tests the half-open range [from, to): not empty, digits only, no leading zero.
    const auto digits = [&](size_t from, size_t to) {
        return to > from && text.find_first_not_of("0123456789", from) >= to && text[from] != '0';
    };
    if (text.rfind("usb", 0) == 0) return digits(3, text.size());
    const size_t dash = text.find('-');
    if (dash == std::string::npos || !digits(0, dash)) return false;
    // Each pass checks one port number. "1-1.2" checks "1" at 2, then "2" at 4, where the missing
    // dot becomes the text's end. "1-1." fails on its empty last part.
    for (size_t at = dash + 1;;) {
        const size_t dot = std::min(text.find('.', at), text.size());
        if (!digits(at, dot)) return false;
        if (dot == text.size()) return true;
        at = dot + 1;
    }
}

bool MakeFilter(const Invocation &call, Filter *filter) {
    if (Has(call, "-p")) {
        filter->given = true;
        filter->portPath = Value(call, "-p");
        // Also refuses an empty value, which Matches() would take as any port path.
        if (!IsPortPath(filter->portPath)) {
            Say("-p takes a port path as the kernel names devices, such as usb1, 1-1 or 1-1.2");
            return false;
        }
    }
    if (Has(call, "-d")) {
        filter->given = true;
        if (!ParsePair(call.device, ParseHexId, false, &filter->vendor, &filter->product)) {
            Say("-d takes VENDOR[:PRODUCT], hexadecimal ids from 0 to ffff, such as 0781 or 0781:5567");
            return false;
        }
    }
    if (Has(call, "-s")) {
        filter->given = true;
        // A lone number is the device: "3" leaves bus at -1 and so matches device 3 on any bus.
        if (!ParsePair(call.select, ParseBusOrDevice, true, &filter->bus, &filter->dev)) {
            Say("-s takes [BUS:]DEVICE, decimal numbers, such as 3 or 1:3");
            return false;
        }
    }
    return true;
}

// Needs at least one argument, as args[0] is read unchecked. With two arguments a colon is not
// split, so "0781:5567 1" fails as an id.
bool LookupIds(const std::vector<std::string> &args, int *vendor, int *product, bool *withProduct) {
    std::string first = args[0], second;
    if (args.size() == 2) {
        second = args[1];
    } else if (size_t colon = first.find(':'); colon != std::string::npos) {
        second = first.substr(colon + 1);
        first.erase(colon);
    }
    *withProduct = args.size() == 2 || !second.empty();
    return ParseHexId(first, vendor) && (!*withProduct || ParseHexId(second, product));
}

}  // namespace vexocli
