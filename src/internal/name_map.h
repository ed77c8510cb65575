// The lookup in the name map behind VEXOUSBIDevLookup.
#ifndef VEXOUSB_INTERNAL_NAME_MAP_H
#define VEXOUSB_INTERNAL_NAME_MAP_H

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

}  // namespace vexousb

#endif
