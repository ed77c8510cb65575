// Fixed paths of the appliance and small helpers shared by the tests of the
// entry points.
#ifndef VEXOUSB_TESTS_FIXTURES_H
#define VEXOUSB_TESTS_FIXTURES_H

#include <string.h>

#include <string>

#include "harness.h"
#include "vexocore.h"
#include "vexousb.h"

namespace fixtures {

inline constexpr char kListing[] = "/proc/bus/usb/devices";
inline constexpr char kUsbTable[] = "/tmp/usbtab";
inline constexpr char kSataTable[] = "/tmp/satatab";
inline constexpr char kMap[] = "/usr/vexo/etc.defaults/usb.map";
inline constexpr char kCardreaderList[] = "/tmp/cardreader";

// The complete block of a USB disk as the kernel lists it: one interface,
// bus 1, device 3.
inline constexpr char kExampleBlock[] =
    "T:  Bus=01 Lev=01 Prnt=01 Port=02 Cnt=01 Dev#=  3 Spd=480  MxCh= 0\n"
    "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
    "P:  Vendor=0abc ProdID=0001 Rev= 1.00\n"
    "S:  Manufacturer=Example Maker\n"
    "S:  Product=Example Disk\n"
    "S:  SerialNumber=AB12CD34\n"
    "C:* #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=200mA\n"
    "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n"
    "E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n";

// A record filled with a marker byte, to show what a call left untouched.
inline USB_DEV_INFO MarkedRecord() {
    USB_DEV_INFO info;
    memset(&info, 0x5a, sizeof info);
    return info;
}

inline bool SameBytes(const USB_DEV_INFO &a, const USB_DEV_INFO &b) { return memcmp(&a, &b, sizeof a) == 0; }

// The recorded error as "CODE@file", or "none".
inline std::string Recorded() {
    if (ZANQErrGet() == 0) return "none";
    char text[32];
    snprintf(text, sizeof text, "0x%04x@", ZANQErrGet());
    return text + std::string(ZANQErrFileGet());
}

}  // namespace fixtures

#endif
