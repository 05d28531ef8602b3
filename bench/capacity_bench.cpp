// Capacity: how full the heap is when the first allocation is refused.
//
// Eight random sequences (fixed seeds), each a mix of 60% allocations (sizes uniform in 1 KB to
// 64 KB) and 40% releases of a live buffer picked at random, run until the first refusal. What
// counts is the bytes the live buffers asked for at that moment, against the 8 MB general heap
// of HEAP1 (client id 0, a fresh device for each sequence).
//
// Ours pays the framing of every buffer: 40 bytes (block header, alloc header, trailer) with the
// size rounded up to whole 1 KB blocks, which averages half a KB per buffer; its "blocks" figure
// is the share of the heap those blocks take, and what is left beyond them is free space that no
// request fitted (fragmentation).
//
// The peers have no 8 MB pool of their own (none of them can be given one simply), so they are
// held to a cap: an allocation counts as refused when their live bytes would exceed 8 MB. Their
// figure is what the cap lets through; it shows the headroom a general allocator has over a
// fixed pool, not a fragmentation figure of theirs.

#include <algorithm>
#include <random>

#include "bench_support.h"
#include "heap_manager/heap_registry.h"

namespace orvi_bench {

namespace {

constexpr uint32_t sequences = 8;
constexpr uint32_t first_seed = 7001;
constexpr uint32_t allocation_percent = 60;
constexpr uint32_t max_steps = 1000000;

struct Outcome {
    uint64_t live_bytes = 0;    // asked for by the live buffers
    uint64_t block_bytes = 0;   // what their blocks take in a general heap of ours
    uint64_t live_buffers = 0;
    uint64_t steps = 0;
    bool refused = false;
};

Outcome run_sequence(const Allocator& allocator, uint32_t seed, uint64_t cap) {
    std::mt19937 generator(seed);
    struct Live {
        void* buffer;
        uint32_t size;
    };
    std::vector<Live> live;
    Outcome outcome;
    for (; outcome.steps < max_steps; ++outcome.steps) {
        const bool allocate = live.empty() || generator() % 100 < allocation_percent;
        if (allocate) {
            const uint32_t size = 1024 + static_cast<uint32_t>(generator() % (63 * 1024 + 1));
            void* buffer = nullptr;
            if (cap == 0 || outcome.live_bytes + size <= cap) buffer = allocator.allocate(size);
            if (buffer == nullptr) {
                outcome.refused = true;
                break;
            }
            live.push_back({buffer, size});
            outcome.live_bytes += size;
            outcome.block_bytes += framed_block_size(size);
        } else {
            const size_t index = generator() % live.size();
            allocator.release(live[index].buffer);
            outcome.live_bytes -= live[index].size;
            outcome.block_bytes -= framed_block_size(live[index].size);
            live[index] = live.back();
            live.pop_back();
        }
    }
    outcome.live_buffers = live.size();
    for (const Live& entry : live) allocator.release(entry.buffer);
    return outcome;
}

void capacity(benchmark::State& run, const Allocator* allocator) {
    const bool ours = allocator == &orvi();
    const uint64_t cap = ours ? 0 : heap1_bytes;
    double live_sum = 0, block_sum = 0, buffers_sum = 0, steps_sum = 0;
    double live_min = 1, live_max = 0;
    for (auto _ : run) {
        for (uint32_t i = 0; i < sequences; ++i) {
            if (allocator->prepare != nullptr && !allocator->prepare()) {
                run.SkipWithError("no fresh device");
                return;
            }
            const Outcome outcome = run_sequence(*allocator, first_seed + i, cap);
            verify_after(run, *allocator);
            if (!outcome.refused) {
                run.SkipWithError("no allocation was refused");
                return;
            }
            const double share = static_cast<double>(outcome.live_bytes) / heap1_bytes;
            live_sum += share;
            live_min = std::min(live_min, share);
            live_max = std::max(live_max, share);
            block_sum += static_cast<double>(outcome.block_bytes) / heap1_bytes;
            buffers_sum += static_cast<double>(outcome.live_buffers);
            steps_sum += static_cast<double>(outcome.steps);
        }
    }
    run.counters["live_pct"] = 100 * live_sum / sequences;
    run.counters["live_min_pct"] = 100 * live_min;
    run.counters["live_max_pct"] = 100 * live_max;
    if (ours) run.counters["blocks_pct"] = 100 * block_sum / sequences;
    run.counters["buffers"] = buffers_sum / sequences;
    run.counters["steps"] = steps_sum / sequences;
}

}  // namespace

void register_capacity(const std::vector<const Allocator*>& allocators) {
    for (const Allocator* allocator : allocators) {
        benchmark::RegisterBenchmark(format("capacity/%s", allocator->name).c_str(), capacity,
                                     allocator)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
}

void summarize_capacity(Summary& summary) {
    double live = 0, low = 0, high = 0, blocks = 0, buffers = 0;
    if (!summary.counter("capacity/orvi", "live_pct", live)) return;
    summary.counter("capacity/orvi", "live_min_pct", low);
    summary.counter("capacity/orvi", "live_max_pct", high);
    summary.counter("capacity/orvi", "blocks_pct", blocks);
    summary.counter("capacity/orvi", "buffers", buffers);
    std::string text = format("capacity: orvi %.1f%% of the 8 MB heap live at the first refusal "
                              "(%u sequences, min %.1f%%, max %.1f%%, %.0f buffers)",
                              live, sequences, low, high, buffers);
    for (const char* peer : {"glibc", "jemalloc", "mimalloc"}) {
        double theirs = 0;
        if (!summary.counter(std::string("capacity/") + peer, "live_pct", theirs)) continue;
        text += format(", %s %.1f%%, ratio orvi/%s %.2f", peer, theirs, peer, live / theirs);
    }
    summary.line("%s", text.c_str());
    summary.line("capacity: ours pays the 1 KB framing: its blocks took %.1f%% of the heap for "
                 "%.1f%% asked (40 bytes per buffer, rounded up to whole 1 KB blocks); the other "
                 "%.1f%% was free space no request fitted. Peers: a cap at 8 MB of live bytes, "
                 "not an arena",
                 blocks, live, 100 - blocks);
}

}  // namespace orvi_bench
