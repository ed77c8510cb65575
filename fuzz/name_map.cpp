// The name map; ids and buffer sizes come from the input's first bytes.
#include <string.h>

#include "fuzz_common.h"
#include "vexousb.h"

FUZZ_INIT()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    fuzz::Write("/usr/vexo/etc.defaults/usb.map", data + 6, size - 6);
    int vendor = data[0] << 8 | data[1];
    int product = data[2] << 8 | data[3];
    int manufacturerSize = data[4] % 130;
    int productSize = data[5] % 130;
    // Buffers of exactly the sizes given, so that any write past them shows.
    char *manufacturer = static_cast<char *>(malloc(manufacturerSize + 1));
    char *name = static_cast<char *>(malloc(productSize + 1));
    memset(manufacturer, 'm', manufacturerSize);
    manufacturer[manufacturerSize] = '\0';
    VEXOUSBIDevLookup(vendor, manufacturer, manufacturerSize, product, name, productSize);
    free(manufacturer);
    free(name);
    return 0;
}
