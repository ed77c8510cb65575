// Files that any local user may have put at the library's input paths:
// FIFOs, sockets, devices and directories instead of files, sparse files of
// a terabyte, lines of 100 MiB.  Each call must return soon, through the
// path it has for a file that cannot be opened or read, within a few MiB of
// memory, and leave no descriptor behind or to a child.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "interpose.h"

namespace {

using fixtures::Recorded;

constexpr char kReaderDir[] = "pci0000:00/0000:00:1d.7/usb1/1-1";
constexpr char kDiskDir[] = "pci0000:00/0000:00:1d.7/usb1/1-1/1-1:1.0/host2";
constexpr char kOtherDir[] = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host4";
const std::string kAttribute = "/sys/devices/" + std::string(kOtherDir) + "/vexo_cardreader";
constexpr off_t kTerabyte = off_t{1} << 40;

// A call that blocks for good ends the test program instead of the run.
class Watchdog {
public:
    explicit Watchdog(unsigned seconds) { alarm(seconds); }
    ~Watchdog() { alarm(0); }
};

enum class Kind { Regular, Fifo, Socket, CharDevice, Directory, LongLine, Sparse };

const char *NameOf(Kind kind) {
    switch (kind) {
        case Kind::Regular:
            return "regular file";
        case Kind::Fifo:
            return "FIFO";
        case Kind::Socket:
            return "socket";
        case Kind::CharDevice:
            return "character device";
        case Kind::Directory:
            return "directory";
        case Kind::LongLine:
            return "100 MiB line first";
        case Kind::Sparse:
            return "sparse 1 TB file";
    }
    return "?";
}

void Fail(const std::string &what) { FAIL() << what << ": " << strerror(errno); }

// Writes content after a line of `lineBytes` bytes, a piece at a time, so
// that the test itself stays small.
void WriteAfterLongLine(const std::string &path, size_t lineBytes, const std::string &content) {
    harness::WriteFile(path, "");
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return Fail("open " + path);
    std::string piece = "S:  Product=";
    piece.resize(64 * 1024, 'x');
    for (size_t written = 0; written < lineBytes; written += piece.size())
        ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    const std::string rest = "\n" + content;
    ASSERT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    close(fd);
}

// Undoes Put(): a bound device is unmounted first.
void Clear(const std::string &path) {
    umount2(path.c_str(), MNT_DETACH);
    harness::Remove(path);
}

// Puts a file of `kind` at path; `content` is what a regular file holds.
void Put(const std::string &path, Kind kind, const std::string &content) {
    Clear(path);
    switch (kind) {
        case Kind::Regular:
            return harness::WriteFile(path, content);
        case Kind::Fifo:
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            if (mkfifo(path.c_str(), 0644) != 0) Fail("mkfifo " + path);
            return;
        case Kind::Socket:
            return harness::MakeSocket(path);
        case Kind::CharDevice:
            // The sandbox's /dev/zero bound over a file: a device that streams
            // zeros for ever.
            harness::WriteFile(path, "");
            if (mount("/dev/zero", path.c_str(), "none", MS_BIND, nullptr) != 0) Fail("bind /dev/zero");
            return;
        case Kind::Directory:
            return harness::MakeUnreadable(path);
        case Kind::LongLine:
            return WriteAfterLongLine(path, size_t{100} << 20, content);
        case Kind::Sparse:
            harness::WriteFile(path, "");
            if (truncate(path.c_str(), kTerabyte) != 0) Fail("truncate " + path);
            return;
    }
}

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The peak size of the process is the program's own only without a
// sanitizer or valgrind, whose allocators hold freed blocks back.
bool PeakIsMeaningful() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    return interpose::MallocFaultsWork();
#endif
}

std::string N(long value) { return std::to_string(value); }

// The log since the last call, appended to a summary.
std::string WithLog(std::string summary) {
    for (const std::string &text : harness::TakeLogTexts()) summary += " log=[" + text + "]";
    return summary;
}

// The appliance's files, each a small regular file.
void WriteAppliance() {
    harness::WriteFile(fixtures::kListing, fixtures::kExampleBlock);
    harness::WriteFile(fixtures::kUsbTable, "lp0=x/1/4\n");
    harness::WriteFile(fixtures::kSataTable, "sda=x/1/5\n");
    harness::WriteFile(fixtures::kMap, "0abc  Example Maker\n\t0001  Example Disk\n");
    harness::WriteFile(fixtures::kCardreaderList, "/devices/" + std::string(kReaderDir) + "\n");
    harness::MakeNode("sda", harness::Node::Opens);
    harness::MakeBlockDevice("sdb", kDiskDir);
    harness::MakeBlockDevice("sdc", kOtherDir, "1");
    harness::TakeLog();
}

