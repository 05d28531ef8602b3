// Steady churn and its growth with the number of live buffers.
//
// churn: a ring of 64 live buffers on HEAP1's general heap (client id 0); each iteration frees
// the oldest buffer and allocates a new one, sizes uniform in 1 KB to 64 KB from a fixed
// sequence. One iteration is one free + malloc pair.
//
// random/64k and random/8k: the same 64 live buffers, sizes uniform in 1 B to 64 KB or to 8 KB,
// and each iteration releases a live buffer drawn at random (from a fixed sequence) instead of
// the oldest, so that the block that frees is seldom the one the rover reaches next.
//
// growth: the same ring with 984-byte buffers (the largest request one 1 KB block of ours holds)
// and 64, 512 or 4096 of them live, so that the cost per pair shows how it grows with the number
// of blocks in the heap. 4096 live buffers fill half of the 8 MB heap. growth_random: the same
// with random releases.
//
// Every allocator runs the same sequence with 1 KB-aligned buffers; ours starts each run on a
// fresh device and must leave it sound.
//
// churn/engine: the block heap engine alone, on the requests the heap manager makes of it for
// the same sizes, in a private area laid out like HEAP1's general heap (spacer first), with no
// lock, no frame, no check value and no registry. The difference to churn/orvi is what the
// library adds around the engine; the engine's own cost is that of next fit over headers in
// front of 1 KB-aligned buffers.

#include <sys/mman.h>

#include "address.h"
#include "bench_support.h"
#include "heap_manager/heap_registry.h"

