/* The public headers as a C99 program sees them: they compile with
 * -std=c99 -pedantic-errors, and the record has the appliance's layout. */
#include <stddef.h>
#include <stdio.h>

#include "vexocore.h"
#include "vexousb.h"

/* The check happens mostly at compile time: a prototype that differs from its pointer's type stops
   the build under -pedantic-errors. At run time the program calls VEXOUSBGetLocation alone, on a
   zeroed record, and expects 0. */
int main(void) {
    USB_DEV_INFO info = {0};
    /* Each entry point with the exact type a C caller expects. */
    int (*const devEnum)(int, char **, int, int *) = VEXOUSBDevEnum;
    int (*const numByName)(const char *, int *, int *) = VEXOUSBIGetNumByName;
    int (*const iDevGetInfo)(const char *, USB_DEV_INFO *, int, int) = VEXOUSBIDevGetInfo;
    char *(*const getValue)(STR_LIST *, const char *) = SzVEXOUSBIGetValue;
    int (*const devGetInfo)(const char *, USB_DEV_INFO *) = VEXOUSBDevGetInfo;
    int (*const busnoGetInfo)(char *, USB_DEV_INFO *) = VEXOUSBDevBusnoGetInfo;
    int (*const deviceId)(const char *, char *, int) = VEXOUSBGetDeviceId;
    int (*const location)(const USB_DEV_INFO *) = VEXOUSBGetLocation;
    int (*const listGetInfo)(USB_DEV_INFO **) = VEXOUSBDevListGetInfo;
    int (*const lookup)(int, char *, int, int, char *, int) = VEXOUSBIDevLookup;
    int (*const isCardreader)(const char *) = VEXOUsbIsCardreader;
    /* The entries are the addresses of the pointer variables, not of the functions, because ISO C
       has no conversion from a function pointer to const void *. Taking the addresses also counts
       as a use of each variable. */
    const void *const all[] = {(const void *)&devEnum,  (const void *)&numByName,   (const void *)&iDevGetInfo,
                               (const void *)&getValue, (const void *)&devGetInfo,  (const void *)&busnoGetInfo,
                               (const void *)&deviceId, (const void *)&location,    (const void *)&listGetInfo,
                               (const void *)&lookup,   (const void *)&isCardreader};
    /* A twelfth entry point needs a new pointer, a new entry in the array and 12 in place of 11
       here. */
    if (sizeof info != 812 || offsetof(USB_DEV_INFO, szDriver) != 44 || sizeof all != 11 * sizeof all[0] ||
        VEXOUSBGetLocation(&info) != 0) {
        puts("USB_DEV_INFO does not have the appliance's layout");
        return 1;
    }
    return 0;
}
