// Capture tarballs as states: the one archive reader that vexousb diff and
// vexousb-sandbox share, on archives written here by Python's tarfile
// module (and by hand, header by header, where tarfile will not write the
// hostile form), and the rule for the links of a state, on state folders
// and on archives alike.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "usb_states.h"

namespace {

namespace fs = std::filesystem;

const std::string kWork = "/tmp/work";
const char kTable[] = "sdb=/x/001/003\n";

// Writes the archive `file` (below kWork) with Python: `entries` are
// calls of add(tar, NAME, ...) as the prelude defines it; every archive
// first holds a state's table and listing, below the folder `top` ("s/"
// or none).  A name ending in .tar is plain, any other gzip-compressed.
void WriteArchive(const std::string &file, const std::string &entries, const std::string &top = "s/") {
    harness::WriteFile(kWork + "/listing", usbstates::Hubs());
    const std::string script = R"(
import gzip, io, sys, tarfile
def add(t, name, kind='file', data=b'', target='', mtime=1700000000, mode=0o644):
    i = tarfile.TarInfo(name)
    i.mtime, i.mode = mtime, mode
    i.type = {'file': tarfile.REGTYPE, 'dir': tarfile.DIRTYPE, 'sym': tarfile.SYMTYPE, 'hard': tarfile.LNKTYPE,
              'fifo': tarfile.FIFOTYPE, 'block': tarfile.BLKTYPE}[kind]
    i.linkname = target
    i.size = len(data) if kind == 'file' else 0
    t.addfile(i, io.BytesIO(data) if kind == 'file' else None)
def zeros(t, name, size):
    i = tarfile.TarInfo(name)
    i.size = size
    t.addfile(i, io.BytesIO(bytes(size)))
# A header written by hand: tarfile checks what it writes.
def raw(out, name, kind, size, body=b''):
    h = bytearray(512)
    h[0:len(name)] = name.encode()
    h[100:108], h[108:116], h[116:124] = b'0000644\0', b'0000000\0', b'0000000\0'
    h[124:136], h[136:148] = ('%011o\0' % size).encode(), b'00000000000\0'
    h[148:156], h[156:157], h[257:265] = b' ' * 8, kind, b'ustar\x0000'
    h[148:156] = ('%06o\0 ' % sum(h)).encode()
    out.write(bytes(h) + body + bytes(-len(body) % 512))
TOP = sys.argv[3] if len(sys.argv) > 3 else ''
buffer = io.BytesIO()
t = tarfile.open(fileobj=buffer, mode='w', format=tarfile.PAX_FORMAT)
add(t, TOP + 'tmp/usbtab', data=b'sdb=/x/001/003\n')
add(t, TOP + 'proc/bus/usb/devices', data=open(sys.argv[2], 'rb').read())
)" + entries + R"(
t.close()
name = sys.argv[1]
data = buffer.getvalue()
open(name, 'wb').write(data if name.endswith('.tar') else gzip.compress(data, 1))
)";
    harness::WriteFile(kWork + "/make.py", script);
    const harness::CommandRun run =
        harness::RunShell("python3 " + kWork + "/make.py " + kWork + "/" + file + " " + kWork + "/listing " + top);
    ASSERT_EQ(run.status, 0) << run.err;
}

harness::CommandRun Sandbox(const std::string &args) {
    return harness::RunShell(std::string(VEXOUSB_SANDBOX_TOOL) + " --quiet " + args);
}

harness::CommandRun Diff(const std::string &args) {
    return harness::RunShell("unset VEXOUSB_SANDBOX_STATE; " + std::string(VEXOUSB_TOOL) + " diff " + args);
}

// A state folder with the table and listing that WriteArchive() puts in
// each archive, for the other side of a diff.
void WriteTableState(const std::string &dir) {
    harness::Remove(dir);
    harness::WriteFile(dir + "/tmp/usbtab", kTable);
    harness::WriteFile(dir + "/proc/bus/usb/devices", usbstates::Hubs());
}

// The variables that make a command's first write of an unpacked
// s/tmp/usbtab wait until kWork/stalled, which it writes, is removed.  The
// unpacking process sees nothing of kWork yet: it writes the mark through
// a descriptor of the folder that the shell holds (9).
std::string Stalled() {
    return "exec 9<" + kWork +
           "; LD_PRELOAD=" VEXOUSB_STALL_WRITE
           " VEXOUSB_STALL_PATH=s/tmp/usbtab VEXOUSB_STALL_MARK=/proc/$$/fd/9/stalled "
           "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" ";
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness::Remove(kWork);
        fs::create_directories(kWork);
    }
    void TearDown() override { harness::Remove(kWork); }
};

