// Shared pieces of the benchmark program: the simulated device the run uses, the allocators a
// scenario measures (ours and the peers), the fixed request sequences that every allocator in a
// scenario sees in the same order, helper processes, and the closing summary.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace orvi_bench {

// --- Device -----------------------------------------------------------------------------------

// The device this process is attached to now. The run starts on a device of its own and moves
// to a fresh one whenever a scenario needs an untouched heap; the last one is power-cycled at
// the end.
const std::string& device();

// Attaches the process to a new device ("bench<pid>-<n>"), starts the library on it, and
// power-cycles the device it leaves. False (and a line on standard error) when that fails.
bool fresh_device();

// A name for a new device that no other run uses, without attaching to it.
std::string new_device_name();

// Records that the process is attached (host::attach) to device `name`, and power-cycles the
// device it left when that was one of this run's ("bench<pid>-<n>").
void adopt_device(const std::string& name);

// Registry slot of HEAP1's general heap (where client id 0's buffers go) on the current device.
uint32_t heap1_general_slot();

// --- Allocators -------------------------------------------------------------------------------

// One allocator as a scenario sees it: 1 KB-aligned buffers of `size` bytes, given back with
// `release`. Every allocator, ours included, is called through these pointers, so all pay the
// same indirect call.
struct Allocator {
    const char* name;
    void* (*allocate)(uint32_t size);
    void (*release)(void* buffer);
    // Ours only: the device is fresh before a scenario and sound after it.
    bool (*prepare)();
    // Empty when the allocator is left as it should be after a scenario released everything.
    std::string (*verify)();
};

// Ours. Its buffers are for the client id set here (default 0: HEAP1's general heap).
const Allocator& orvi();
void set_orvi_client(uint32_t id);
uint32_t orvi_client();

// glibc's aligned_alloc(1024, n)/free; jemalloc's mallocx(n, MALLOCX_ALIGN(1024))/dallocx and
// mimalloc's mi_malloc_aligned(n, 1024)/mi_free, each loaded with dlopen(RTLD_LOCAL) so that it
// does not replace the process's malloc. load_peers() must run first; it returns one line per
// peer that says what was loaded (or why not) and how glibc's malloc was verified, and fails
// when the process's malloc is not glibc's.
bool load_peers(std::vector<std::string>& report);
const Allocator* find_peer(const std::string& name);
// Ours first, then every peer that loaded.
std::vector<const Allocator*> allocators();
// Everything in `allocators()` whose name is in `names` (ours always).
std::vector<const Allocator*> allocators(const std::vector<std::string>& names);

// Size of the general heap of HEAP1, and of the pool the peers are held to where a scenario
// compares capacity.
inline constexpr uint32_t heap1_bytes = 8u << 20;
// The largest request that one 1 KB block of a general heap holds (1024 - 40 framing bytes).
inline constexpr uint32_t one_block_request = 984;

// `count` sizes drawn uniformly from [low, high] by a generator with a fixed seed: the same
// sequence in every run and for every allocator.
std::vector<uint32_t> size_sequence(size_t count, uint32_t low, uint32_t high, uint32_t seed);

// The churn's ring: how many buffers it keeps live, and the sizes of 1 KB to 64 KB it asks for
// (the same in every run).
inline constexpr size_t churn_live = 64;
const std::vector<uint32_t>& churn_sizes();

// A ring of `live` buffers: each step releases the oldest (or, with a release order, the buffer
// whose slot the order names next, modulo `live`) and allocates the next size of the sequence in
// its place.
class Ring {
public:
    Ring(const Allocator& allocator, const std::vector<uint32_t>& sizes, size_t live,
         const std::vector<uint32_t>* release_order = nullptr)
        : allocator_(allocator), sizes_(sizes), release_order_(release_order), ring_(live, nullptr) {}
    ~Ring() { drain(); }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Allocates the first `live` buffers. False when one was refused.
    bool fill() {
        for (void*& buffer : ring_) {
            buffer = allocator_.allocate(next_size());
            if (buffer == nullptr) return false;
        }
        return true;
    }
    // One release + allocation pair. False when the allocation was refused (the slot stays empty
    // and the next step tries it again).
    bool step() {
        void*& slot = ring_[next_slot()];
        if (slot != nullptr) allocator_.release(slot);
        slot = allocator_.allocate(next_size());
        benchmark::DoNotOptimize(slot);
        return slot != nullptr;
    }
    void drain() {
        for (void*& buffer : ring_) {
            if (buffer != nullptr) allocator_.release(buffer);
            buffer = nullptr;
        }
    }

private:
    size_t next_slot() {
        if (release_order_ != nullptr) {
            const size_t slot = (*release_order_)[next_release_] % ring_.size();
            if (++next_release_ == release_order_->size()) next_release_ = 0;
            return slot;
        }
        const size_t slot = oldest_;
        if (++oldest_ == ring_.size()) oldest_ = 0;
        return slot;
    }
    uint32_t next_size() {
        const uint32_t size = sizes_[next_];
        if (++next_ == sizes_.size()) next_ = 0;
        return size;
    }

