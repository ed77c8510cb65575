// Benchmarks of the library's readers, each beside the baseline it is
// judged against (a raw read of the same file).  Run inside the sandbox, on
// fixtures written at the fixed paths; scripts/bench turns the figures into
// ratios.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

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

void DevGetInfoLast(benchmark::State &state) {
    USB_DEV_INFO info;
    for (auto _ : state) benchmark::DoNotOptimize(VEXOUSBIDevGetInfo("sdb", &info, 1, 64));
}

void DevListGetInfo(benchmark::State &state) {
    for (auto _ : state) {
        USB_DEV_INFO *list = nullptr;
        benchmark::DoNotOptimize(VEXOUSBDevListGetInfo(&list));
        free(list);
    }
}

void DevEnum(benchmark::State &state) {
    static char *buffer[16384];
    for (auto _ : state) {
        int needed = 0;
        benchmark::DoNotOptimize(VEXOUSBDevEnum(USB_TYPE_PRINTER | USB_TYPE_IP, buffer, sizeof buffer, &needed));
    }
}

void SetUpFixtures(const std::string &idsPath) {
    WriteFile(kMap, ReadAll(idsPath.c_str()));

    std::string listing;
    // Root hub ids: the name map is not consulted, so the figure is the reader's own.
    for (int dev = 1; dev <= 64; ++dev) listing += DeviceBlock(1, dev, 1, 0x1d6b, dev);
    WriteFile("/tmp/listing64", listing);

    // 32 devices with 48 interface lines in all, ids spread over the map.
    std::string list;
    for (int dev = 1; dev <= 32; ++dev) list += DeviceBlock(2, dev, dev <= 16 ? 2 : 1, 0x0400 + dev * 0x1f0, dev);
    WriteFile("/tmp/listing32", list);
    std::string table;
    for (int i = 0; i < 8; ++i) table += "lp" + std::to_string(i) + "=/devices/x/002/" + std::to_string(i * 4 + 1) + "\n";
    WriteFile("/tmp/usbtab.list", table);

    std::string enumTable;
    for (int i = 0; i < 1000; ++i)
        enumTable += (i % 2 ? "lp" : "ip") + std::to_string(i) + "=/devices/pci0000:00/usb1/1-1/001/" +
                     std::to_string(i % 128) + "\n";
    WriteFile("/tmp/usbtab.enum", enumTable);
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

    // Each group states the files it reads; the group's baseline and its
    // benchmark run on the same files.
    static const std::string listing64 = ReadAll("/tmp/listing64");
    static const std::string listing32 = ReadAll("/tmp/listing32");
    static const std::string table32 = ReadAll("/tmp/usbtab.list");
    static const std::string table1000 = ReadAll("/tmp/usbtab.enum");
    auto with = [](void (*setup)(), auto body) {
        return [setup, body](benchmark::State &state) {
            setup();
            body(state);
        };
    };
    auto none = [] {};
    auto one = [] { WriteFile(kListing, listing64); };
    auto list = [] {
        WriteFile(kListing, listing32);
        WriteFile("/tmp/usbtab", table32);
    };
    auto table = [] { WriteFile("/tmp/usbtab", table1000); };

    benchmark::RegisterBenchmark("map/raw_read", with(none, [](benchmark::State &s) { RawRead(s, kMap); }));
    benchmark::RegisterBenchmark("map/getdelim_pass", with(none, [](benchmark::State &s) { GetdelimPass(s, kMap); }));
    benchmark::RegisterBenchmark("map/lookup_near_start", with(none, [](benchmark::State &s) { Lookup(s, 0x0001, 0x7778); }));
    benchmark::RegisterBenchmark("map/lookup_near_end", with(none, [](benchmark::State &s) { Lookup(s, 0xffee, 0x0100); }));
    benchmark::RegisterBenchmark("map/lookup_absent", with(none, [](benchmark::State &s) { Lookup(s, 0xfffe, 0x0001); }));
    benchmark::RegisterBenchmark("listing64/raw_read", with(one, [](benchmark::State &s) { RawRead(s, kListing); }));
    benchmark::RegisterBenchmark("listing64/dev_get_info_last", with(one, DevGetInfoLast));
    benchmark::RegisterBenchmark("list32/raw_read", with(list, [](benchmark::State &s) { RawRead(s, kListing); }));
    benchmark::RegisterBenchmark("list32/dev_list_get_info", with(list, DevListGetInfo));
    benchmark::RegisterBenchmark("enum1000/raw_read", with(table, [](benchmark::State &s) { RawRead(s, "/tmp/usbtab"); }));
    benchmark::RegisterBenchmark("enum1000/dev_enum", with(table, DevEnum));

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
