// The capture's cost against the names of a planted /tmp/usbtab: each name
// is checked against the names already met and gets a node file when its
// bus path is a device of the listing.  Two sizes in the same run; the
// figure to read is their ratio per name, which stays near 1 for work that
// grows in step with the names (a check per name against all earlier ones
// doubles it with each doubling of the names).

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "capture/capture.h"
#include "sandbox/sandbox.h"

namespace {

void WriteFile(const std::string &path, const std::string &content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A table of `names` printer names, all at the bus path of a device that
// the listing holds, each name twice.
std::string Table(int names) {
    std::string table;
    for (int copy = 0; copy < 2; ++copy)
        for (int i = 0; i < names; ++i) table += "lp" + std::to_string(i) + "=/devices/pci0000:00/usb1/1-1/001/002\n";
    return table;
}

void CaptureWithTable(benchmark::State &state) {
    // The benchmark program is one thread until it runs, as entering the
    // sandbox needs.
    static std::string entered;
    static const bool inSandbox = vexosandbox::Enter(&entered);
    if (!inSandbox) {
        state.SkipWithError(("cannot enter the sandbox: " + entered).c_str());
        return;
    }
    const int names = static_cast<int>(state.range(0));
    WriteFile("/proc/bus/usb/devices",
              "\nT:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480  MxCh= 2\n"
              "\nT:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0\n");
    WriteFile("/tmp/usbtab", Table(names));
    int round = 0;
    for (auto _ : state) {
        const std::string dir = "/tmp/capture" + std::to_string(round++);
        std::filesystem::create_directories(dir);
        vexocapture::Warnings warnings;
        std::string error;
        if (!vexocapture::CaptureInto(dir, &warnings, &error)) state.SkipWithError(error.c_str());
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * names);
}
BENCHMARK(CaptureWithTable)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
