// The lookup in the name map behind VEXOUSBIDevLookup.
#ifndef VEXOUSB_INTERNAL_NAME_MAP_H
#define VEXOUSB_INTERNAL_NAME_MAP_H

#include <stddef.h>
#include <stdint.h>

namespace vexousb {

enum class MapScan {
    Names,     // read the map for the names
    OpenOnly,  // everything the lookup does up to opening the map, without reading it
};

// VEXOUSBIDevLookup, or with OpenOnly its checks and the open of the map
// (with the error it records when that fails); the buffers are then left
// as they are, and the result is 0 where a read would have started.
int LookUpNames(int vendorId, char *manufacturer, int manufacturerSize, int productId, char *product, int productSize,
                MapScan scan);

// Whether VEXOUSBIDevLookup() of `vendorId` into a manufacturer buffer that
// holds `manufacturer` opens the map: the root hubs' vendor and the
// appliance's own maker are answered without it, and an id of more than four
// hex digits matches nothing.
bool LookupReadsMap(int vendorId, const char *manufacturer, int manufacturerSize);
// The lookup's records: the map cannot be opened; a read of it that memory
// cut short.
void RecordNoMap();
void RecordMapNoMemory();

// Many lookups from one pass over the map: each answer is what
// VEXOUSBIDevLookup() of its query (for which LookupReadsMap() holds, into
// 128-byte buffers) writes and returns.
struct MapQuery {
    int32_t vendorId;  // 0 to 0xffff; sorted by vendor, then product, each pair once
    int32_t productId;
};
struct MapAnswer {
    bool vendorFound;   // `manufacturer` is written
    bool productFound;  // `product` is written
    bool complete;      // the lookup returned 0; otherwise the map ended before it did
    char manufacturer[128];
    char product[128];
};
// False when the map cannot be opened (nothing is read); `*noMemory` tells
// whether the read ended because memory for a line ran out.
bool LookUpMany(const MapQuery *queries, size_t count, MapAnswer *answers, bool *noMemory);

}  // namespace vexousb

#endif