struct InputPath {
    std::string path;
    std::string content;  // as a regular file
    std::function<std::string()> call;
    // What the call gives for the regular file, for a file that cannot be
    // opened (a FIFO, socket or device), and for one that cannot be read (a
    // directory, a line of more than 1 MiB).
    std::string regular, refused, unreadable;
};

std::vector<InputPath> InputPaths() {
    // Each result is taken before the recorded error that goes with it.
    auto usbTable = [] {
        int needed = 0;
        std::string s = "enum=" + N(VEXOUSBDevEnum(USB_TYPE_PRINTER, nullptr, 0, &needed));
        s += " " + Recorded();
        int bus = 0, devNum = 0;
        return WithLog(s + " num=" + N(VEXOUSBIGetNumByName("lp0", &bus, &devNum)));
    };
    auto sataTable = [] {
        int needed = 0;
        std::string s = "enum=" + N(VEXOUSBDevEnum(USB_TYPE_SATA_DISK, nullptr, 0, &needed));
        return WithLog(s + " " + Recorded());
    };
    auto listing = [] {
        USB_DEV_INFO info{};
        std::string s = "info=" + N(VEXOUSBIDevGetInfo("sdb", &info, 1, 3));
        s += " " + Recorded();
        ZANQErrClear();
        USB_DEV_INFO *list = nullptr;
        s += " list=" + N(VEXOUSBDevListGetInfo(&list));
        s += " " + Recorded();
        free(list);
        return WithLog(s);
    };
    auto map = [] {
        char manufacturer[128] = "own";
        char product[128] = "own";
        std::string s = "lookup=" + N(VEXOUSBIDevLookup(0x0abc, manufacturer, 128, 1, product, 128));
        return WithLog(s + " " + Recorded() + " " + manufacturer + "/" + product);
    };
    const std::string opened = "usb_is_cardreader:N Failed to open /sys/block/sdc/device/vexo_cardreader: ";
    return {
        {fixtures::kUsbTable, "lp0=x/1/4\n", usbTable, "enum=1 none num=0", "enum=0 none num=-1",
         "enum=-1 0x0a00@usb_dev_enum.cpp num=-1"},
        {fixtures::kSataTable, "sda=x/1/5\n", sataTable, "enum=1 none", "enum=0 none",
         "enum=-1 0x0a00@usb_dev_enum.cpp"},
        {fixtures::kListing, fixtures::kExampleBlock, listing, "info=0 none list=1 none",
         "info=-1 0x0900@usb_dev_get_info.cpp list=0 0x0900@usb_dev_list_get_info.cpp", "info=-1 none list=0 none"},
        {fixtures::kMap, "0abc  Example Maker\n\t0001  Example Disk\n", map, "lookup=0 none Example Maker/Example Disk",
         "lookup=-1 0x0900@usb_dev_lookup.cpp own/own", "lookup=-1 none own/own"},
        {fixtures::kCardreaderList, "/devices/" + std::string(kReaderDir) + "\n",
         [] { return WithLog("reader=" + N(VEXOUsbIsCardreader("sdb"))); }, "reader=1", "reader=0", "reader=0"},
        // Only the attribute's first byte is read: a long line there is as
        // harmless as any other content that is not "1".
        {kAttribute, "1", [] { return WithLog("reader=" + N(VEXOUsbIsCardreader("sdc"))); }, "reader=1",
         "reader=0 log=[" + opened + "No such device or address]", "reader=0"},
    };
}

TEST(HostileFiles, EveryInputPathAnswersSoonWithinAFewMiB) {
    const Kind kinds[] = {Kind::Regular,   Kind::Fifo,     Kind::Socket, Kind::CharDevice,
                          Kind::Directory, Kind::LongLine, Kind::Sparse};
    Watchdog watchdog(300);
    // The process's connection to the system log, made at its first
    // message and kept, is not one of the library's descriptors.
    syslog(LOG_INFO, "connected");
    harness::TakeLog();
    const long peakBefore = PeakKiB();
    for (const InputPath &input : InputPaths()) {
        for (Kind kind : kinds) {
            SCOPED_TRACE(input.path + ", " + NameOf(kind));
            WriteAppliance();
            Put(input.path, kind, input.content);
            ZANQErrClear();
            const int descriptors = OpenDescriptors();
            const std::string got = input.call();
            EXPECT_EQ(OpenDescriptors(), descriptors);
            switch (kind) {
                case Kind::Regular:
                    EXPECT_EQ(got, input.regular);
                    break;
                case Kind::Fifo:
                case Kind::Socket:
                case Kind::CharDevice:
                    EXPECT_EQ(got, input.refused);
                    break;
                case Kind::Directory:
                case Kind::LongLine:
                case Kind::Sparse:
                    EXPECT_EQ(got, input.unreadable);
                    break;
            }
            Clear(input.path);
        }
    }
    // Lines are read up to 1 MiB and split in a few MiB more.
    const long grownKiB = PeakKiB() - peakBefore;
    RecordProperty("PeakGrowthKiB", static_cast<int>(grownKiB));
    if (PeakIsMeaningful()) {
        EXPECT_LT(grownKiB, 16 * 1024);
    }
}