// Archives of every form a state may take are replayed: gzip-compressed or
// plain, its state a folder below the top or the top itself, a hard link
// to a file unpacked before it, a time far past what tar's octal field
// holds, folders that claim no permission at all.
TEST_F(ArchiveTest, StatesInArchivesAreReplayed) {
    struct Row {
        const char *name;
        const char *file;
        std::string entries;
        std::string command;  // run in the sandbox on the archive
        std::string out;
        std::string top = "s/";
    };
    const Row rows[] = {
        {"gzip-compressed", "s.tar.gz", "", "cat /tmp/usbtab", kTable},
        {"plain tar", "s.tar", "", "cat /tmp/usbtab", kTable},
        {"the state at the top", "top.tgz", "add(t, 'tmp/satatab', data=b'sda=/y/001/002\\n')\n", "cat /tmp/satatab",
         "sda=/y/001/002\n", ""},
        {"a hard link to a file before it", "hard.tgz", "add(t, 's/tmp/satatab', 'hard', target='s/tmp/usbtab')\n",
         "cat /tmp/satatab", kTable},
        {"a time of 2^58 seconds", "late.tgz", "add(t, 's/tmp/cardreader', data=b'sdc\\n', mtime=2**58)\n",
         "cat /tmp/cardreader", "sdc\n"},
        {"a mode-0 and a read-only folder", "modes.tgz",
         "add(t, 's/tmp/closed', 'dir', mode=0)\nadd(t, 's/tmp/closed/f', data=b'a\\n')\n"
         "add(t, 's/tmp/ro', 'dir', mode=0o555)\nadd(t, 's/tmp/ro/f', data=b'b\\n')\n",
         "cat /tmp/closed/f /tmp/ro/f", "a\nb\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WriteArchive(row.file, row.entries, row.top);
        const harness::CommandRun run = Sandbox(kWork + "/" + row.file + " -- " + row.command);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, row.out) << run.err;
    }
}

// Each entry's header is checked before anything of it is written, and a
// cap stops the read where it is passed: the rest of a bomb is never read
// (a damaged tail after the cap would otherwise be what is said).  The same
// refusal from vexousb diff and from vexousb-sandbox.
TEST_F(ArchiveTest, HostileArchivesAreRefused) {
    const std::string eightMiB = std::to_string(8 << 20);
    const std::string bomb = "for k in range(9): zeros(t, 's/tmp/f%d' % k, " + eightMiB +
                             ")\n"
                             "t.fileobj.write(b'damaged' * 1000)\n";
    struct Row {
        const char *name;
        std::string entries;
        std::string reason;
    };
    const Row rows[] = {
        {"a FIFO", "add(t, 's/tmp/fifo', 'fifo')\n",
         "refused: it has an entry that is no file, folder or link: s/tmp/fifo (a FIFO)"},
        {"a block device node", "add(t, 's/dev/sda', 'block')\n",
         "refused: it has an entry that is no file, folder or link: s/dev/sda (a block device node)"},
        {"an absolute name", "add(t, '/tmp/planted')\n",
         "refused: it has an entry with an absolute name: /tmp/planted"},
        {"a name with ..", "add(t, 's/../planted')\n",
         "refused: it has an entry whose name leaves its folder: s/../planted"},
        {"an entry below a link", "add(t, 's/via', 'sym', target='tmp')\nadd(t, 's/via/usbtab')\n",
         "refused: it has an entry below a link: s/via/usbtab"},
        {"an entry below a link, times of 2^58",
         "add(t, 's/via', 'sym', target='tmp', mtime=2**58)\n"
         "add(t, 's/via/usbtab', mtime=2**58)\n",
         "refused: it has an entry below a link: s/via/usbtab"},
        {"a hard link to a link, then a file through it",
         "add(t, 's/l', 'sym', target='tmp')\nadd(t, 's/h', 'hard', target='s/l')\nadd(t, 's/h/x')\n",
         "refused: it has a hard link to what is not a file unpacked before it: s/h link to s/l"},
        {"a hard link out, absolute", "add(t, 's/tmp/h', 'hard', target='/etc/hostname')\n",
         "refused: it has a hard link out of its folder: s/tmp/h link to /etc/hostname"},
        {"a hard link out, relative", "add(t, 's/tmp/h', 'hard', target='../etc/hostname')\n",
         "refused: it has a hard link out of its folder: s/tmp/h link to ../etc/hostname"},
        {"a hard link to a file after it", "add(t, 's/tmp/h', 'hard', target='s/tmp/later')\nadd(t, 's/tmp/later')\n",
         "refused: it has a hard link to what is not a file unpacked before it: s/tmp/h link to s/tmp/later"},
        {"two entries of one name", "add(t, 's/tmp/usbtab', data=b'other')\n",
         "refused: it has two entries named s/tmp/usbtab"},
        {"a file over 8 MiB", "zeros(t, 's/tmp/big', " + eightMiB + " + 1)\n",
         "refused: s/tmp/big: more than the 8 MiB a file of a state may hold"},
        {"a bomb of files over 64 MiB in all", bomb,
         "refused: s/tmp/f7: the files hold more than the 64 MiB a state may hold"},
        {"a pax header that claims 1 GiB",
         "raw(t.fileobj, 'x/PaxHeader', b'x', 1 << 30, b'30 path=s/tmp/cardreader\\n')\n", "refused: it is damaged: "},
        {"a long name's header over 64 KiB",
         "raw(t.fileobj, '././@LongLink', b'L', 500000, b's/' + b'n' * 499997 + b'\\0')\nadd(t, 'placeholder')\n",
         "refused: it has an entry whose headers take more than 64 KiB"},
        {"folders nested 70 deep", "add(t, 's/tmp/' + 'd/' * 70 + 'f')\n",
         "refused: it has an entry nested deeper than a state may nest: s/tmp/d/d/"},
    };
    WriteTableState(kWork + "/a");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WriteArchive("x.tgz", row.entries);
        const harness::CommandRun diff = Diff(kWork + "/a " + kWork + "/x.tgz");
        EXPECT_EQ(diff.status, 3);
        EXPECT_NE(diff.err.find("vexousb: cannot read B (" + kWork + "/x.tgz): " + row.reason), std::string::npos)
            << diff.err;
        const harness::CommandRun sandbox = Sandbox(kWork + "/x.tgz -- true");
        EXPECT_EQ(sandbox.status, 125);
        EXPECT_NE(sandbox.err.find("vexousb-sandbox: " + kWork + "/x.tgz: " + row.reason), std::string::npos)
            << sandbox.err;
    }
}