    const Allocator& allocator_;
    const std::vector<uint32_t>& sizes_;
    const std::vector<uint32_t>* release_order_;
    std::vector<void*> ring_;
    size_t oldest_ = 0;
    size_t next_release_ = 0;
    size_t next_ = 0;
};

// Fills a ring of `live` buffers of `sizes` from `allocator`, then runs one release + allocation
// pair per iteration of `state` (releasing in `release_order` when one is given); a refused
// allocation ends the run with an error. False when the ring could not even be filled.
inline bool churn_ring(benchmark::State& state, const Allocator& allocator,
                       const std::vector<uint32_t>& sizes, size_t live,
                       const std::vector<uint32_t>* release_order = nullptr) {
    Ring ring(allocator, sizes, live, release_order);
    if (!ring.fill()) {
        state.SkipWithError("allocation refused while filling the ring");
        return false;
    }
    for (auto _ : state) {
        if (!ring.step()) {
            state.SkipWithError("allocation refused during churn");
            break;
        }
    }
    return true;
}

// Skips the benchmark with the fault when `allocator` was not left as it should be.
void verify_after(benchmark::State& state, const Allocator& allocator);

// --- Helper processes -------------------------------------------------------------------------

// Set in the environment of every helper process.
inline constexpr const char* helper_marker = "ORVI_BENCH_HELPER";

// This program's own path, for starting it again in a helper mode.
std::string self_path();

// A helper process: this program started (fork + exec) with `args`, its standard input a pipe
// the parent holds (closing it is the start signal), its standard output a pipe the parent reads.
struct Helper {
    int pid = -1;
    int start_fd = -1;   // write end of the helper's standard input
    int output_fd = -1;  // read end of the helper's standard output
};
// `extra_env` entries are "NAME=value" added to the environment of the helper alone. `program`
// is another program of the build that has the same helper modes; empty: this one.
bool start_helper(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                  Helper& helper, const std::string& program = "");
// Reads one line ("\n" removed) from the helper's output; false at end of output.
bool read_line(Helper& helper, std::string& line);
// Closes the start pipe, reads the rest of the output and waits: the exit code (128 + signal).
int finish_helper(Helper& helper, std::string& rest);

// "key=value" words of a line, by key.
std::map<std::string, double> parse_fields(const std::string& line);

// --- Results and summary ----------------------------------------------------------------------

struct RunResult {
    double ns_per_iteration = 0;
    double iterations = 0;
    std::map<std::string, double> counters;
};
// By benchmark name: "<scenario>/<allocator>" plus "/<argument>" when it has one.
using Results = std::map<std::string, RunResult>;

class Summary {
public:
    Summary(const Results& results, FILE* out) : results_(results), out_(out) {}

    const RunResult* find(const std::string& name) const;
    // Value of counter `counter` of run `name`; false when either is missing.
    bool counter(const std::string& name, const std::string& counter, double& value) const;

    // "summary <scenario>: orvi X <unit>, glibc Y <unit>, ratio orvi/glibc R, jemalloc ..." for the
    // runs "<scenario>/<allocator><suffix>" that finished; `suffix` is "" or "/<argument>".
    // Nothing when ours did not run.
    void compare_times(const std::string& scenario, const std::string& suffix,
                       const std::string& label);
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Collected and printed at the end: "target <what>: met (<value>)" or "not met" or, when the
    // scenario did not run, "not measured".
    void target(const std::string& what, bool measured, bool met, const std::string& value);
    void print_targets();

private:
    const Results& results_;
    FILE* out_;
    std::vector<std::string> targets_;
};

std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- Scenarios --------------------------------------------------------------------------------
// Each registers its benchmarks for the allocators given and writes its own summary lines.

void register_churn(const std::vector<const Allocator*>& allocators);
void register_record_cost();
void summarize_record_cost(Summary& summary);
// --record-worker DEVICE PAIRS [SMALLEST]: the churn of record_cost, timed (record_bench.cpp);
// with SMALLEST, sizes from SMALLEST bytes to 64 KB. Run under callgrind with
// --toggle-collect=orvi_malloc --toggle-collect=orvi_free and ORVI_DEBUG=off, two runs of
// different PAIRS give the instructions of one pair as their difference.
int record_worker(int argc, char** argv);
void summarize_churn(Summary& summary);
void register_growth(const std::vector<const Allocator*>& allocators);
void summarize_growth(Summary& summary);
void register_next_fit(const std::vector<const Allocator*>& allocators);
void summarize_next_fit(Summary& summary);
void register_capacity(const std::vector<const Allocator*>& allocators);
void summarize_capacity(Summary& summary);
void register_contention(const std::vector<const Allocator*>& allocators);
void summarize_contention(Summary& summary);
void register_startup();
void summarize_startup(Summary& summary);
void register_steady_state();
void summarize_steady_state(Summary& summary);
void register_watch_cost();
void summarize_watch_cost(Summary& summary);
void register_image_read();
void summarize_image_read(Summary& summary);

// Helper modes of the program (the first argument selects them).
int contention_worker(int argc, char** argv);
int count_worker(int argc, char** argv);

}  // namespace orvi_bench