TEST(HostileFiles, DeviceNodesOfEveryKindAreProbedWithoutBlocking) {
    // A disk name counts when its node opens; nothing there may block.
    struct Case {
        Kind kind;
        int count;
    } cases[] = {{Kind::Regular, 1},    {Kind::Fifo, 1},      {Kind::Socket, 0},
                 {Kind::CharDevice, 1}, {Kind::Directory, 1}, {Kind::Sparse, 1}};
    Watchdog watchdog(60);
    WriteAppliance();
    harness::WriteFile(fixtures::kUsbTable, "sdq=x/1/3\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(NameOf(c.kind));
        Put("/dev/sdq", c.kind, "");
        const int descriptors = OpenDescriptors();
        int needed = 0;
        EXPECT_EQ(VEXOUSBDevEnum(USB_TYPE_DISK, nullptr, 0, &needed), c.count);
        USB_DEV_INFO info{};
        EXPECT_EQ(VEXOUSBDevGetInfo("sdq", &info), 0);
        EXPECT_EQ(OpenDescriptors(), descriptors);
        Clear("/dev/sdq");
    }
}

TEST(HostileFiles, EveryOpenIsCloseOnExecAndNeverAControllingTerminal) {
    WriteAppliance();
    harness::WriteFile(fixtures::kUsbTable, "sdb=x/1/3\nlp0=x/1/4\n");
    harness::MakeNode("sdb", harness::Node::Opens);
    // A block device node (of a number no driver has) is opened as a reader
    // would, so that a slot without a card can say so; every other node and
    // file without waiting.
    const bool haveBlockNode = mknod("/dev/sdq", S_IFBLK | 0600, makedev(240, 0)) == 0;
    if (haveBlockNode) harness::WriteFile(fixtures::kSataTable, "sdq=x/1/5\n");

    interpose::RecordOpens();
    USB_DEV_INFO *list = nullptr;
    VEXOUSBDevListGetInfo(&list);
    free(list);
    int needed = 0;
    VEXOUSBDevEnum(USB_TYPE_SATA_DISK, nullptr, 0, &needed);
    char manufacturer[128] = "";
    char product[128] = "";
    VEXOUSBIDevLookup(0x0abc, manufacturer, 128, 1, product, 128);
    VEXOUsbIsCardreader("sdb");
    VEXOUsbIsCardreader("sdc");
    const std::vector<interpose::OpenCall> opens = interpose::TakeOpens();
    harness::TakeLog();

    std::set<std::string> paths;
    for (const interpose::OpenCall &call : opens) {
        SCOPED_TRACE(call.path);
        paths.insert(call.path);
        EXPECT_NE(call.flags & O_CLOEXEC, 0);
        EXPECT_NE(call.flags & O_NOCTTY, 0);
        EXPECT_EQ(call.flags & O_ACCMODE, O_RDONLY);
        EXPECT_EQ((call.flags & O_NONBLOCK) != 0, call.path != "/dev/sdq");
    }
    std::set<std::string> expected = {fixtures::kListing, fixtures::kUsbTable,
                                      fixtures::kMap,     fixtures::kCardreaderList,
                                      "/dev/sdb",         "/sys/block/sdc/device/vexo_cardreader"};
    if (haveBlockNode) expected.insert({fixtures::kSataTable, "/dev/sdq"});
    for (const std::string &path : expected) EXPECT_EQ(paths.count(path), 1u) << path << " was not opened";
    harness::Remove("/dev/sdq");
}

// The input files that a child shows among its open descriptors, as
// `ls -l /proc/self/fd` prints them.
std::string InheritedInputs() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        execl("/bin/sh", "sh", "-c", "ls -l /proc/self/fd/", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string listing;
    char buffer[4096];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;)
        listing.append(buffer, static_cast<size_t>(got));
    close(out[0]);
    waitpid(child, nullptr, 0);
    std::string found;
    for (const char *path : {fixtures::kListing, fixtures::kUsbTable, fixtures::kMap, "/dev/sdb"})
        if (listing.find(std::string("-> ") + path) != std::string::npos) found += std::string(path) + " ";
    return found;
}