// More entries than a state may hold stop the read at the one past the cap,
// the folders on the way that no entry names counted as the state's copy
// counts them; and the names held while reading are capped too.
TEST_F(ArchiveTest, TooManyEntriesOrNamesAreRefused) {
    struct Row {
        const char *name;
        std::string entries;
        std::string reason;
    };
    const Row rows[] = {
        {"100000 entries and more", "for k in range(100000): add(t, 's/tmp/e%d' % k)\n",
         "refused: it has more than the 100000 entries a state may hold"},
        {"3500 files, each below 30 folders of its own",
         "for k in range(3500): add(t, 's/tmp/%d/' % k + 'a/' * 29 + 'f')\n",
         "refused: it has more than the 100000 entries a state may hold"},
        {"names of 20 folders of 200 bytes, 2000 times",
         "for k in range(2000): add(t, 's/tmp/%d/' % k + ('n' * 200 + '/') * 19 + 'f')\n",
         "refused: its names take more than 32 MiB, far more than a state's"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WriteArchive("many.tgz", row.entries);
        const harness::CommandRun run = Sandbox(kWork + "/many.tgz -- true");
        EXPECT_EQ(run.status, 125);
        EXPECT_NE(run.err.find(row.reason), std::string::npos) << run.err;
    }
}

// diff takes a plain tar as it takes a gzip-compressed one, and says of
// anything else that it is no tar archive, in one line.
TEST_F(ArchiveTest, DiffSaysWhatIsNoTarArchive) {
    WriteTableState(kWork + "/a");
    WriteArchive("s.tar", "");
    const harness::CommandRun same = Diff(kWork + "/a " + kWork + "/s.tar");
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "");
    struct Row {
        const char *name;
        std::string content;
    } rows[] = {{"text", "sdb=/x/001/003\n"}, {"empty", ""}, {"gzip of text", std::string("\x1f\x8b", 2) + "junk"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        harness::WriteFile(kWork + "/notes", row.content);
        const harness::CommandRun run = Diff(kWork + "/a " + kWork + "/notes");
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.err, "vexousb: cannot read B (" + kWork + "/notes): not a tar archive\n");
    }
}

