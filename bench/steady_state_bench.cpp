// The library allocates no memory of its own in steady state.
//
// A helper process (this program in its counting mode) runs on the run's device with the
// counting wrapper of bench/counter preloaded: it replaces malloc, free, calloc, realloc, the
// aligned calls, mmap, munmap and mremap by forwarders to glibc that count every call while a
// window is open. The helper fills the churn ring (64 live buffers, 1 KB to 64 KB, client id 0),
// churns 10,000 pairs to settle, then opens the window for 1,000,000 more pairs and reports what
// it counted. Every call from the library, the benchmark's own loop, libstdc++ or glibc itself
// would show. To show that the window does see calls, a control window around one malloc/free
// and one mmap/munmap of the helper's own follows; a control that counts nothing fails the run.

#include <dlfcn.h>
#include <sys/mman.h>

#include <cstdlib>

#include "bench_support.h"
#include "heap_manager/heap_check.h"
#include "heap_manager/shared_state.h"
#include "platform/host.h"
#include "wce_orvi.h"

#ifndef ORVI_BENCH_COUNTER_PATH
#error "ORVI_BENCH_COUNTER_PATH names the counting wrapper (bench/counter)"
#endif

namespace orvi_bench {

namespace {

constexpr uint64_t counted_pairs = 1000000;
constexpr uint64_t settle_pairs = 10000;
const char* const call_names[] = {"malloc", "calloc", "realloc", "free", "aligned",
                                  "mmap",   "munmap", "mremap"};
constexpr unsigned call_kinds = sizeof call_names / sizeof call_names[0];

void steady_state(benchmark::State& run) {
    if (!fresh_device()) {
        run.SkipWithError("no fresh device");
        return;
    }
    std::map<std::string, double> fields;
    for (auto _ : run) {
        Helper helper;
        const char* preloaded = std::getenv("LD_PRELOAD");
        std::string preload = std::string("LD_PRELOAD=") + ORVI_BENCH_COUNTER_PATH;
        if (preloaded != nullptr && *preloaded != 0) preload += std::string(":") + preloaded;
        if (!start_helper({"--count-worker", device(), std::to_string(counted_pairs)}, {preload},
                          helper)) {
            run.SkipWithError("the helper did not start");
            return;
        }
        std::string output;
        const int code = finish_helper(helper, output);
        fields = parse_fields(output);
        if (code != 0 || fields.count("pairs") == 0) {
            run.SkipWithError(("the helper failed: " + output).c_str());
            return;
        }
    }
    for (const char* control : {"control_malloc", "control_free", "control_mmap", "control_munmap"}) {
        if (fields[control] < 1) {
            run.SkipWithError("the counting wrapper did not see the control calls");
            return;
        }
    }
    if (fields["refused"] != 0) run.SkipWithError("allocations were refused during the churn");
    if (::state().id_total[0] != 0) run.SkipWithError("the helper's client still holds bytes");
    if (const heap_check_result check = heap_check_device(); !check.sound) {
        run.SkipWithError((std::string("heap check: ") + check.message).c_str());
    }
    double total = 0;
    for (const char* name : call_names) {
        run.counters[name] = fields[name];
        total += fields[name];
    }
    run.counters["calls"] = total;
    run.counters["pairs"] = fields["pairs"];
    for (const char* control : {"control_malloc", "control_free", "control_mmap", "control_munmap"}) {
        run.counters[control] = fields[control];
    }
}

}  // namespace

int count_worker(int argc, char** argv) {
    if (argc < 4) return 2;
    using begin_fn = void (*)();
    using end_fn = void (*)(uint64_t*);
    const auto begin = reinterpret_cast<begin_fn>(dlsym(RTLD_DEFAULT, "orvi_count_begin"));
    const auto end = reinterpret_cast<end_fn>(dlsym(RTLD_DEFAULT, "orvi_count_end"));
    if (begin == nullptr || end == nullptr) {
        std::printf("error=the-counting-wrapper-is-not-preloaded\n");
        return 5;
    }
    if (host::system_name() != argv[2] || orvi_boot_init() != 1) return 3;
    const uint64_t pairs = std::strtoull(argv[3], nullptr, 10);
    const std::vector<uint32_t> sizes = size_sequence(4096, 1024, 64 * 1024, 20240613);
    uint64_t counts[call_kinds] = {};
    uint64_t control[call_kinds] = {};
    uint64_t refused = 0;
    {
        Ring ring(orvi(), sizes, 64);
        if (!ring.fill()) return 4;
        for (uint64_t i = 0; i < settle_pairs; ++i) ring.step();
        begin();
        for (uint64_t i = 0; i < pairs; ++i) {
            if (!ring.step()) ++refused;
        }
        end(counts);

        begin();
        void* block = std::malloc(64);
        benchmark::DoNotOptimize(block);
        std::free(block);
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        benchmark::DoNotOptimize(page);
        if (page != MAP_FAILED) munmap(page, 4096);
        end(control);
    }
    std::printf("pairs=%llu refused=%llu", static_cast<unsigned long long>(pairs),
                static_cast<unsigned long long>(refused));
    for (unsigned i = 0; i < call_kinds; ++i) {
        std::printf(" %s=%llu", call_names[i], static_cast<unsigned long long>(counts[i]));
    }
    std::printf(" control_malloc=%llu control_free=%llu control_mmap=%llu control_munmap=%llu\n",
                static_cast<unsigned long long>(control[0]), static_cast<unsigned long long>(control[3]),
                static_cast<unsigned long long>(control[5]), static_cast<unsigned long long>(control[6]));
    return 0;
}

void register_steady_state() {
    benchmark::RegisterBenchmark("steady_state/orvi", steady_state)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
}

void summarize_steady_state(Summary& summary) {
    double calls = 0, pairs = 0;
    if (!summary.counter("steady_state/orvi", "calls", calls)) {
        summary.target("no library allocation in steady state", false, false, "");
        return;
    }
    summary.counter("steady_state/orvi", "pairs", pairs);
    std::string detail;
    for (const char* name : call_names) {
        double value = 0;
        summary.counter("steady_state/orvi", name, value);
        detail += format("%s%s %.0f", detail.empty() ? "" : ", ", name, value);
    }
    double controls[4] = {};
    summary.counter("steady_state/orvi", "control_malloc", controls[0]);
    summary.counter("steady_state/orvi", "control_free", controls[1]);
    summary.counter("steady_state/orvi", "control_mmap", controls[2]);
    summary.counter("steady_state/orvi", "control_munmap", controls[3]);
    summary.line("library allocations in steady state: %.0f (%s over %.0f churn pairs; the same "
                 "wrapper counted the control malloc/free/mmap/munmap: %.0f/%.0f/%.0f/%.0f)",
                 calls, detail.c_str(), pairs, controls[0], controls[1], controls[2], controls[3]);
    summary.target("no library allocation in steady state", true, calls == 0,
                   format("%.0f calls", calls));
}

}  // namespace orvi_bench
