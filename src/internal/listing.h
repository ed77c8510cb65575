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
//
// Fast paths.  The one-device reader passes over the blocks of other
// devices without splitting their lines; each shortcut it takes stands for
// a rule above and is held to it by a test that runs both on the same
// bytes:
// - PeekTopology(), and for the kernel's own T lines
//   PeekKernelTopologyLine() (StartsAsKernelTopology() and
//   ReadKernelTopology(), a word at a time): T lines split whole, a key's
//   value the piece after it, read as ReadTopology() reads Bus and Dev#.
//   tests/listing_test.cpp (PeekTopology.*) compares it with
//   SplitListingLine() and ReadTopology() on random lines and on kernel
//   lines with every byte changed, whole and cut, and holds it to the bytes
//   it is given with every cut put right before an unreadable page.
// - TextYieldsAPiece(), and for the kernel's own C and S lines
//   KernelTextYieldsAPiece(): C and S lines trimmed and split at line ends
//   and '=' only, a line whose text yields no piece logged as unparsed; and
//   the line-start search for T, S and C only: T, P and I lines split
//   whole always yield a piece.  tests/reader_choices_test.cpp
//   (ReaderChoices.PassingOver*) compares the reader that passes over with
//   the one that splits every line, on random listings and on lines whose
//   text ends at their line feed: the same result, record bytes, error
//   record and log messages in order.
#ifndef VEXOUSB_INTERNAL_LISTING_H
#define VEXOUSB_INTERNAL_LISTING_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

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

// A line as both readers take it, split once: its kind for the all-devices
// list and for the one-device reader (which also reads C lines), and, when
// its text yields no piece, that text and whether the list logs it too (it
// does not for C lines, which it ignores).  A C line that yields a piece is
// not split: neither reader reads its values.
struct SplitForBoth {
    LineKind list;
    LineKind oneDevice;
    const char *unparsed;
    bool listLogs;
    bool noMemory;
};
SplitForBoth SplitListingLineForBoth(char *line, TokenList &tokens);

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

namespace kernel_topology {

// The start of a topology line as the kernel prints it, 'N' a digit, and
// the bytes read with it: 48, in words of the machine's width, the first
// two bytes of the device number's three among them.
constexpr char kStart[] = "T:  Bus=NN Lev=NN Prnt=NN Port=NN Cnt=NN Dev#=";
constexpr size_t kStartLength = sizeof kStart - 1;
using Word = uintptr_t;
constexpr size_t kRead = 48;
constexpr size_t kWords = kRead / sizeof(Word);

// Per byte of the words: the template's byte where it is fixed, '0' where
// it is a digit, and the masks of both kinds; as bytes, so that the words
// loaded from them have the machine's byte order.
struct Masks {
    unsigned char fixed[kRead] = {};
    unsigned char fixedMask[kRead] = {};
    unsigned char zeros[kRead] = {};
    unsigned char digitMask[kRead] = {};
    unsigned char digitBias[kRead] = {};
    unsigned char digitHigh[kRead] = {};
};

constexpr Masks MakeMasks() {
    Masks m;
    for (size_t k = 0; k < kStartLength; ++k) {
        const bool digit = kStart[k] == 'N';
        m.fixed[k] = digit ? 0 : static_cast<unsigned char>(kStart[k]);
        m.fixedMask[k] = digit ? 0 : 0xff;
        m.zeros[k] = digit ? '0' : 0;
        m.digitMask[k] = digit ? 0xff : 0;
        m.digitBias[k] = digit ? 0x76 : 0;
        m.digitHigh[k] = digit ? 0x80 : 0;
    }
    return m;
}

inline constexpr Masks kMasks = MakeMasks();

inline Word WordAt(const void *bytes, size_t k) {
    Word word;
    memcpy(&word, static_cast<const char *>(bytes) + sizeof word * k, sizeof word);
    return word;
}

}  // namespace kernel_topology

// Whether the first 48 bytes of `line` (which must be readable) start as a
// topology line in the kernel's own form (kernel_topology::kStart), told a
// word at a time without a branch.  A digit byte d becomes d ^ '0' (0 to 9
// for a digit); adding 0x76 sets the top bit of anything above 9, and a
// byte of 0x80 or more has it set already; the carry out of such a byte
// can only set more bits.
inline bool StartsAsKernelTopology(const char *line) {
    using namespace kernel_topology;
    Word wrong = 0;
    for (size_t k = 0; k < kWords; ++k) {
        const Word word = WordAt(line, k);
        wrong |= (word & WordAt(kMasks.fixedMask, k)) ^ WordAt(kMasks.fixed, k);
        const Word digits = (word ^ WordAt(kMasks.zeros, k)) & WordAt(kMasks.digitMask, k);
        wrong |= ((digits + WordAt(kMasks.digitBias, k)) | digits) & WordAt(kMasks.digitHigh, k);
    }
    return wrong == 0;
}

// The peek of a line that StartsAsKernelTopology(), readable bytes of it:
// its bus, and its device number where it is printed as the kernel prints
// it ("%3d" and a blank, within the first 50 bytes); false, with the device
// number unset, where it is printed otherwise.
inline bool ReadKernelTopology(const char *line, size_t readable, TopologyPeek *peek) {
    peek->isTopology = true;
    peek->bus = (line[8] - '0') * 10 + (line[9] - '0');
    if (readable < 50 || line[49] != ' ') return false;
    const auto digit = [&](size_t k) { return static_cast<unsigned char>(line[k] - '0') < 10; };
    if (!digit(48)) return false;
    const bool tens = digit(47);
    const bool hundreds = tens && digit(46);
    if (!(tens || line[47] == ' ') || !(hundreds || line[46] == ' ')) return false;
    peek->devNum = (hundreds ? (line[46] - '0') * 100 : 0) + (tens ? (line[47] - '0') * 10 : 0) + (line[48] - '0');
    return true;
}

// The peek of a topology line in the kernel's own form whose device number
// is printed as the kernel prints it, told from its first 50 bytes without
// a call; false for any other line, which PeekTopology() tells.
inline bool PeekKernelTopologyLine(const char *line, size_t readable, TopologyPeek *peek) {
    return readable >= kernel_topology::kRead && StartsAsKernelTopology(line) &&
           ReadKernelTopology(line, readable, peek);
}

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
