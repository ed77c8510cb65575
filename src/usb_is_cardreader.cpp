// VEXOUsbIsCardreader: whether a block device is a memory-card reader.
//
// The card-reader attribute /sys/block/NAME/device/vexo_cardreader answers
// first: its first byte '1' means a reader.  Only when it does not exist is
// the card-reader list /tmp/cardreader asked.  Its first line names the
// device directory of a reader below /sys, such as
// "/devices/pci0000:00/0000:00:1d.7/usb1/1-1"; a block device is a reader
// when its device link resolves to that directory or below it.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/error_text.h"
#include "base/line_reader.h"
#include "base/paths.h"
#include "base/resources.h"
#include "internal/log.h"
#include "internal/node_probe.h"
#include "vexocore.h"
#include "vexousb.h"

namespace {

constexpr char kSourceName[] = "usb_is_cardreader";
constexpr char kSysfsMount[] = "/sys";
constexpr size_t kSysfsMountLength = sizeof kSysfsMount - 1;
constexpr size_t kLinkPathSize = 4095;

struct StrPutter {
    void operator()(char *text) const { ZANQStrPut(text); }
};
using CoreString = std::unique_ptr<char, StrPutter>;

// `path` is the named directory itself or lies below it.
bool IsWithin(const char *path, const char *dir, size_t dirLength) {
    if (strncmp(path, dir, dirLength) != 0) return false;
    return path[dirLength] == '\0' || path[dirLength] == '/' || dir[dirLength - 1] == '/';
}

}  // namespace

// Whether the card-reader list names the block device's directory.
static int UsbIsCardreaderByList(const char *name) {
    char linkPath[kLinkPathSize] = {};
    int length = snprintf(linkPath, sizeof linkPath, "/sys/block/%s/device", name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof linkPath) return 0;  // cut: not a block device

    vexobase::HeapBlock<char> canonical(realpath(linkPath, nullptr));
    if (!canonical) return 0;
    vexobase::File list = vexobase::OpenForReading(vexobase::kCardReaderListPath);
    if (!list) return 0;
    vexobase::LineReader reader(list.get());
    char *line = reader.Next();
    if (line == nullptr) return 0;

    // The named directory: the first line without its line feed.
    size_t named = strlen(line);
    if (named > 0 && line[named - 1] == '\n') --named;
    if (named == 0) return 0;  // names no device
    // Only a device below /sys can be the named one.
    const char *resolved = canonical.get();
    if (strncmp(resolved, kSysfsMount, kSysfsMountLength) != 0 || resolved[kSysfsMountLength] != '/') return 0;
    return IsWithin(resolved + kSysfsMountLength, line, named) ? 1 : 0;
}

extern "C" VEXOUSB_API int VEXOUsbIsCardreader(const char *name) {
    // A name that would lead out of /sys/block.
    if (name == nullptr || vexousb::IsUnsafeName(name)) return 0;
    CoreString attribute(ZANQStrGet("/sys/block/%s/device/vexo_cardreader", name));
    if (!attribute) return 0;
    if (!ZANQFileExist(attribute.get())) return UsbIsCardreaderByList(name);

    vexobase::File file = vexobase::OpenForReading(attribute.get());
    if (!file) {
        VEXO_LOG("Failed to open %s: %s", vexousb::LogText(attribute.get()).get(), vexobase::ErrorText(errno).get());
        return 0;
    }
    char first = 0;
    return read(file.get(), &first, 1) == 1 && first == '1' ? 1 : 0;
}