TEST(HostileFiles, AChildStartedDuringACallInheritsNoInputFile) {
    // A listing of many devices and a table whose names are probed and
    // looked up for each of them keep the calls at their files for a while.
    std::string listing;
    for (int dev = 1; dev <= 300; ++dev)
        listing += "T:  Bus=01 Lev=01 Prnt=01 Port=02 Cnt=01 Dev#=" + std::to_string(dev) +
                   " Spd=480\nP:  Vendor=0abc ProdID=0001\nI:  If#= 0 Cls=08(stor.) Driver=usb-storage\n";
    WriteAppliance();
    harness::WriteFile(fixtures::kListing, listing);
    harness::WriteFile(fixtures::kUsbTable, "sdb=x/1/3\nlp0=x/1/4\n");
    harness::MakeNode("sdb", harness::Node::Opens);

    std::atomic<bool> done{false};
    std::thread caller([&] {
        while (!done) {
            USB_DEV_INFO *list = nullptr;
            VEXOUSBDevListGetInfo(&list);
            free(list);
        }
    });
    std::vector<std::string> inherited;
    for (int i = 0; i < 100; ++i)
        if (std::string found = InheritedInputs(); !found.empty()) inherited.push_back(found);
    done = true;
    caller.join();
    harness::TakeLog();
    EXPECT_EQ(inherited, std::vector<std::string>{});
}

TEST(HostileFiles, FilesOf2GiBAndMoreAreReadLikeAnyOther) {
    // Each reader stops at its answer in the first bytes; the rest is a hole.
    constexpr off_t kThreeGiB = off_t{3} << 30;
    WriteAppliance();
    for (const char *path : {fixtures::kListing, fixtures::kUsbTable, fixtures::kMap, kAttribute.c_str()})
        ASSERT_EQ(truncate(path, kThreeGiB), 0) << path;
    int bus = 0, devNum = 0;
    EXPECT_EQ(VEXOUSBIGetNumByName("lp0", &bus, &devNum), 0);
    EXPECT_EQ(devNum, 4);
    USB_DEV_INFO info{};
    EXPECT_EQ(VEXOUSBIDevGetInfo("sdb", &info, 1, 3), 0);
    EXPECT_STREQ(info.szManufacturer, "Example Maker");
    EXPECT_EQ(VEXOUsbIsCardreader("sdc"), 1);
    EXPECT_EQ(harness::TakeLogTexts(), std::vector<std::string>{});
}

TEST(HostileFiles, InputTextInALogMessageIsCutAt1000Bytes) {
    struct Case {
        const char *name;
        size_t length;
        std::string logged;
    } cases[] = {
        {"999 bytes", 999, std::string(999, '=')},
        {"1000 bytes", 1000, std::string(1000, '=')},
        {"1001 bytes", 1001, std::string(1000, '=') + "..."},
        {"512 KiB", 1 << 19, std::string(1000, '=') + "..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A string line of nothing but '=' yields no piece and is logged.
        harness::WriteFile(fixtures::kListing, "S:  " + std::string(c.length, '=') + "\n");
        USB_DEV_INFO info{};
        EXPECT_EQ(VEXOUSBIDevGetInfo("sdb", &info, 1, 3), -1);
        EXPECT_EQ(harness::TakeLogTexts(),
                  std::vector<std::string>{"usb_dev_get_info:N fail to parse the line. [" + c.logged + "]"});
        // A caller's bus path without a '/'.
        std::string path(c.length, '=');
        EXPECT_EQ(VEXOUSBDevBusnoGetInfo(path.data(), &info), -1);
        EXPECT_EQ(
            harness::TakeLogTexts(),
            std::vector<std::string>{"VEXOUSBDevBusnoGetInfo(N): format error, szDeviceBusno = [" + c.logged + "]"});
    }
}

TEST(HostileFiles, ACardReaderLinkOutsideSysNamesNoDevice) {
    // /tmp/devices/... loses as many characters as /sys/devices/... would:
    // without the check it would pass for the reader's directory.
    harness::WriteFile(fixtures::kCardreaderList, "/devices/" + std::string(kReaderDir) + "\n");
    struct Case {
        const char *name;
        std::string target;
        int result;
    } cases[] = {
        {"below /sys", "/sys/devices/" + std::string(kDiskDir), 1},
        {"below /tmp", "/tmp/devices/" + std::string(kDiskDir), 0},
        {"/sys itself", "/sys", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(c.target);
        std::filesystem::create_directories("/sys/block/sdt");
        harness::Remove("/sys/block/sdt/device");
        std::filesystem::create_symlink(c.target, "/sys/block/sdt/device");
        EXPECT_EQ(VEXOUsbIsCardreader("sdt"), c.result);
    }
    harness::Remove("/tmp/devices");
    EXPECT_TRUE(harness::TakeLog().empty());
}

}  // namespace
