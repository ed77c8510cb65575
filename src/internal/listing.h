// The grammar of the kernel's USB device listing, /proc/bus/usb/devices,
// as both of its readers (one device, all devices) take it.
//
// The listing holds one block per device, from its topology line on:
//
//   T:  Bus=01 Lev=01 Prnt=01 Port=02 Cnt=01 Dev#=  3 Spd=480  MxCh= 0
//   D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1
//   P:  Vendor=0abc ProdID=0001 Rev= 1.00
//   S:  Manufacturer=Example Maker
//   S:  Product=Example Disk
//   S:  SerialNumber=AB12CD34
//   C:* #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=200mA
//   I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage
//   E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms
//
// A line's first character decides how it is split.  T, P and I lines are
// split whole at blanks, tabs, line ends, parentheses and '=' (so Dev#=  3
// gives the pieces Dev# and 3, and Driver=(none) gives none).  C and S lines
// lose their prefix ("C:*", "S:"), are trimmed, and are split at line ends
// and '=' only, so a string keeps its blanks; on a C line only the first key
// (#Ifs) stands as a piece of its own.  A key's value is the piece after it.
#ifndef VEXOUSB_INTERNAL_LISTING_H
#define VEXOUSB_INTERNAL_LISTING_H

#include <stddef.h>
#include <stdint.h>

#include "token_list.h"
#include "vexousb.h"

namespace vexousb {

enum class LineKind { Ignored, Topology, Product, Configuration, String, Interface };

// How a reader tells the kinds apart.  The one-device reader checks the
// first piece of a T, P or I line ("T:", "P:", "I:") and reads C lines; the
// all-devices list goes by the first character alone and ignores C lines.
enum class Dialect { OneDevice, AllDevices };

struct SplitLine {
    LineKind kind;
    // Set when the line's text yielded no piece: the text, for the message
    // "fail to parse the line. [%s]" (the line as read for T, P and I lines,
    // the trimmed text after the prefix for C and S lines).
    const char *unparsed;
    // Set when the token list could not grow for the line's pieces.
    bool noMemory = false;
};

// Splits `line` into `tokens` (which must be empty) as its first character
// says.  C and S lines are trimmed in place.  A line shorter than its prefix
// counts as one with empty text.
SplitLine SplitListingLine(char *line, TokenList &tokens, Dialect dialect);

// Splits any line of the listing whole, as T, P and I lines are split (at
// blanks, tabs, line ends, parentheses and '='), into `tokens` (which must
// be empty); the number of pieces, or -1 when the token list cannot grow.
// For readers of the lines the library itself passes over (D, C, E).
int SplitWholeLine(const char *line, TokenList &tokens);

// What a T line says of the device whose block it starts, as splitting it
// and reading "Bus" and "Dev#" would say, without storing the pieces: for
// passing over the blocks of other devices cheaply.
struct TopologyPeek {
    bool isTopology;  // the first piece begins with "T:"
    int32_t bus;      // 0 when the line has no value for the key
    int32_t devNum;
};
// What the predicates below can say from the bytes they may read.
enum class Answer { No, Yes, Unknown };

// The predicates read bytes [0, readable) of a line whose first byte is
// `line[0]`, and, when `whole`, its terminator at `readable`; when not, the
// bytes may end before the line does, and what follows its line feed is
// another line's.  A NUL byte ends a line's text as it does for the readers.
// A whole line always gets an answer; a part of one may get none.

// The topology line's peek; false when the bytes do not tell it (only for a
// part of a line: one in the kernel's own form, which starts
// "T:  Bus=NN Lev=NN Prnt=NN Port=NN Cnt=NN Dev#=" with N a digit, is told
// once its device number is among the bytes, any other never).
bool PeekTopology(const char *line, size_t readable, bool whole, TopologyPeek *peek);

// Whether a C or S line's text yields a piece when split (a line whose text
// yields none is logged as "fail to parse the line"): after trimming,
// anything but '=' and line feeds.
Answer TextYieldsAPiece(const char *line, size_t readable, bool whole);

// The Yes of TextYieldsAPiece() for the kernel's own lines, told from their
// first five bytes without a table or a call: the prefix and two blanks
// ("S:  ", "C:* ") that are no control character (so no line end), then a
// byte above the blank that is no '=', the text's first.  False says
// nothing.
inline bool KernelTextYieldsAPiece(const char *line, size_t readable) {
    if (readable <= 4) return false;
    const auto *b = reinterpret_cast<const unsigned char *>(line);
    return (b[1] >= 0x20) & (b[2] >= 0x20) & (b[3] >= 0x20) & (b[4] > 0x20) & (b[4] != '=');
}

// Readers of the keys of each line kind.  A key that the line lacks leaves
// its field as it was; texts are cut to 127 characters.
void ReadTopology(STR_LIST *tokens, USB_DEV_INFO *info);  // Bus Lev Port Dev# Spd

struct ProductIds {
    bool hasVendor;
    bool hasProduct;
};
ProductIds ReadProduct(STR_LIST *tokens, USB_DEV_INFO *info);  // Vendor ProdID Rev
void ReadConfiguration(STR_LIST *tokens, USB_DEV_INFO *info);  // #Ifs
void ReadStrings(STR_LIST *tokens, USB_DEV_INFO *info);        // Product Manufacturer SerialNumber

struct InterfaceClass {
    bool hasClass;
    int32_t ifClass;  // the first two characters of Cls, hexadecimal; 0 when missing
    bool hasSubClass;
    int32_t ifSubClass;  // Sub, hexadecimal; 0 when missing
};
// Cls and Sub of an interface line; Driver goes straight into `driver`.
InterfaceClass ReadInterface(STR_LIST *tokens, char (&driver)[USB_DEV_TEXT_SIZE]);

// "%04lx:%04lx:%s" of the record's ids and serial number, when all three are
// there; otherwise the field is left as it is.
void ComposeDeviceId(USB_DEV_INFO *info);

}  // namespace vexousb

#endif
