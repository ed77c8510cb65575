/*
 * vexousb.h - the public contract of libvexousb.so.6.
 *
 * libvexousb answers questions about the USB devices attached to the
 * appliance: which device-node names its device tables hold, which bus and
 * device number stand behind a name, what the kernel's USB listing
 * (/proc/bus/usb/devices) says about one device or about all of them, the
 * vendor and product names of the name map, and whether a block device is a
 * memory-card reader.
 *
 * Every function runs synchronously in the calling thread, keeps no state
 * between calls and reads its answer afresh from the system's text files:
 *   /proc/bus/usb/devices              the kernel's USB device listing
 *   /tmp/usbtab, /tmp/satatab          the device tables
 *   /usr/vexo/etc.defaults/usb.map     the name map (usb.ids format)
 *   /sys/block/NAME/device...          sysfs block devices
 *   /tmp/cardreader                    the card-reader list
 * The library writes no files.  Failures are reported by the result (0 for
 * success, -1 for failure unless a function says otherwise), by an error code
 * recorded with the core library (ZANQErrGet() of vexocore.h, per thread),
 * and, where stated, by a message to the system log at LOG_ERR.  The library
 * never calls openlog() or closelog(): the host program owns its log
 * identity.
 *
 * A record or buffer of the caller is written only on success unless a
 * function says otherwise.
 *
 * Every input file is opened without blocking and is not inherited by
 * children (close-on-exec); a FIFO, socket or device in place of a file
 * counts as a file that cannot be opened, a directory as one that cannot be
 * read.  A line longer than 1 MiB is a failed read at that point, so a call
 * takes a few MiB at most whatever the files hold.  Text from a file or a
 * caller is cut to 1,000 bytes in a log message, the cut marked by "...".
 *
 * What stays as it is: the files are trusted as far as the system protects
 * them (any local user may create /tmp/usbtab, /tmp/satatab and
 * /tmp/cardreader before the appliance does; symbolic links are followed as
 * the kernel's fs.protected_symlinks allows).  Lines ending in CR LF are
 * read as they are: the "\r" stays in values.
 */
#ifndef VEXOUSB_H
#define VEXOUSB_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VEXOUSB_BUILDING)
#define VEXOUSB_API __attribute__((visibility("default")))
#else
#define VEXOUSB_API
#endif

/* Kind codes: values of USB_DEV_INFO.type and request flags of
 * VEXOUSBDevEnum(). */
#define USB_TYPE_OTHER       0x01
#define USB_TYPE_DISK        0x02
#define USB_TYPE_PRINTER     0x04
#define USB_TYPE_IP          0x08
#define USB_TYPE_SATA_DISK   0x10
#define USB_TYPE_HAS_DEVNODE 0x8000

#define USB_DEV_TEXT_SIZE 128

/* What the kernel's listing says about one device (one interface line in
 * list records).  Every text is zero-terminated within its 128 bytes. */
typedef struct _tag_USB_DEV_INFO {
    int type;                               /* kind code derived from the name, see above */
    int bus;                                /* USB bus number (T: Bus) */
    int level;                              /* depth in the USB tree (T: Lev) */
    int devNum;                             /* device number on its bus (T: Dev#) */
    int speed;                              /* Mbit/s, integer part (T: Spd) */
    int ifClass;                            /* interface class (I: Cls) */
    int ifSubClass;                         /* interface subclass (I: Sub) */
    int port;                               /* port on the parent hub (T: Port) */
    int vendorId;                           /* P: Vendor */
    int productId;                          /* P: ProdID */
    int numIfs;                             /* C: #Ifs of the first configuration; 0 in lists */
    char szDriver[USB_DEV_TEXT_SIZE];       /* I: Driver */
    char szManufacturer[USB_DEV_TEXT_SIZE]; /* S: Manufacturer or name map */
    char szProduct[USB_DEV_TEXT_SIZE];      /* S: Product or name map */
    char szSerialNumber[USB_DEV_TEXT_SIZE]; /* S: SerialNumber */
    char szDeviceId[USB_DEV_TEXT_SIZE];     /* "vvvv:pppp:serial" */
    char szRevision[USB_DEV_TEXT_SIZE];     /* P: Rev, such as 1.00 */
} USB_DEV_INFO;

