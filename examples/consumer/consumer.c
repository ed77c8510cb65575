/* A program of the appliance that uses libvexousb: the identifier and
 * product of a disk, by its device-node name. */
#include <stdio.h>

#include <vexocore.h>
#include <vexousb.h>

int main(int argc, char **argv) {
    const char *name = argc > 1 ? argv[1] : "sdb";
    USB_DEV_INFO info = {0};
    if (VEXOUSBDevGetInfo(name, &info) != 0) {
        fprintf(stderr, "%s: no USB device (error 0x%04x)\n", name, ZANQErrGet());
        return 1;
    }
    printf("%s %04x:%04x %s %s\n", name, (unsigned)info.vendorId, (unsigned)info.productId, info.szProduct,
           info.szDeviceId);
    return 0;
}