// The links of a state are taken only when they resolve inside the state as
// replayed, where the state's top is `/` and only the fixed paths are the
// state's: the same rule for a state folder (followed or not) and for an
// archive of it.
TEST_F(ArchiveTest, LinksThatLeaveTheStateAreRefused) {
    struct Row {
        const char *name;
        const char *at;
        const char *target;
        const char *why;  // empty: taken
    };
    const Row rows[] = {
        {"absolute, to a host file", "tmp/satatab", "/etc/hostname",
         "it leads out of the state's paths (/tmp, /proc/bus, /dev, /sys, /usr/vexo)"},
        {"relative, climbing out", "tmp/satatab", "../../../../../../etc/hostname", "it climbs above the state's top"},
        {"relative, to a host folder", "tmp/satatab", "../var/lib/secret", "it leads out of the state's paths"},
        {"/sys/.. to /proc", "proc/bus/usb/devices", "/sys/../proc/self/mountinfo", "it has \"..\" after a name"},
        {"/dev/.. to /etc", "tmp/satatab", "/dev/../etc/hostname", "it has \"..\" after a name"},
        {"a process's descriptors", "tmp/satatab", "/dev/fd/0", "it leads to /dev/fd, a process's descriptors"},
        {"the host's folder bound into /tmp", "tmp/satatab", "/tmp/work/secret",
         "it leads to /tmp/work, which is the host's"},
        {"relative, as the kernel's", "sys/bus/usb/devices/1-1", "../../../devices/pci0000:00/usb1/1-1", ""},
        {"absolute, into the state's sysfs", "sys/block/sdb/device", "/sys/devices/pci0000:00/usb1/1-1", ""},
        {"to another file of the state", "tmp/satatab", "usbtab", ""},
    };
    harness::WriteFile(kWork + "/secret", "secret\n");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string state = kWork + "/s";
        WriteTableState(state);
        fs::create_directories(fs::path(state + "/" + row.at).parent_path());
        fs::remove(state + "/" + row.at);
        fs::create_symlink(row.target, state + "/" + row.at);
        const harness::CommandRun tar = harness::RunShell("tar -C " + kWork + " -czf " + kWork + "/s.tgz s");
        ASSERT_EQ(tar.status, 0) << tar.err;
        const std::string shown = std::string(row.at) + " -> " + row.target;
        for (const std::string &given : {state, "--follow " + state, kWork + "/s.tgz"}) {
            SCOPED_TRACE(given);
            const harness::CommandRun run = Sandbox(given + " -- readlink /" + row.at);
            if (row.why[0] == '\0') {
                EXPECT_EQ(run.status, 0) << run.err;
                EXPECT_EQ(run.out, std::string(row.target) + "\n");
                continue;
            }
            EXPECT_EQ(run.status, 125);
            EXPECT_NE(run.err.find(shown + ": a link that does not stay inside the state (" + row.why),
                      std::string::npos)
                << run.err;
        }
    }
}

// What diff reads is what it checked: the archive is opened once, so a
// swap of the file while diff reads it changes nothing of what it reads.
// The reading process is held at its first write until the swap is made.
TEST_F(ArchiveTest, DiffReadsTheArchiveItOpened) {
    WriteTableState(kWork + "/a");
    WriteArchive("s.tgz", "");
    WriteArchive("evil.tgz", "add(t, 's/tmp/fifo', 'fifo')\nadd(t, 's/tmp/satatab', data=b'sda=/evil\\n')\n");
    const std::string stall = Stalled();
    const std::string swap = "for i in $(seq 500); do test -e " + kWork + "/stalled && break; sleep 0.01; done; mv " +
                             kWork + "/evil.tgz " + kWork + "/s.tgz; rm " + kWork + "/stalled";
    const harness::CommandRun run =
        harness::RunShell("unset VEXOUSB_SANDBOX_STATE; (" + swap + ") & " + stall + VEXOUSB_TOOL + " diff " + kWork +
                          "/a " + kWork + "/s.tgz; status=$?; wait; exit $status");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(kWork + "/evil.tgz"));  // the swap was made
}