#ifdef __cplusplus
static_assert(sizeof(USB_DEV_INFO) == 812, "USB_DEV_INFO is 812 bytes");
static_assert(__builtin_offsetof(USB_DEV_INFO, numIfs) == 40, "eleven ints first");
static_assert(__builtin_offsetof(USB_DEV_INFO, szDriver) == 44, "texts follow the ints");
static_assert(__builtin_offsetof(USB_DEV_INFO, szRevision) == 684, "six texts");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(USB_DEV_INFO) == 812, "USB_DEV_INFO is 812 bytes");
_Static_assert(__builtin_offsetof(USB_DEV_INFO, numIfs) == 40, "eleven ints first");
_Static_assert(__builtin_offsetof(USB_DEV_INFO, szDriver) == 44, "texts follow the ints");
_Static_assert(__builtin_offsetof(USB_DEV_INFO, szRevision) == 684, "six texts");
#else
/* C99 has no _Static_assert: a negative array size fails the build. */
typedef char vexousb_info_size_check[sizeof(USB_DEV_INFO) == 812 ? 1 : -1];
typedef char vexousb_info_texts_check[__builtin_offsetof(USB_DEV_INFO, szDriver) == 44 ? 1 : -1];
#endif

/*
 * VEXOUSBDevEnum - device-node names of the requested kinds.
 *
 * flags: any of USB_TYPE_DISK, USB_TYPE_PRINTER, USB_TYPE_IP and
 *   USB_TYPE_SATA_DISK (at least one; other bits are ignored).  With
 *   USB_TYPE_SATA_DISK alone /tmp/satatab is read, otherwise /tmp/usbtab.
 *   Names beginning with "lp" are printers, "ip" IP devices, "sd" disks
 *   (USB_TYPE_DISK or USB_TYPE_SATA_DISK), "usb" and "mmc" disks
 *   (USB_TYPE_DISK); disk names count only when their node under /dev opens.
 *   A name that holds '/', is "." or "..", or does not fit the 31-character
 *   probe path never counts as a disk.
 * buffer, size: null and 0 for a size query; otherwise the caller's buffer:
 *   one string pointer per name from its start, the names themselves packed
 *   downwards from its end (the first name in its last bytes).
 * needed: receives the bytes needed, sizeof(char *) + length + 1 per name
 *   (at most INT_MAX: a larger need is given as INT_MAX).
 * Result: the number of names (at most INT_MAX, as needed; only a size query
 *   of a table of gigabytes can count more); -1 with ZANQ_E_PARAM for bad
 *   arguments, with
 *   ZANQ_E_READ for a read error and ZANQ_E_NOMEM when memory for a line
 *   runs out (names before it stored in both cases), with
 *   ZANQ_E_BUFSIZE and a log message when the buffer is too small (needed
 *   then counts up to the name that did not fit).  A missing table gives 0.
 */
VEXOUSB_API int VEXOUSBDevEnum(int flags, char **buffer, int size, int *needed);

/*
 * VEXOUSBIGetNumByName - bus and device number of a device-node name.
 *
 * Reads the name's value in /tmp/usbtab, a bus path whose last two
 * '/'-separated components are the decimal bus and device number (such as
 * ".../001/004").  Result 0 with both stored; -1 when the name has no line,
 * the table cannot be read or the value is longer than 255 characters
 * (silently), when a pointer is null or the value is malformed (logged).  A
 * value with a single '/' stores the device number before it fails.  Records
 * no error code.
 */
VEXOUSB_API int VEXOUSBIGetNumByName(const char *name, int *bus, int *devNum);

