// Benchmarks of the library's readers, each beside the baseline it is
// judged against (a raw read of the same file).  Run inside the sandbox, on
// fixtures written at the fixed paths; scripts/bench turns the figures into
// ratios.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/sandbox.h"
#include "vexocore.h"
#include "vexousb.h"

namespace {

constexpr char kMap[] = "/usr/vexo/etc.defaults/usb.map";
constexpr char kListing[] = "/proc/bus/usb/devices";

void WriteFile(const std::string &path, const std::string &content) {
    std::string dir = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    if (system(cmd.c_str()) != 0) abort();
    std::ofstream(path, std::ios::binary) << content;
}

std::string ReadAll(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The I/O floor: the file read in 64 KiB chunks.
void RawRead(benchmark::State &state, const char *path) {
    static char chunk[65536];
    for (auto _ : state) {
        int fd = open(path, O_RDONLY);
        size_t total = 0;
        ssize_t got;
        while ((got = read(fd, chunk, sizeof chunk)) > 0) total += static_cast<size_t>(got);
        close(fd);
        benchmark::DoNotOptimize(total);
    }
}

// The floor of a reader of the listing, the device table and the map: each
// read once in 64 KiB chunks.
void RawReadAll(benchmark::State &state) {
    static char chunk[65536];
    for (auto _ : state) {
        size_t total = 0;
        for (const char *path : {"/proc/bus/usb/devices", "/tmp/usbtab", "/usr/vexo/etc.defaults/usb.map"}) {
            int fd = open(path, O_RDONLY);
            ssize_t got;
            while ((got = read(fd, chunk, sizeof chunk)) > 0) total += static_cast<size_t>(got);
            close(fd);
        }
        benchmark::DoNotOptimize(total);
    }
}

// What a straightforward port costs: a getdelim pass.
void GetdelimPass(benchmark::State &state, const char *path) {
    for (auto _ : state) {
        FILE *file = fopen(path, "r");
        char *line = nullptr;
        size_t capacity = 0;
        size_t lines = 0;
        while (getdelim(&line, &capacity, '\n', file) != -1) ++lines;
        free(line);
        fclose(file);
        benchmark::DoNotOptimize(lines);
    }
}

void Lookup(benchmark::State &state, int vendor, int product) {
    char manufacturer[128];
    char name[128];
    for (auto _ : state) {
        strcpy(manufacturer, "kernel maker");
        benchmark::DoNotOptimize(VEXOUSBIDevLookup(vendor, manufacturer, 128, product, name, 128));
    }
}

std::string DeviceBlock(int bus, int dev, int interfaces, int vendor, int product) {
    char text[1024];
    std::string block;
    snprintf(text, sizeof text,
             "T:  Bus=%02d Lev=01 Prnt=01 Port=%02d Cnt=01 Dev#=%3d Spd=480  MxCh= 0\n"
             "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
             "P:  Vendor=%04x ProdID=%04x Rev= 1.00\n"
             "S:  Manufacturer=Maker %d\nS:  Product=Product %d\nS:  SerialNumber=SN%08d\n"
             "C:* #Ifs= %d Cfg#= 1 Atr=80 MxPwr=200mA\n",
             bus, dev % 8, dev, vendor, product, dev, dev, dev, interfaces);
    block += text;
    for (int i = 0; i < interfaces; ++i) {
        snprintf(text, sizeof text,
                 "I:* If#= %d Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n"
                 "E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms\nE:  Ad=02(O) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n",
                 i);
        block += text;
    }
    return block + "\n";
}

// The last device of a listing of `devices` on bus 1.
void DevGetInfoLast(benchmark::State &state, int devices) {
    USB_DEV_INFO info;
    for (auto _ : state) benchmark::DoNotOptimize(VEXOUSBIDevGetInfo("sdb", &info, 1, devices));
}

// The last device of a listing of `devices` numbered as Repeated() numbers
// them.
void DevGetInfoLastRepeated(benchmark::State &state, int devices) {
    USB_DEV_INFO info;
    const int bus = 1 + (devices - 1) / 127;
    const int devNum = 1 + (devices - 1) % 127;
    for (auto _ : state) benchmark::DoNotOptimize(VEXOUSBIDevGetInfo("sdb", &info, bus, devNum));
}

void DevListGetInfo(benchmark::State &state) {
    for (auto _ : state) {
        USB_DEV_INFO *list = nullptr;
        benchmark::DoNotOptimize(VEXOUSBDevListGetInfo(&list));
        free(list);
    }
}

#ifdef VEXOUSB_TOOL
// `vexousb list` as a whole process, its output and messages thrown away:
// what a user or a script waits for.
void ToolList(benchmark::State &state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char tool[] = VEXOUSB_TOOL;
    char list[] = "list";
    char *argv[] = {tool, list, nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, tool, &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start the tool");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the tool's list failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}
#endif

void DevEnum(benchmark::State &state) {
    int needed = 0;
    VEXOUSBDevEnum(USB_TYPE_PRINTER | USB_TYPE_IP, nullptr, 0, &needed);
    std::vector<char *> buffer(static_cast<size_t>(needed) / sizeof(char *) + 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(VEXOUSBDevEnum(USB_TYPE_PRINTER | USB_TYPE_IP, buffer.data(), needed, &needed));
}

// The same pass over the table without writing the names: the size query.
void DevEnumSizeQuery(benchmark::State &state) {
    int needed = 0;
    for (auto _ : state) benchmark::DoNotOptimize(VEXOUSBDevEnum(USB_TYPE_PRINTER | USB_TYPE_IP, nullptr, 0, &needed));
}

std::string Listing(int devices) {
    std::string listing;
    // Root hub ids: the name map is not consulted, so the figure is the reader's own.
    for (int dev = 1; dev <= devices; ++dev) listing += DeviceBlock(1, dev, 1, 0x1d6b, dev);
    return listing;
}

std::string EnumTable(int lines) {
    std::string table;
    for (int i = 0; i < lines; ++i)
        table += (i % 2 ? "lp" : "ip") + std::to_string(i) + "=/devices/pci0000:00/usb1/1-1/001/" +
                 std::to_string(i % 128) + "\n";
    return table;
}

// The device blocks of a listing: from each topology line to the next.
std::vector<std::string> Blocks(const std::string &listing) {
    std::vector<std::string> blocks;
    for (size_t at = listing.find("T:"); at != std::string::npos;) {
        size_t next = listing.find("\nT:", at);
        if (next != std::string::npos) ++next;
        blocks.push_back(listing.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return blocks;
}

// The blocks repeated in turn up to `devices` devices, numbered as the
// kernel numbers them (at most 127 devices on a bus): the device number
// and bus of each topology line are rewritten in place.
std::string Repeated(const std::vector<std::string> &blocks, int devices) {
    std::string listing;
    for (int i = 0; i < devices; ++i) {
        std::string block = blocks[static_cast<size_t>(i) % blocks.size()];
        char field[16];
        snprintf(field, sizeof field, "%02d", 1 + i / 127);
        block.replace(8, 2, field);
        snprintf(field, sizeof field, "%3d", 1 + i % 127);
        block.replace(block.find("Dev#=") + 5, 3, field);
        listing += block;
    }
    return listing;
}

// The sample appliance's blocks as a 2.4 kernel lists them: no blank line
// before a topology line, no mark of the active interface, and intervals
// in milliseconds of three digits.
std::string AsOldKernel(std::string listing) {
    auto replaceAll = [&](const std::string &from, const std::string &to) {
        for (size_t at = listing.find(from); at != std::string::npos; at = listing.find(from, at + to.size()))
            listing.replace(at, from.size(), to);
    };
    replaceAll("\n\n", "\n");
    replaceAll("I:* ", "I:  ");
    replaceAll("Ivl=0ms", "Ivl=  0ms");
    replaceAll("Ivl=125us", "Ivl=  1ms");
    return listing;
}

// A composite device of a current kernel: an interface association (A:
// lines), alternate settings without endpoints and a second configuration
// that is not active (its interfaces have no driver).
constexpr char kComposite[] =
    "T:  Bus=01 Lev=02 Prnt=02 Port=04 Cnt=05 Dev#=  7 Spd=480  MxCh= 0\n"
    "D:  Ver= 2.00 Cls=ef(misc ) Sub=02 Prot=01 MxPS=64 #Cfgs=  2\n"
    "P:  Vendor=046d ProdID=0825 Rev= 0.12\n"
    "S:  SerialNumber=A1B2C3D4\n"
    "C:* #Ifs= 4 Cfg#= 1 Atr=80 MxPwr=500mA\n"
    "A:  FirstIf#= 0 IfCount= 2 Cls=0e(video) Sub=03 Prot=00\n"
    "A:  FirstIf#= 2 IfCount= 2 Cls=01(audio) Sub=02 Prot=00\n"
    "I:* If#= 0 Alt= 0 #EPs= 1 Cls=0e(video) Sub=01 Prot=00 Driver=uvcvideo\n"
    "E:  Ad=87(I) Atr=03(Int.) MxPS=  16 Ivl=8ms\n"
    "I:* If#= 1 Alt= 0 #EPs= 0 Cls=0e(video) Sub=02 Prot=00 Driver=uvcvideo\n"
    "I:  If#= 1 Alt= 1 #EPs= 1 Cls=0e(video) Sub=02 Prot=00 Driver=uvcvideo\n"
    "E:  Ad=81(I) Atr=05(Isoc) MxPS= 192 Ivl=125us\n"
    "I:* If#= 2 Alt= 0 #EPs= 0 Cls=01(audio) Sub=01 Prot=00 Driver=snd-usb-audio\n"
    "I:* If#= 3 Alt= 0 #EPs= 0 Cls=01(audio) Sub=02 Prot=00 Driver=snd-usb-audio\n"
    "I:  If#= 3 Alt= 1 #EPs= 1 Cls=01(audio) Sub=02 Prot=00 Driver=snd-usb-audio\n"
    "E:  Ad=86(I) Atr=05(Isoc) MxPS=  68 Ivl=1ms\n"
    "C:  #Ifs= 1 Cfg#= 2 Atr=80 MxPwr=100mA\n"
    "I:  If#= 0 Alt= 0 #EPs= 1 Cls=ff(vend.) Sub=00 Prot=00 Driver=\n"
    "E:  Ad=82(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n"
    "\n";

// Sizes: the listing's devices, the device table's lines and the map's
// copies of usb.ids.
constexpr int kListingSizes[] = {64, 512, 1024};
// Listings of real shapes: the sample appliance's, as 2.4 kernels print it,
// and with a composite device among its blocks.
constexpr int kRealSizes[] = {512, 1024};
const char *const kRealShapes[] = {"sample", "old_kernel", "composite"};
constexpr int kEnumSizes[] = {1000, 10000, 100000};
constexpr int kMapCopies[] = {1, 4};

// The list's grid: listings of `devices` devices of real shapes (the sample
// appliance's blocks with a composite device among them, renumbered as the
// kernel numbers them) and device tables of `names` disk and printer names
// spread over the devices, each with its node; the whole usb.ids as the map.
constexpr int kGridDevices[] = {32, 512, 2048};
constexpr int kGridNames[] = {8, 32, 128};

std::string GridName(int k) {
    // Names of every class the list tags, each once: sda.., lp0.., usb0..,
    // mmcblk0..
    const int n = k / 4;
    switch (k % 4) {
        case 0:
            return "sd" + std::string(1, static_cast<char>('a' + n % 26)) +
                   (n >= 26 ? std::string(1, static_cast<char>('a' + n / 26)) : "");
        case 1:
            return "lp" + std::to_string(n);
        case 2:
            return "usb" + std::to_string(n);
        default:
            return "mmcblk" + std::to_string(n);
    }
}

std::string GridTable(int devices, int names) {
    std::string table;
    for (int k = 0; k < names; ++k) {
        const int i = static_cast<int>(static_cast<long long>(k) * devices / names);
        char path[64];
        snprintf(path, sizeof path, "/devices/pci0000:00/usb/x/%03d/%03d", 1 + i / 127, 1 + i % 127);
        table += GridName(k) + "=" + path + "\n";
    }
    return table;
}

void SetUpGrid(const std::vector<std::string> &blocks) {
    for (int devices : kGridDevices) {
        WriteFile("/tmp/grid" + std::to_string(devices), Repeated(blocks, devices));
        for (int names : kGridNames)
            WriteFile("/tmp/gridtab" + std::to_string(devices) + "x" + std::to_string(names),
                      GridTable(devices, names));
    }
}

void SetUpFixtures(const std::string &idsPath) {
    const std::string ids = ReadAll(idsPath.c_str());
    for (int copies : kMapCopies) {
        std::string map;
        for (int i = 0; i < copies; ++i) map += ids;
        WriteFile("/tmp/map" + std::to_string(copies), map);
    }
    for (int devices : kListingSizes) WriteFile("/tmp/listing" + std::to_string(devices), Listing(devices));
    const std::string sample = ReadAll(VEXOUSB_APPLIANCE "/proc/bus/usb/devices");
    std::vector<std::string> withComposite = Blocks(sample);
    withComposite.insert(withComposite.begin() + 3, kComposite);
    const std::vector<std::string> shapes[] = {Blocks(sample), Blocks(AsOldKernel(sample)), withComposite};
    for (size_t shape = 0; shape < std::size(kRealShapes); ++shape)
        for (int devices : kRealSizes)
            WriteFile("/tmp/" + std::string(kRealShapes[shape]) + std::to_string(devices),
                      Repeated(shapes[shape], devices));
    for (int lines : kEnumSizes) WriteFile("/tmp/usbtab" + std::to_string(lines), EnumTable(lines));
    SetUpGrid(withComposite);

    // 32 devices with 48 interface lines in all, ids spread over the map.
    std::string list;
    for (int dev = 1; dev <= 32; ++dev) list += DeviceBlock(2, dev, dev <= 16 ? 2 : 1, 0x0400 + dev * 0x1f0, dev);
    WriteFile("/tmp/listing32", list);
    std::string table;
    for (int i = 0; i < 8; ++i)
        table += "lp" + std::to_string(i) + "=/devices/x/002/" + std::to_string(i * 4 + 1) + "\n";
    WriteFile("/tmp/usbtab.list", table);
}

using Body = void (*)(benchmark::State &, int);

// The fixed paths that the benchmarks' files are put at.
const char *const kFixedPaths[] = {kListing, "/tmp/usbtab", kMap, "/dev/sdb", "/dev/sdc", "/dev/lp0"};

// A group: its files put at the fixed paths before each of its runs (the
// fixed paths it gives no file are removed, so that no other group's file
// takes part: a reader group measures the reader alone, without the name
// map's lookup, which has groups of its own), its baseline (the raw read of
// `baselineFile`) and its benchmarks, which get `argument`.
void Group(const std::string &name, const std::vector<std::pair<std::string, std::string>> &files,
           const std::string &baselineFile, const std::vector<std::pair<std::string, Body>> &runs, int argument) {
    auto contents = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    for (const auto &[from, to] : files) contents->emplace_back(to, ReadAll(from.c_str()));
    auto setup = [contents] {
        for (const char *path : kFixedPaths) unlink(path);
        for (const auto &[path, content] : *contents) WriteFile(path, content);
    };
    // Iterations are counted by the time that passes, which for a program
    // that starts another one is not the time it spends itself.
    benchmark::RegisterBenchmark((name + "/raw_read").c_str(), [setup, baselineFile](benchmark::State &s) {
        setup();
        RawRead(s, baselineFile.c_str());
    })->UseRealTime();
    for (const auto &[run, body] : runs)
        benchmark::RegisterBenchmark((name + "/" + run).c_str(), [setup, body, argument](benchmark::State &s) {
            setup();
            body(s, argument);
        })->UseRealTime();
}

// A group of the list's grid, judged against one raw read of each of the
// three files it reads; the names' nodes are put under /dev.
void GridGroup(int devices, int names) {
    const std::string table = "/tmp/gridtab" + std::to_string(devices) + "x" + std::to_string(names);
    auto contents = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    contents->emplace_back(kListing, ReadAll(("/tmp/grid" + std::to_string(devices)).c_str()));
    contents->emplace_back("/tmp/usbtab", ReadAll(table.c_str()));
    contents->emplace_back(kMap, ReadAll("/tmp/map1"));
    for (int k = 0; k < names; ++k) contents->emplace_back("/dev/" + GridName(k), "");
    auto setup = [contents] {
        for (const char *path : kFixedPaths) unlink(path);
        for (const auto &[path, content] : *contents) WriteFile(path, content);
    };
    const std::string name = "grid" + std::to_string(devices) + "x" + std::to_string(names);
    benchmark::RegisterBenchmark((name + "/raw_read").c_str(), [setup](benchmark::State &s) {
        setup();
        RawReadAll(s);
    })->UseRealTime();
    benchmark::RegisterBenchmark((name + "/dev_list_get_info").c_str(), [setup](benchmark::State &s) {
        setup();
        DevListGetInfo(s);
    })->UseRealTime();
#ifdef VEXOUSB_TOOL
    // `vexousb list` as a whole process on a machine of about 500 devices.
    if (devices != 512 || names != 32) return;
    benchmark::RegisterBenchmark((name + "/tool_list").c_str(), [setup](benchmark::State &s) {
        setup();
        ToolList(s);
    })->UseRealTime();
#endif
}

}  // namespace

int main(int argc, char **argv) {
    std::string error;
    if (!vexosandbox::Enter(&error)) {
        fprintf(stderr, "cannot enter the sandbox: %s\n", error.c_str());
        return 1;
    }
    const char *ids = getenv("VEXOUSB_BENCH_IDS");
    SetUpFixtures(ids != nullptr ? ids : "/usr/share/misc/usb.ids");

    // The list first: what the appliance's programs call most.
    const std::string appliance = VEXOUSB_APPLIANCE;
    const std::vector<std::pair<std::string, Body>> lists = {
        {"dev_list_get_info", [](benchmark::State &s, int) { DevListGetInfo(s); }},
#ifdef VEXOUSB_TOOL
        {"tool_list", [](benchmark::State &s, int) { ToolList(s); }},
#endif
    };
    Group("list_sample",
          {{appliance + "/proc/bus/usb/devices", kListing},
           {appliance + "/tmp/usbtab", "/tmp/usbtab"},
           {appliance + "/usr/vexo/etc.defaults/usb.map", kMap},
           {appliance + "/dev/sdb", "/dev/sdb"},
           {appliance + "/dev/sdc", "/dev/sdc"},
           {appliance + "/dev/lp0", "/dev/lp0"}},
          kListing, lists, 0);
    Group("list32", {{"/tmp/listing32", kListing}, {"/tmp/usbtab.list", "/tmp/usbtab"}, {"/tmp/map1", kMap}}, kListing,
          lists, 0);
    for (const char *shape : kRealShapes)
        for (int devices : kRealSizes)
            Group(shape + std::to_string(devices), {{"/tmp/" + std::string(shape) + std::to_string(devices), kListing}},
                  kListing, {{"dev_get_info_last", DevGetInfoLastRepeated}}, devices);
    for (int copies : kMapCopies)
        Group("map" + std::to_string(copies), {{"/tmp/map" + std::to_string(copies), kMap}}, kMap,
              {{"getdelim_pass", [](benchmark::State &s, int) { GetdelimPass(s, kMap); }},
               {"lookup_near_start", [](benchmark::State &s, int) { Lookup(s, 0x0001, 0x7778); }},
               {"lookup_near_end", [](benchmark::State &s, int) { Lookup(s, 0xffee, 0x0100); }},
               {"lookup_absent", [](benchmark::State &s, int) { Lookup(s, 0xfffe, 0x0001); }}},
              0);
    for (int devices : kListingSizes)
        Group("listing" + std::to_string(devices), {{"/tmp/listing" + std::to_string(devices), kListing}}, kListing,
              {{"dev_get_info_last", DevGetInfoLast}}, devices);
    for (int devices : kGridDevices)
        for (int names : kGridNames) GridGroup(devices, names);
    for (int lines : kEnumSizes)
        Group("enum" + std::to_string(lines), {{"/tmp/usbtab" + std::to_string(lines), "/tmp/usbtab"}}, "/tmp/usbtab",
              {{"dev_enum", [](benchmark::State &s, int) { DevEnum(s); }},
               {"dev_enum_size_query", [](benchmark::State &s, int) { DevEnumSizeQuery(s); }}},
              0);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
