// The attributes of a device's sysfs directory, read as small files.

#include "cli/device/sysfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/input_file.h"
#include "base/number.h"
#include "base/resources.h"

namespace vexocli {

namespace {

constexpr char kDevices[] = "/sys/bus/usb/devices/";
// A device's descriptors: its device descriptor and every configuration,
// each at most 64 KiB long; 8 configurations at most are kept by the kernel.
constexpr size_t kMaxDescriptors = 9 * 65536;

// The text of a number attribute ("  3\n") without blanks and line end.
std::string Trimmed(const std::string &text) {
    const size_t begin = text.find_first_not_of(" \t\n");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t\n") + 1 - begin);
}

bool SameDevice(const Block &b) {
    std::string busnum, devnum;
    if (!ReadSysfsAttribute(b.portPath, "busnum", 16, &busnum) ||
        !ReadSysfsAttribute(b.portPath, "devnum", 16, &devnum))
        return false;
    return vexobase::ParseDecimal(Trimmed(busnum).c_str()) == b.bus &&
           vexobase::ParseDecimal(Trimmed(devnum).c_str()) == b.devNum;
}

}  // namespace

bool ReadSysfsAttribute(const std::string &device, const char *name, size_t limit, std::string *value) {
    const std::string path = kDevices + device + "/" + name;
    vexobase::File fd(vexobase::OpenInputFile(path.c_str()));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    value->clear();
    char chunk[4096];
    while (value->size() < limit) {
        const ssize_t got = read(fd.get(), chunk, std::min(sizeof chunk, limit - value->size()));
        if (got < 0) return false;
        if (got == 0) break;
        value->append(chunk, static_cast<size_t>(got));
    }
    return true;
}

void ReadSysfsFacts(Structure *structure) {
    struct stat st;
    if (stat(kDevices, &st) != 0) return;
    for (Block &b : structure->blocks) {
        if (b.portPath.empty() || !SameDevice(b)) continue;
        std::string speed;
        if (ReadSysfsAttribute(b.portPath, "speed", 16, &speed)) b.sysfsSpeed = Trimmed(speed);
        b.hasDescriptors = ReadSysfsAttribute(b.portPath, "descriptors", kMaxDescriptors, &b.descriptors);
    }
}

}  // namespace vexocli