/*
 * VEXOUSBIDevGetInfo - fill a record for the device at bus/devNum.
 *
 * Reads /proc/bus/usb/devices up to the first interface line of the wanted
 * device (or its end); name only decides the kind code ("lp" printer, "ip"
 * IP, "sd" and "usb" disk, anything else other).  Vendor and product names of
 * the name map replace the device's own strings.  szDeviceId is written only
 * when vendor id, product id and serial number are all present; every other
 * field is written on success.  A device matches only inside a device block
 * of the listing: bus 0, device 0 finds nothing unless the listing says so.
 * A string or configuration line whose text yields nothing (a lone "S" or
 * "C" line included) is logged as "fail to parse the line" and skipped.
 * Result 0, or -1 with the record untouched: ZANQ_E_PARAM for a null name or
 * record, ZANQ_E_NOMEM, ZANQ_E_OPEN for a missing listing, nothing recorded
 * when no device matches.  A read that fails part way ends the listing
 * there; when memory for a line ran out, ZANQ_E_NOMEM is recorded whatever
 * the result.
 */
VEXOUSB_API int VEXOUSBIDevGetInfo(const char *name, USB_DEV_INFO *info, int bus, int devNum);

/*
 * SzVEXOUSBIGetValue - the item after the first item equal to key in a
 * token list (see STR_LIST in vexocore.h), or null when the key is missing,
 * is the last item, or either argument is null.  The text belongs to the
 * list.  The list is declared opaque here; pass a STR_LIST *.
 */
struct _tag_STR_LIST;
VEXOUSB_API char *SzVEXOUSBIGetValue(struct _tag_STR_LIST *list, const char *key);

/*
 * VEXOUSBDevGetInfo - fill a record for a device-node name (sdb, lp0).
 *
 * Probes /dev/NAME (a node that reports no medium ends the call with -1 and
 * nothing recorded; any other failure to open is ignored, and a name that
 * holds '/', is "." or "..", or is longer than 122 characters is not probed),
 * takes bus and device number from /tmp/usbtab and returns
 * VEXOUSBIDevGetInfo()'s result.  -1 with ZANQ_E_PARAM for a null name or
 * record and for a name without a valid bus path, with ZANQ_E_NOMEM when
 * memory for a line of /tmp/usbtab runs out.
 */
VEXOUSB_API int VEXOUSBDevGetInfo(const char *name, USB_DEV_INFO *info);

/*
 * VEXOUSBDevBusnoGetInfo - fill a record for a bus path ("/3/7", "x/001/004").
 *
 * szDeviceBusno is shortened in place: it loses its last '/' and what follows
 * (also when the call then fails).  The shortened string is the name that
 * decides the kind code.  -1 with a log message when the path has fewer than
 * two '/'; -1 without a message for a null argument; else the reader's
 * result.  Records no error code itself.
 */
VEXOUSB_API int VEXOUSBDevBusnoGetInfo(char *szDeviceBusno, USB_DEV_INFO *info);

/*
 * VEXOUSBGetDeviceId - "vvvv:pppp:serial" of the device behind a bus path.
 *
 * The bus path is only read.  The text is cut to size - 1 characters and
 * terminated.  -1 with ZANQ_E_PARAM for a null or empty path, a path of more
 * than 255 characters, a null buffer or a size <= 0 (buffer untouched); -1
 * with a log message when the device is not found or has no vendor id,
 * product id or serial number.
 */
VEXOUSB_API int VEXOUSBGetDeviceId(const char *szDeviceBusno, char *buffer, int size);

/* VEXOUSBGetLocation - the record's port, or -1 for a null record. */
VEXOUSB_API int VEXOUSBGetLocation(const USB_DEV_INFO *info);

