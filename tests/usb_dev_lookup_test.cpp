// VEXOUSBIDevLookup: vendor and product names from the name map.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fixtures.h"

namespace {

using fixtures::Recorded;

// Checks how a USB vendor and product id are turned into names from a text map, and when the
// strings the caller already holds are left in place. The fixture writes a hand-made map before
// each test; LookUp then makes one call with prefilled buffers and returns the result with both of
// them, so a table row can state the whole outcome. Other tests take the map away, pass bad
// arguments and short buffers, or swap in an excerpt of a real map.
const std::string kLongName(200, 'N');

// The order of the lines matters. In hex, 0x10abc starts with 10ab and 0x10001 with 1000, so
// comparing four digits alone would hit the two lines placed ahead of the real entries. 0abc comes
// twice, the second time with a product its first block lacks. 0ac3 has to stay last, because its
// case needs the end of the file, not another vendor line, to end the block.
const std::string kMap =
    "# the name map\n"
    "\n"
    "10ab  Would Match A Wide Id\n"
    "0abc  Example Maker\n"
    "\t1000  Would Match A Wide Product\n"
    "\t\t0001  two tabs: neither the product nor the end of the block\n"
    "\t0001  Example Disk  \n"
    "0ABD  Upper Maker\n"
    "\t00AF  Upper Product\n"
    "0abe\n"
    "\t0001\n"
    "0abf  Block Ends\n"
    "\n"
    "\t0002  Behind The Blank Line\n"
    "0ac1Glued Name\n"
    "0ac2 " +
    kLongName +
    "\n"
    "\t0001 " +
    kLongName +
    "\n"
    "1d6b  Linux Foundation\n"
    "\t0002  2.0 root hub\n"
    "0abc  Second Block Of Example Maker\n"
    "\t0009  Only In The Second Block\n"
    "0ac3  File Ends Inside The Block\n"
    "\t0001  Another Product\n";

// Also serves as the expected value in the tables, where "kernel maker" or "kernel product" means
// that the buffer kept its earlier text.
struct Lookup {
    int result;
    std::string manufacturer;
    std::string product;
};

// Fills both buffers first, so that a name left alone can be told from one overwritten with an
// empty string. At most 127 characters can come back from a 128-byte buffer.
Lookup LookUp(int vendor, const char *manufacturer, int product) {
    char man[128] = {};
    char prod[128] = {};
    snprintf(man, sizeof man, "%s", manufacturer);
    snprintf(prod, sizeof prod, "%s", "kernel product");
    int result = VEXOUSBIDevLookup(vendor, man, sizeof man, product, prod, sizeof prod);
    return {result, man, prod};
}

class DevLookup : public testing::Test {
protected:
    // Writes the map anew each time, since one test removes it and another replaces it, and clears
    // the error so that Recorded() starts at "none".
    void SetUp() override {
        harness::WriteFile(fixtures::kMap, kMap);
        ZANQErrClear();
    }
};

// A result of 0 does not mean that both names were found: a block closed by another vendor or a
// blank line gives 0 with the product unchanged, while one cut off by the end of the file gives -1
// although the manufacturer is already replaced. The map does hold names for 1d6b, so the
// unchanged strings of that row show that the lookup was skipped.
TEST_F(DevLookup, ResultsAndBuffersForEachCase) {
    struct Case {
        const char *name;
        int vendor;
        const char *manufacturer;
        int product;
        Lookup expected;
    } cases[] = {
        {"vendor and product found", 0x0abc, "kernel maker", 0x0001, {0, "Example Maker", "Example Disk"}},
        {"root hub vendor is never looked up", 0x1d6b, "kernel maker", 0x0002, {0, "kernel maker", "kernel product"}},
        {"the appliance's own maker keeps both",
         0x0abc,
         "Vexomark Incorporated",
         0x0001,
         {0, "Vexomark Incorporated", "kernel product"}},
        {"own maker in other case is looked up",
         0x0abc,
         "vexomark incorporated",
         0x0001,
         {0, "Example Maker", "Example Disk"}},
        {"own maker with more after it is looked up",
         0x0abc,
         "Vexomark Incorporated Ltd",
         0x0001,
         {0, "Example Maker", "Example Disk"}},
        {"vendor not in the map", 0x0dea, "kernel maker", 0x0001, {-1, "kernel maker", "kernel product"}},
        {"upper-case hex digits match", 0x0abd, "kernel maker", 0x00af, {0, "Upper Maker", "Upper Product"}},
        {"vendor line of only the digits", 0x0abe, "kernel maker", 0x0001, {0, "", ""}},
        {"block ended before the product", 0x0abf, "kernel maker", 0x0002, {0, "Block Ends", "kernel product"}},
        {"no blank needed after the id", 0x0ac1, "kernel maker", 0x0001, {0, "Glued Name", "kernel product"}},
        {"long names cut to 127",
         0x0ac2,
         "kernel maker",
         0x0001,
         {0, kLongName.substr(0, 127), kLongName.substr(0, 127)}},
        {"second block of a vendor is never read",
         0x0abc,
         "kernel maker",
         0x0009,
         {0, "Example Maker", "kernel product"}},
        {"file ends inside the vendor's block",
         0x0ac3,
         "kernel maker",
         0x0002,
         {-1, "File Ends Inside The Block", "kernel product"}},
        {"vendor id wider than four digits is not in the map",
         0x10abc,
         "kernel maker",
         0x0001,
         {-1, "kernel maker", "kernel product"}},
        {"negative vendor id is not in the map", -1, "kernel maker", 0x0001, {-1, "kernel maker", "kernel product"}},
        {"product id wider than four digits never matches",
         0x0abc,
         "kernel maker",
         0x10001,
         {0, "Example Maker", "kernel product"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Lookup got = LookUp(c.vendor, c.manufacturer, c.product);
        EXPECT_EQ(got.result, c.expected.result);
        EXPECT_EQ(got.manufacturer, c.expected.manufacturer);
        EXPECT_EQ(got.product, c.expected.product);
        EXPECT_EQ(Recorded(), "none");
    }
    EXPECT_TRUE(harness::TakeLog().empty());
}

TEST_F(DevLookup, MissingMapRecordsOpenAndKeepsTheKernelsStrings) {
    harness::Remove(fixtures::kMap);
    Lookup got = LookUp(0x0abc, "kernel maker", 0x0001);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.manufacturer, "kernel maker");
    EXPECT_EQ(got.product, "kernel product");
    // An id that is not in the map also gives -1 but records nothing, so this record is what tells
    // the two failures apart.
    EXPECT_EQ(Recorded(), "0x0900@usb_dev_lookup.cpp");
    EXPECT_TRUE(harness::TakeLog().empty());

    // The map is not opened at all for the cases decided before it.
    ZANQErrClear();
    // The map is still missing here, so an attempt to open it would show up in Recorded() below.
    EXPECT_EQ(LookUp(0x1d6b, "kernel maker", 1).result, 0);
    EXPECT_EQ(LookUp(0x0abc, "Vexomark Incorporated", 1).result, 0);
    EXPECT_EQ(LookUp(0x12345, "kernel maker", 1).result, -1);
    EXPECT_EQ(Recorded(), "none");
}

TEST_F(DevLookup, BadArgumentsAndSmallBuffers) {
    char man[128] = "kernel maker";
    char prod[128] = "kernel product";
    // Each call has a single bad argument, so the checks on man and prod also show that a good
    // buffer is not written before the call is refused.
    EXPECT_EQ(VEXOUSBIDevLookup(0x0abc, nullptr, 128, 1, prod, 128), -1);
    EXPECT_EQ(VEXOUSBIDevLookup(0x0abc, man, 128, 1, nullptr, 128), -1);
    EXPECT_EQ(VEXOUSBIDevLookup(0x0abc, man, -1, 1, prod, 128), -1);
    EXPECT_EQ(VEXOUSBIDevLookup(0x0abc, man, 128, 1, prod, -1), -1);
    EXPECT_STREQ(man, "kernel maker");
    EXPECT_STREQ(prod, "kernel product");
    EXPECT_EQ(Recorded(), "none");

    // Size 0 writes nothing; size 1 leaves room for the terminator alone;
    // a short buffer gets the name cut and zero-filled.
    char zero[4] = "zzz";
    char one[4] = "zzz";
    EXPECT_EQ(VEXOUSBIDevLookup(0x0abc, zero, 0, 1, one, 1), 0);
    EXPECT_STREQ(zero, "zzz");
    EXPECT_STREQ(one, "");
    EXPECT_EQ(one[1], 'z');
    char shortMan[8];
    memset(shortMan, 'x', sizeof shortMan);
    EXPECT_EQ(VEXOUSBIDevLookup(0x0abe, shortMan, sizeof shortMan, 0x7777, prod, 128), 0);
    // Compares all eight bytes, as a string comparison would stop at the first zero. The line of
    // 0abe has no name, so the whole buffer must be zeroed.
    EXPECT_EQ(std::string(shortMan, sizeof shortMan), std::string(8, '\0'));
    char cut[6];
    EXPECT_EQ(VEXOUSBIDevLookup(0x0abc, cut, sizeof cut, 0x7777, prod, 128), 0);
    EXPECT_STREQ(cut, "Examp");
}

// The map as a real release ships it: an excerpt of usb.ids 2025.07.26, cut
// from the package's file with whole vendor blocks (the first one, those
// around the cases and the last one), its comments (but for one line that
// cites a page of a HID document) and the sections after the vendors, kept
// in the tree so that a newer release cannot change it.
TEST_F(DevLookup, RealNameMapOfAUsbIdsRelease) {
    std::ifstream ids(VEXOUSB_TEST_DATA "/usb.ids-2025.07.26-excerpt", std::ios::binary);
    ASSERT_TRUE(ids);
    std::stringstream content;
    content << ids.rdbuf();
    harness::WriteFile(fixtures::kMap, content.str());
    // Product 0200 is missing from the last vendor's block, yet the result is 0 and not the -1 of
    // a file that ends inside a block, because further sections follow the vendors.
    struct Case {
        int vendor, product;
        Lookup expected;
    } cases[] = {
        {0x0781, 0x5567, {0, "SanDisk Corp.", "Cruzer Blade"}},
        {0x03f0, 0x2b17, {0, "HP, Inc", "LaserJet 1020"}},
        {0x046d, 0xc077, {0, "Logitech, Inc.", "Mouse"}},
        {0xffee, 0x0100, {0, "FNK Tech", "Card Reader Controller RTS5101/RTS5111/RTS5116"}},  // last vendor
        {0xffee, 0x0200, {0, "FNK Tech", "kernel product"}},
        {0xfffe, 0x0001, {-1, "kernel maker", "kernel product"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product);
        Lookup got = LookUp(c.vendor, "kernel maker", c.product);
        EXPECT_EQ(got.result, c.expected.result);
        EXPECT_EQ(got.manufacturer, c.expected.manufacturer);
        EXPECT_EQ(got.product, c.expected.product);
    }
}

}  // namespace
