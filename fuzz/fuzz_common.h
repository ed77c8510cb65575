// Shared by the fuzz targets: each runs inside the sandbox and writes its
// input to the fixed path of the file it exercises.
#ifndef VEXOUSB_FUZZ_COMMON_H
#define VEXOUSB_FUZZ_COMMON_H

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sandbox/sandbox.h"

namespace fuzz {

inline void Write(const char *path, const void *data, size_t size) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    close(fd);
}

inline void Write(const char *path, const std::string &text) { Write(path, text.data(), text.size()); }

// Enters the sandbox and lays out the directories of the fixed paths.
inline void EnterSandbox() {
    std::string error;
    if (!vexosandbox::Enter(&error)) {
        fprintf(stderr, "cannot enter the sandbox: %s\n", error.c_str());
        abort();
    }
    for (const char *dir : {"/proc/bus/usb", "/usr/vexo", "/usr/vexo/etc.defaults", "/sys/block", "/sys/devices"})
        mkdir(dir, 0755);
}

inline constexpr char kExampleListing[] =
    "T:  Bus=01 Lev=01 Prnt=01 Port=02 Cnt=01 Dev#=  3 Spd=480  MxCh= 0\n"
    "P:  Vendor=0abc ProdID=0001 Rev= 1.00\n"
    "S:  SerialNumber=AB12CD34\n"
    "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n";

}  // namespace fuzz

#define FUZZ_INIT(body)                                    \
    extern "C" int LLVMFuzzerInitialize(int *, char ***) { \
        fuzz::EnterSandbox();                              \
        body;                                              \
        return 0;                                          \
    }

#endif