/*
 * VEXOUSBDevListGetInfo - one record per interface line of the listing.
 *
 * *list receives an array of result + 1 records allocated with malloc (the
 * last one is not counted); the caller releases it with free(), also when the
 * result is 0.  A device's first record carries its topology, product and
 * string values, the class merged over its interfaces, its identifier, and a
 * type of USB_TYPE_HAS_DEVNODE | kind when a disk or printer name of the
 * device table belongs to it (0 otherwise).  Devices with vendor and product
 * id both 0xf400 or both 0xf401 are left out.  Result 0 with *list null when
 * memory for the records runs out (ZANQ_E_NOMEM); 0 with one zero record
 * when the listing's token list cannot be allocated (ZANQ_E_NOMEM) or the
 * listing cannot be opened (ZANQ_E_OPEN).  When memory for the device
 * table's names runs out, the records carry no type (ZANQ_E_NOMEM).  A read
 * that fails part way gives the records read so far (with ZANQ_E_NOMEM when
 * memory for a line ran out).  A null list gives 0 with ZANQ_E_PARAM.
 *
 * The kind of a record is what VEXOUSBDevGetInfo() of each disk and printer
 * name finds, the last matching name in the enumeration's order deciding;
 * a name whose lookup fails (its node reports no medium, it has no bus path,
 * its device is not in the listing) is passed over.  Each input is read once
 * per call: the table first, for the names as VEXOUSBDevEnum() lists them
 * and each name's bus path (a name's node is probed once per table line,
 * as the enumeration probes it, and a printer name's once more, after the
 * listing's pass, as the lookup by name does); then the listing, in one pass that also finds where the
 * lookup by name stops for each device; then the map, for the ids the
 * records ask for.  The records, the error record and the log messages
 * (those of each name's lookup included, given for every interface line as
 * each lookup would give them) are what looking every name up afresh at
 * every interface line gives on files that do not change meanwhile.  When
 * files change during the call, the list reflects each file as that one
 * reading of it found it, in that order (table, listing, map).  The cost
 * is linear in the files' sizes, plus n x m steps for n interface lines and
 * m names where the lookups by name have messages or records to give.  When
 * memory for the working state of the pass runs out: 0 with *list null
 * (ZANQ_E_NOMEM), and none of the lookups' messages.
 */
VEXOUSB_API int VEXOUSBDevListGetInfo(USB_DEV_INFO **list);

/*
 * VEXOUSBIDevLookup - vendor and product names from the name map.
 *
 * manufacturer holds the device's own string on entry; it is replaced by the
 * vendor's name when the vendor is in the map, and product by the product's
 * name when that vendor block lists it.  Names are cut to size - 1
 * characters; a size of 0 leaves that buffer unwritten.  Result:
 *   -1  null buffer or negative size; vendor id outside 0..0xffff; map
 *       missing (ZANQ_E_OPEN); vendor not in the map; file ended inside the
 *       vendor's block (manufacturer already replaced); memory for a line
 *       of the map ran out (ZANQ_E_NOMEM)
 *    0  vendor 0x1d6b (root hubs) or manufacturer "Vexomark Incorporated"
 *       (nothing changed); vendor found (product replaced when found)
 */
VEXOUSB_API int VEXOUSBIDevLookup(int vendorId, char *manufacturer, int manufacturerSize, int productId, char *product,
                                  int productSize);

/*
 * VEXOUsbIsCardreader - 1 when block device NAME is a memory-card reader.
 *
 * Asks /sys/block/NAME/device/vexo_cardreader first (first byte '1'); only
 * when it does not exist, the first line of /tmp/cardreader, the device
 * directory of the reader below /sys (such as /devices/pci0000:00/.../1-1):
 * a block device is a reader when its device link resolves to that directory
 * or below it.  The line's line feed is not part of the name; an empty line
 * names no device.  0 whenever the question cannot be answered: for a name
 * holding '/' or being "." or "..", a name too long for a sysfs path, a link
 * that resolves to a path outside /sys; never records an error.
 */
VEXOUSB_API int VEXOUsbIsCardreader(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* VEXOUSB_H */