// diff killed while it unpacks leaves nothing behind: the reading process
// ends with it, and what was unpacked was only ever in that process's
// memory file systems.  diff is started here with the signals' standard
// dispositions (a shell's background job would ignore SIGINT and SIGQUIT).
TEST_F(ArchiveTest, DiffKilledWhileUnpackingLeavesNothing) {
    WriteTableState(kWork + "/a");
    WriteArchive("s.tgz", "");
    const int folder = open(kWork.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    // The environment and arguments are made before fork(): the child of a
    // test program with threads only execs.
    std::vector<std::string> environment;
    for (char **variable = environ; *variable != nullptr; ++variable)
        if (strncmp(*variable, "ASAN_OPTIONS=", 13) != 0 && strncmp(*variable, "VEXOUSB_SANDBOX_STATE=", 22) != 0)
            environment.push_back(*variable);
    const char *asan = getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    environment.push_back("LD_PRELOAD=" VEXOUSB_STALL_WRITE);
    environment.push_back("VEXOUSB_STALL_PATH=s/tmp/usbtab");
    environment.push_back("VEXOUSB_STALL_MARK=/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(folder) +
                          "/stalled");
    std::vector<char *> envp;
    for (std::string &variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string a = kWork + "/a", b = kWork + "/s.tgz";
    const char *argv[] = {VEXOUSB_TOOL, "diff", a.c_str(), b.c_str(), nullptr};
    const std::string mark = kWork + "/stalled";
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        harness::Remove(mark);
        const pid_t diff = fork();
        ASSERT_GE(diff, 0);
        if (diff == 0) {
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(s, &standard, nullptr);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execve(argv[0], const_cast<char **>(argv), envp.data());
            _exit(127);
        }
        for (int wait = 0; wait < 1000 && !fs::exists(mark); ++wait) usleep(10000);
        ASSERT_TRUE(fs::exists(mark));
        std::ifstream told(mark);
        pid_t reader = 0;
        told >> reader;
        ASSERT_EQ(kill(diff, signal), 0);
        int status = 0;
        ASSERT_EQ(waitpid(diff, &status, 0), diff);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        // Killed with its parent, the reader goes (it is a zombie until reaped).
        bool gone = false;
        for (int wait = 0; wait < 200 && !gone; ++wait) {
            std::ifstream stat("/proc/" + std::to_string(reader) + "/stat");
            std::string pid, name, state;
            gone = !(stat >> pid >> name >> state) || state == "Z";
            if (!gone) usleep(10000);
        }
        EXPECT_TRUE(gone) << reader;
        if (!gone) kill(reader, SIGKILL);
        for (const auto &entry : fs::directory_iterator("/tmp"))
            EXPECT_EQ(entry.path().filename().string().rfind("vexousb-diff.", 0), std::string::npos) << entry.path();
    }
    close(folder);
}

// Unprivileged, an archive with a mode-0 and a read-only folder is read
// whole (the answer is the true one), and nothing of it is left anywhere.
TEST_F(ArchiveTest, UnprivilegedDiffOfLockedFolders) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime runs a thread of its own in the tool, and
    // the kernel refuses a new user namespace to a process of more than one
    // thread (EINVAL): unprivileged, diff cannot replay a state in that build.
    GTEST_SKIP() << "no unprivileged sandbox under ThreadSanitizer";
#endif
    const harness::CommandRun probe =
        harness::RunShell("setpriv --reuid=65534 --regid=65534 --clear-groups unshare -Urm true");
    if (probe.status != 0) GTEST_SKIP() << "no user namespace for user 65534 here: " << probe.err;
    // A has a disk that the archive's state has not: the true answer is 1.
    WriteTableState(kWork + "/a");
    harness::WriteFile(kWork + "/a/proc/bus/usb/devices", usbstates::Hubs() + usbstates::Block(usbstates::Disk(0, 3)));
    WriteArchive("s.tgz",
                 "add(t, 's/tmp/closed', 'dir', mode=0)\nadd(t, 's/tmp/closed/f', data=b'a\\n')\n"
                 "add(t, 's/tmp/ro', 'dir', mode=0o555)\nadd(t, 's/tmp/ro/f', data=b'b\\n')\n");
    ASSERT_EQ(chmod(kWork.c_str(), 0755), 0);
    const harness::CommandRun run =
        harness::RunShell("unset VEXOUSB_SANDBOX_STATE; cd / && setpriv --reuid=65534 --regid=65534 --clear-groups " +
                          std::string(VEXOUSB_TOOL) + " diff " + kWork + "/a " + kWork + "/s.tgz");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find("\nremoved 1-1.1 0781:5567"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
    for (const auto &entry : fs::directory_iterator("/tmp"))
        EXPECT_EQ(entry.path().filename().string().rfind("vexousb-diff.", 0), std::string::npos) << entry.path();
}

}  // namespace
