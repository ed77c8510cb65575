// VEXOUSBDevBusnoGetInfo: the record of the device behind a bus path.  The
// caller's string is split in place and ends before its former last '/'
// afterwards, whatever the result.

#include "internal/log.h"
#include "vexousb.h"

extern "C" VEXOUSB_API int VEXOUSBDevBusnoGetInfo(char *szDeviceBusno, USB_DEV_INFO *info) {
    if (szDeviceBusno == nullptr || info == nullptr) return -1;
    int bus = 0;
    int devNum = 0;
    if (!vexousb::SplitBusPathOrLog(szDeviceBusno, &bus, &devNum, __func__, __LINE__, "szDeviceBusno")) return -1;
    return VEXOUSBIDevGetInfo(szDeviceBusno, info, bus, devNum);
}
