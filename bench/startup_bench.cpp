// Start-up and the cost of debug output.
//
// startup_boot: the first orvi_boot_init on a device that was never started (a new name, so its
// shared objects are new and the state block is the initial image). Only that call is timed
// (manual time); the attach to the new device before it is reported beside it (attach_us), and
// the power cycle of the device left behind is not timed at all. The minor page faults of the
// process during the call show what it touches: start-up writes the state block, the first
// block of each general heap and the region records, never the heaps' bytes.
//
// startup_register: what start-up does per heap, against the heap's size: heap_register of a
// general heap of 1, 8, 64 or 256 MB on fresh anonymous memory (attribute 256, which no heap of
// the memory plan carries), timed with its minor page faults; it is removed again between
// iterations. Neither the time nor the faults grow with the size.
//
// debug_line: one debug line (the one each allocation writes) with ORVI_DEBUG set to a file, and
// with ORVI_DEBUG=off, which formats nothing.

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "address.h"
#include "bench_support.h"
#include "heap_manager/heap_registry.h"
#include "heap_manager/heap_reshape.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "wce_orvi.h"

namespace orvi_bench {

namespace {

constexpr int64_t boot_iterations = 100;
constexpr int64_t register_iterations = 200;
constexpr uint32_t register_sizes_mb[] = {1, 8, 64, 256};
constexpr uint32_t spare_attr = 256;

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void startup_boot(benchmark::State& run) {
    double attach_seconds = 0;
    long faults = 0;
    for (auto _ : run) {
        const std::string name = new_device_name();
        const double attach_start = now_seconds();
        const bool attached = host::attach(name);
        attach_seconds += now_seconds() - attach_start;
        if (!attached) {
            run.SkipWithError("cannot attach to a new device");
            break;
        }
        adopt_device(name);
        const long faults_before = minor_faults();
        const double start = now_seconds();
        const uint32_t started = orvi_boot_init();
        const double end = now_seconds();
        faults += minor_faults() - faults_before;
        if (started != 1) {
            run.SkipWithError("the library did not start");
            break;
        }
        run.SetIterationTime(end - start);
    }
    const double iterations = static_cast<double>(run.iterations());
    run.counters["minor_faults"] = static_cast<double>(faults) / iterations;
    run.counters["attach_us"] = attach_seconds / iterations * 1e6;
}

void startup_register(benchmark::State& run, uint32_t megabytes) {
    const size_t length = size_t{megabytes} << 20;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
#if defined(__x86_64__)
    flags |= MAP_32BIT;  // heap addresses are 32-bit numbers
#endif
    long faults = 0;
    for (auto _ : run) {
        void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (memory == MAP_FAILED ||
            uint64_t{reinterpret_cast<uintptr_t>(memory)} + length > (uint64_t{1} << 32)) {
            if (memory != MAP_FAILED) munmap(memory, length);
            run.SkipWithError("no memory below 4 GiB for the heap");
            break;
        }
        const uint32_t start_address = ptr_addr(memory);
        const long faults_before = minor_faults();
        const double start = now_seconds();
        const int32_t result = heap_register(start_address, static_cast<uint32_t>(length), spare_attr);
        const double end = now_seconds();
        faults += minor_faults() - faults_before;
        const bool removed = result == 0 && heap_unregister(start_address) == 0;
        munmap(memory, length);
        if (!removed) {
            run.SkipWithError("the heap could not be registered and removed");
            break;
        }
        run.SetIterationTime(end - start);
    }
    run.counters["minor_faults"] =
        static_cast<double>(faults) / static_cast<double>(std::max<int64_t>(1, run.iterations()));
}

void debug_line(benchmark::State& run, bool to_file) {
    const std::string path = format("/tmp/orvi_bench_debug.%d.log", static_cast<int>(getpid()));
    if (to_file) {
        setenv("ORVI_DEBUG", path.c_str(), 1);
        host::reload_environment();
    }
    uint32_t address = 0x21000400;
    for (auto _ : run) {
        os_debug_print(u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, mem_malloc return=0x%x.\r\n",
                       0, 0x4000, 0, address);
        address += 0x400;
    }
    if (to_file) {
        setenv("ORVI_DEBUG", "off", 1);
        host::reload_environment();
        unlink(path.c_str());
    }
}

}  // namespace

void register_startup() {
    benchmark::RegisterBenchmark("startup_boot/orvi", startup_boot)
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime()
        ->Iterations(boot_iterations);
    for (const uint32_t megabytes : register_sizes_mb) {
        benchmark::RegisterBenchmark(format("startup_register/orvi/%u", megabytes).c_str(),
                                     startup_register, megabytes)
            ->Unit(benchmark::kMicrosecond)
            ->UseManualTime()
            ->Iterations(register_iterations);
    }
    benchmark::RegisterBenchmark("debug_line/off", debug_line, false)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("debug_line/file", debug_line, true)->Unit(benchmark::kNanosecond);
}

void summarize_startup(Summary& summary) {
    const RunResult* boot = summary.find("startup_boot/orvi");
    double boot_faults = 0, attach_us = 0;
    if (boot != nullptr) {
        summary.counter("startup_boot/orvi", "minor_faults", boot_faults);
        summary.counter("startup_boot/orvi", "attach_us", attach_us);
        summary.line("startup: first orvi_boot_init on a fresh device %.1f us, %.1f minor page "
                     "faults (the 8 MB HEAP1 and 24 MB HEAP2 are 8192 pages); the attach to the "
                     "new device before it, apart: %.1f us",
                     boot->ns_per_iteration / 1e3, boot_faults, attach_us);
    }
    std::string text;
    const RunResult* smallest = nullptr;
    const RunResult* largest = nullptr;
    double smallest_faults = 0, largest_faults = 0;
    for (const uint32_t megabytes : register_sizes_mb) {
        const std::string name = format("startup_register/orvi/%u", megabytes);
        const RunResult* run = summary.find(name);
        double faults = 0;
        if (run == nullptr || !summary.counter(name, "minor_faults", faults)) continue;
        if (smallest == nullptr) {
            smallest = run;
            smallest_faults = faults;
        }
        largest = run;
        largest_faults = faults;
        text += format("%s%u MB %.2f us %.1f faults", text.empty() ? "" : ", ", megabytes,
                       run->ns_per_iteration / 1e3, faults);
    }
    const bool flat_measured = smallest != nullptr && largest != nullptr && smallest != largest;
    const double growth = flat_measured ? largest->ns_per_iteration / smallest->ns_per_iteration : 0;
    if (flat_measured) {
        summary.line("startup: heap_register of a general heap: %s; ratio 256 MB/1 MB %.2f",
                     text.c_str(), growth);
    }
    summary.target("start-up <= 1 ms", boot != nullptr,
                   boot != nullptr && boot->ns_per_iteration <= 1e6,
                   format("%.1f us", boot != nullptr ? boot->ns_per_iteration / 1e3 : 0));
    summary.target("start-up not growing with heap size (heap_register 256 MB/1 MB time <= 1.5, "
                   "same page faults)",
                   flat_measured, growth <= 1.5 && largest_faults <= smallest_faults + 0.5,
                   format("time %.2f, faults %.1f vs %.1f", growth, largest_faults, smallest_faults));

    const RunResult* off = summary.find("debug_line/off");
    const RunResult* file = summary.find("debug_line/file");
    if (off != nullptr && file != nullptr) {
        summary.line("debug_line: file %.1f ns/line, off %.1f ns/line, ratio file/off %.0f",
                     file->ns_per_iteration, off->ns_per_iteration,
                     file->ns_per_iteration / off->ns_per_iteration);
    }
}

}  // namespace orvi_bench