namespace orvi_bench {

const std::vector<uint32_t>& churn_sizes() {
    constexpr size_t sequence_length = 4096;
    constexpr uint32_t seed = 20240613;
    static const std::vector<uint32_t> sizes = size_sequence(sequence_length, 1024, 64 * 1024, seed);
    return sizes;
}

namespace {

constexpr int64_t growth_levels[] = {64, 512, 4096};

// The random scenarios draw their sizes and the slots they release from fixed sequences.
constexpr size_t random_sequence_length = 4096;
constexpr uint32_t random_seed = 20240613;

struct random_case {
    const char* name;
    uint32_t largest;
    double target;  // orvi/glibc time per pair
};
constexpr random_case random_cases[] = {{"64k", 64 * 1024, 0.5}, {"8k", 8 * 1024, 0.7}};

const std::vector<uint32_t>& random_sizes(uint32_t largest) {
    static const std::vector<uint32_t> up_to_64k =
        size_sequence(random_sequence_length, 1, 64 * 1024, random_seed);
    static const std::vector<uint32_t> up_to_8k =
        size_sequence(random_sequence_length, 1, 8 * 1024, random_seed);
    return largest == 8 * 1024 ? up_to_8k : up_to_64k;
}

// Slots to release, as a fixed sequence of draws (taken modulo the number of live buffers). Its
// length is prime to the size sequence's, so that the pairs of the two do not repeat soon.
const std::vector<uint32_t>& release_order() {
    static const std::vector<uint32_t> order =
        size_sequence(random_sequence_length * 3 + 1, 0, UINT32_MAX - 1, random_seed + 1);
    return order;
}

const std::vector<uint32_t>& one_block_sizes() {
    static const std::vector<uint32_t> sizes{one_block_request};
    return sizes;
}

void ring_churn(benchmark::State& state, const Allocator* allocator,
                const std::vector<uint32_t>* sizes, size_t live,
                const std::vector<uint32_t>* releases) {
    if (allocator->prepare != nullptr && !allocator->prepare()) {
        state.SkipWithError("no fresh device");
        return;
    }
    if (!churn_ring(state, *allocator, *sizes, live, releases)) return;
    verify_after(state, *allocator);
    state.SetItemsProcessed(state.iterations());
}

// The engine works with 32-bit addresses.
#if defined(__x86_64__)
constexpr int below_4gib = MAP_32BIT;
#else
constexpr int below_4gib = 0;
#endif

void engine_churn(benchmark::State& state) {
    void* area = mmap(nullptr, heap1_bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | below_4gib, -1, 0);
    if (area == MAP_FAILED) {
        state.SkipWithError("no memory below 4 GiB for the engine's area");
        return;
    }
    mem_heap heap;
    mem_heap_init(&heap, ptr_addr(area), heap1_bytes);
    heap.lock_fn = mem_lock_none;
    heap.unlock_fn = mem_lock_none;
    const std::vector<uint32_t>& sizes = churn_sizes();
    size_t next_size = 0;
    auto request = [&] {
        const uint32_t size = sizes[next_size];
        if (++next_size == sizes.size()) next_size = 0;
        return mem_malloc_tagged(&heap, block_request_size(size), 0, 0);
    };
    std::vector<uint32_t> ring(churn_live, 0);
    bool refused = mem_malloc_tagged(&heap, spacer_request, 0, 0) == 0;
    for (uint32_t& block : ring) refused = refused || (block = request()) == 0;
    size_t oldest = 0;
    for (auto _ : state) {
        if (refused) break;
        mem_free_tagged(&heap, ring[oldest], 0, 0);
        ring[oldest] = request();
        refused = ring[oldest] == 0;
        if (++oldest == ring.size()) oldest = 0;
    }
    if (refused) state.SkipWithError("the engine refused a request");
    munmap(area, heap1_bytes);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

void register_churn(const std::vector<const Allocator*>& allocators) {
    for (const Allocator* allocator : allocators) {
        benchmark::RegisterBenchmark(format("churn/%s", allocator->name).c_str(), ring_churn,
                                     allocator, &churn_sizes(), churn_live, nullptr)
            ->Unit(benchmark::kNanosecond);
        for (const random_case& c : random_cases) {
            benchmark::RegisterBenchmark(format("random/%s/%s", allocator->name, c.name).c_str(),
                                         ring_churn, allocator, &random_sizes(c.largest),
                                         churn_live, &release_order())
                ->Unit(benchmark::kNanosecond);
        }
    }
    benchmark::RegisterBenchmark("churn/engine", engine_churn)->Unit(benchmark::kNanosecond);
}

void register_growth(const std::vector<const Allocator*>& allocators) {
    for (const Allocator* allocator : allocators) {
        for (const int64_t live : growth_levels) {
            for (const bool random : {false, true}) {
                benchmark::RegisterBenchmark(
                    format("%s/%s/%lld", random ? "growth_random" : "growth", allocator->name,
                           static_cast<long long>(live))
                        .c_str(),
                    ring_churn, allocator, &one_block_sizes(), static_cast<size_t>(live),
                    random ? &release_order() : nullptr)
                    ->Unit(benchmark::kNanosecond);
            }
        }
    }
}

void summarize_churn(Summary& summary) {
    summary.compare_times("churn", "", "ns/pair");
    const RunResult* ours = summary.find("churn/orvi");
    const RunResult* glibc = summary.find("churn/glibc");
    const bool both = ours != nullptr && glibc != nullptr;
    const double ratio = both ? ours->ns_per_iteration / glibc->ns_per_iteration : 0;
    summary.target("churn orvi <= 0.5x glibc's time per pair", both, ratio <= 0.5,
                   format("orvi/glibc %.2f", ratio));
    const RunResult* jemalloc = summary.find("churn/jemalloc");
    const bool against_jemalloc = ours != nullptr && jemalloc != nullptr;
    const double jemalloc_ratio =
        against_jemalloc ? ours->ns_per_iteration / jemalloc->ns_per_iteration : 0;
    summary.target("churn orvi ahead of jemalloc", against_jemalloc, jemalloc_ratio < 1.0,
                   format("orvi/jemalloc %.2f", jemalloc_ratio));
    // A figure, not a target: being ahead of mimalloc would take per-process caches, which would
    // change the addresses handed out.
    if (const RunResult* mimalloc = summary.find("churn/mimalloc"); mimalloc != nullptr && ours != nullptr) {
        summary.line("churn orvi/mimalloc %.2f", ours->ns_per_iteration / mimalloc->ns_per_iteration);
    }
    for (const random_case& c : random_cases) {
        summary.compare_times("random", format("/%s", c.name), "ns/pair");
        const RunResult* random_ours = summary.find(format("random/orvi/%s", c.name));
        const RunResult* random_glibc = summary.find(format("random/glibc/%s", c.name));
        const bool measured = random_ours != nullptr && random_glibc != nullptr;
        const double random_ratio =
            measured ? random_ours->ns_per_iteration / random_glibc->ns_per_iteration : 0;
        summary.target(format("random releases 1 B-%s orvi <= %.1fx glibc's time per pair", c.name,
                              c.target),
                       measured, random_ratio <= c.target, format("orvi/glibc %.2f", random_ratio));
    }
    const RunResult* engine = summary.find("churn/engine");
    if (engine == nullptr || ours == nullptr) return;
    std::string text = format(
        "churn engine (the block heap engine alone on the same requests: no lock, frame, check "
        "value or registry): %.1f ns/pair, engine/orvi %.2f",
        engine->ns_per_iteration, engine->ns_per_iteration / ours->ns_per_iteration);
    for (const char* peer : {"glibc", "jemalloc", "mimalloc"}) {
        const RunResult* theirs = summary.find(std::string("churn/") + peer);
        if (theirs == nullptr) continue;
        text += format(", engine/%s %.2f", peer, engine->ns_per_iteration / theirs->ns_per_iteration);
    }
    summary.line("%s", text.c_str());
}

void summarize_growth(Summary& summary) {
    for (const char* scenario : {"growth", "growth_random"}) {
        for (const int64_t live : growth_levels) {
            summary.compare_times(scenario, format("/%lld", static_cast<long long>(live)),
                                  "ns/pair");
        }
        std::string text;
        double ours_ratio = 0;
        for (const char* name : {"orvi", "glibc", "jemalloc", "mimalloc"}) {
            const RunResult* low = summary.find(format("%s/%s/64", scenario, name));
            const RunResult* high = summary.find(format("%s/%s/4096", scenario, name));
            if (low == nullptr || high == nullptr) continue;
            const double ratio = high->ns_per_iteration / low->ns_per_iteration;
            if (std::string(name) == "orvi") ours_ratio = ratio;
            text += format("%s%s %.2f", text.empty() ? "" : ", ", name, ratio);
        }
        if (!text.empty()) {
            summary.line("%s: cost per pair at 4096 live / at 64 live: %s", scenario, text.c_str());
        }
        summary.target(format("%s orvi cost at 4096 live <= 2x the cost at 64", scenario),
                       ours_ratio > 0, ours_ratio <= 2.0, format("4096/64 %.2f", ours_ratio));
    }
}

}  // namespace orvi_bench
