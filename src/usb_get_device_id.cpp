// VEXOUSBGetDeviceId: "vvvv:pppp:serial" of the device behind a bus path.
// The lookup shortens the string it is given, so it works on a private copy
// and the caller's bus path never changes.

#include <stdio.h>
#include <string.h>

#include "internal/log.h"
#include "internal/text.h"
#include "vexousb.h"

namespace {
constexpr char kSourceName[] = "usb_get_device_id";
constexpr size_t kCopySize = 256;
}  // namespace

extern "C" VEXOUSB_API int VEXOUSBGetDeviceId(const char *szDeviceBusno, char *buffer, int size) {
    // A longer path would be cut, and the cut path could name another device.
    if (szDeviceBusno == nullptr || szDeviceBusno[0] == '\0' || buffer == nullptr || size <= 0 ||
        strnlen(szDeviceBusno, kCopySize) >= kCopySize) {
        VEXO_RECORD(ZANQ_E_PARAM);
        return -1;
    }
    USB_DEV_INFO info;
    memset(&info, 0, sizeof info);
    char copy[kCopySize];
    snprintf(copy, sizeof copy, "%s", szDeviceBusno);

    if (VEXOUSBDevBusnoGetInfo(copy, &info) < 0) {
        VEXO_LOG("Get usb info failed, DEVICE=%s", szDeviceBusno);
        return -1;
    }
    if (info.vendorId == 0 || info.productId == 0 || info.szSerialNumber[0] == '\0') {
        VEXO_LOG("failed get usb id Vendor=%04lx, ProdID=%04lx, SN=%s", vexousb::IdForPrint(info.vendorId),
                 vexousb::IdForPrint(info.productId), info.szSerialNumber);
        return -1;
    }
    vexousb::FormatDeviceId(buffer, static_cast<size_t>(size), info.vendorId, info.productId, info.szSerialNumber);
    return 0;
}
