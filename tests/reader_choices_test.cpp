// The one-device reader's shortcut against the full path it stands in for,
// run side by side on the same files: the pass over other devices' blocks
// (the list's one pass is held to its per-name lookups in
// list_one_pass_test.cpp).  Everything a caller can
// see must be the same: result, every byte of the records, the error record
// and every log message with its text and order.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "internal/device_info.h"

namespace {

// What a call left for its caller to see.
struct Outcome {
    int result = 0;
    std::string bytes;  // the records
    int code = 0;
    std::string file;
    int line = 0;
    std::vector<std::string> log;  // whole texts, source lines included

    bool operator==(const Outcome &) const = default;
};

void TakeErrorAndLog(Outcome &out) {
    out.code = ZANQErrGet();
    out.file = ZANQErrFileGet();
    out.line = ZANQErrLineGet();
    for (const harness::LogMessage &m : harness::TakeLog()) out.log.push_back(m.text);
}

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    os << "result " << o.result << ", error " << o.code << "@" << o.file << ":" << o.line << ", " << o.bytes.size()
       << " record bytes, log:";
    for (const std::string &m : o.log) os << "\n  " << m;
    return os;
}

// The one-device reader with the listing read whole, or as the entry point
// reads it, passing over other devices' blocks.
Outcome OneDevice(const char *name, int bus, int devNum, bool passOver) {
    ZANQErrClear();
    USB_DEV_INFO info = fixtures::MarkedRecord();
    vexousb::ListingReader reader(vexousb::Dialect::OneDevice);
    if (passOver) reader.WantOnly(bus, devNum);
    Outcome out;
    out.result = vexousb::ReadDeviceInfo(name, &info, bus, devNum, vexousb::MapScan::Names, reader);
    out.bytes.assign(reinterpret_cast<const char *>(&info), sizeof info);
    TakeErrorAndLog(out);
    return out;
}

template <size_t N>
const char *Pick(std::mt19937 &random, const char *const (&options)[N]) {
    return options[random() % N];
}

// A listing of well-formed and adversarial lines of every kind, over four
// devices on bus 1, some of whose blocks repeat, lack lines or break off.
std::string RandomListing(std::mt19937 &random) {
    const char *const starts[] = {"T:  ", "T:", "T",   "Tx ",  "T=", "P:  ", "P",    "S:  ", "S:", "S", "S=", "C:* ",
                                  "C:",   "C",  "C:*", "I:* ", "I:", "I",    "D:  ", "E:  ", "",   " ", "x"};
    const char *const pieces[] = {"Bus=01",
                                  "Bus=1",
                                  "Bus=02",
                                  "Bus=",
                                  "Bus",
                                  "Dev#=  1",
                                  "Dev#=2",
                                  "Dev#=  3",
                                  "Dev#=4",
                                  "Dev#",
                                  "Lev=01",
                                  "Port=02",
                                  "Spd=480",
                                  "Vendor=0abc",
                                  "Vendor=1d6b",
                                  "ProdID=0001",
                                  "ProdID=",
                                  "Rev= 1.00",
                                  "Manufacturer=Maker",
                                  "Product=Disk",
                                  "Product=",
                                  "SerialNumber=AB12",
                                  "#Ifs= 1",
                                  "#Ifs=",
                                  "Cls=08(stor.)",
                                  "Cls=07",
                                  "Cls=",
                                  "Sub=06",
                                  "Driver=usb-storage",
                                  "Driver=(none)",
                                  "=",
                                  "==",
                                  " ",
                                  "  ",
                                  "\t",
                                  "\r",
                                  "\v",
                                  "(",
                                  ")",
                                  "=\t=",
                                  "= =",
                                  "x",
                                  "01",
                                  "-3",
                                  "99999999999"};
    std::string listing;
    for (int n = 20 + random() % 60; n > 0; --n) {
        std::string line;
        if (random() % 4 == 0) {
            char topology[96];
            snprintf(topology, sizeof topology, "T:  Bus=%02d Lev=01 Prnt=01 Port=%02d Cnt=01 Dev#=%3d Spd=480\n",
                     1 + static_cast<int>(random() % 2 == 0 ? 0 : random() % 2), static_cast<int>(random() % 4),
                     1 + static_cast<int>(random() % 4));
            line = topology;
        } else {
            line = Pick(random, starts);
            for (int k = random() % 6; k > 0; --k)
                line += std::string(Pick(random, pieces)) + (random() % 2 ? " " : "");
            if (random() % 16 != 0) line += "\n";
        }
        listing += line;
    }
    return listing;
}

class ReaderChoices : public testing::Test {
protected:
    void SetUp() override {
        harness::WriteFile(fixtures::kMap, "0abc  Map Maker\n\t0001  Map Disk\n");
        harness::TakeLog();
    }
};

TEST_F(ReaderChoices, PassingOverOtherDevicesChangesNothing) {
    std::mt19937 random(16);
    for (int round = 0; round < 400; ++round) {
        const std::string listing = round == 0 ? std::string(fixtures::kExampleBlock) : RandomListing(random);
        harness::WriteFile(fixtures::kListing, listing);
        for (const auto &[bus, devNum] : {std::pair{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 1}, {0, 0}}) {
            SCOPED_TRACE(testing::Message() << "bus " << bus << " dev " << devNum << " of\n" << listing);
            const Outcome full = OneDevice("sdb", bus, devNum, false);
            ASSERT_EQ(OneDevice("sdb", bus, devNum, true), full);
        }
    }
}

TEST_F(ReaderChoices, PassingOverReadsBusAndDeviceNumberAsTheFullReadingDoes) {
    // A piece of white space that is no delimiter (CR, VT, FF) reads as 0,
    // however a number follows it after a delimiter; as does one of the
    // pieces the kernel's own lines hold.
    const char *const topologies[] = {
        "T:  Bus=01 Lev=01 Prnt=01 Port=02 Cnt=01 Dev#=\r 3 Spd=480\n",
        "T:  Bus=01 Lev=01 Prnt=01 Port=02 Cnt=01 Dev#=\v\f\t3\n",
        "T:  Bus=01 Lev=01 Prnt=01 Port=02 Cnt=01 Dev#=\r\n",
        "T:  Bus=01 Lev=01 Prnt=01 Port=02 Cnt=01 Dev#=\r+3\n",
        "T:  Bus=01 Lev=01 Prnt=01 Port=02 Cnt=01 Dev#=\r3\n",
        "T:  Bus=\r 1 Dev#=\r 3\n",
        "T:  Dev#=\r\t3 Bus=\r=1\n",
        "T:  Bus=1 Dev#=\r (3)\n",
        "T:  Bus=1 Dev#=\r\n",
    };
    for (const char *topology : topologies) {
        const std::string listing = std::string(topology) + "I:* If#= 0 Cls=08(stor.) Sub=06 Driver=usb-storage\n";
        harness::WriteFile(fixtures::kListing, listing);
        for (const auto &[bus, devNum] : {std::pair{1, 0}, {1, 3}, {0, 0}, {0, 3}}) {
            SCOPED_TRACE(testing::Message() << "bus " << bus << " dev " << devNum << " of\n" << listing);
            const Outcome full = OneDevice("sdb", bus, devNum, false);
            EXPECT_EQ(OneDevice("sdb", bus, devNum, true), full);
        }
    }
}

TEST_F(ReaderChoices, PassingOverReadsALineNoFurtherThanItsLineFeed) {
    // Topology and string lines inside another device's block whose text
    // ends at their line feed, followed by lines that would read as their
    // values: a topology line without a device number is device 0.
    const std::string hub =
        "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 2\n"
        "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n";
    const std::string disk = "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n";
    struct Case {
        const char *name;
        std::string listing;
    } cases[] = {
        {"no device number, a line of digits after it",
         hub + "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=\n5 x\n" + disk},
        {"no device number, a line of digits and a blank after it",
         hub + "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=\n  7\n" + disk},
        {"a string line of blanks, a line after it", hub + "S:  \nx=y\n" + disk},
        {"a configuration line of '=', a line after it", hub + "C:*=\n#Ifs= 1\n" + disk},
    };
    for (const Case &c : cases) {
        harness::WriteFile(fixtures::kListing, c.listing);
        for (const auto &[bus, devNum] : {std::pair{1, 0}, {1, 1}, {1, 5}, {1, 7}}) {
            SCOPED_TRACE(testing::Message() << c.name << ": bus " << bus << " dev " << devNum);
            const Outcome full = OneDevice("sdb", bus, devNum, false);
            EXPECT_EQ(OneDevice("sdb", bus, devNum, true), full);
        }
    }
}

}  // namespace
