// Steady churn and its growth with the number of live buffers.
//
// churn: a ring of 64 live buffers on HEAP1's general heap (client id 0); each iteration frees
// the oldest buffer and allocates a new one, sizes uniform in 1 KB to 64 KB from a fixed
// sequence. One iteration is one free + malloc pair.
//
// growth: the same ring with 984-byte buffers (the largest request one 1 KB block of ours holds)
// and 64, 512 or 4096 of them live, so that the cost per pair shows how it grows with the number
// of blocks in the heap. 4096 live buffers fill half of the 8 MB heap.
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

const std::vector<uint32_t>& one_block_sizes() {
    static const std::vector<uint32_t> sizes{one_block_request};
    return sizes;
}

void ring_churn(benchmark::State& state, const Allocator* allocator,
                const std::vector<uint32_t>* sizes, size_t live) {
    if (allocator->prepare != nullptr && !allocator->prepare()) {
        state.SkipWithError("no fresh device");
        return;
    }
    if (!churn_ring(state, *allocator, *sizes, live)) return;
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
                                     allocator, &churn_sizes(), churn_live)
            ->Unit(benchmark::kNanosecond);
    }
    benchmark::RegisterBenchmark("churn/engine", engine_churn)->Unit(benchmark::kNanosecond);
}

void register_growth(const std::vector<const Allocator*>& allocators) {
    for (const Allocator* allocator : allocators) {
        for (const int64_t live : growth_levels) {
            benchmark::RegisterBenchmark(
                format("growth/%s/%lld", allocator->name, static_cast<long long>(live)).c_str(),
                ring_churn, allocator, &one_block_sizes(), static_cast<size_t>(live))
                ->Unit(benchmark::kNanosecond);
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
    for (const char* peer : {"jemalloc", "mimalloc"}) {
        const RunResult* theirs = summary.find(std::string("churn/") + peer);
        const bool measured = ours != nullptr && theirs != nullptr;
        const double peer_ratio = measured ? ours->ns_per_iteration / theirs->ns_per_iteration : 0;
        summary.target(std::string("churn orvi ahead of ") + peer, measured, peer_ratio < 1.0,
                       format("orvi/%s %.2f", peer, peer_ratio));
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
    for (const int64_t live : growth_levels) {
        summary.compare_times("growth", format("/%lld", static_cast<long long>(live)), "ns/pair");
    }
    std::string text;
    double ours_ratio = 0;
    for (const char* name : {"orvi", "glibc", "jemalloc", "mimalloc"}) {
        const RunResult* low = summary.find(std::string("growth/") + name + "/64");
        const RunResult* high = summary.find(std::string("growth/") + name + "/4096");
        if (low == nullptr || high == nullptr) continue;
        const double ratio = high->ns_per_iteration / low->ns_per_iteration;
        if (std::string(name) == "orvi") ours_ratio = ratio;
        text += format("%s%s %.2f", text.empty() ? "" : ", ", name, ratio);
    }
    if (!text.empty()) summary.line("growth: cost per pair at 4096 live / at 64 live: %s", text.c_str());
    summary.target("growth orvi cost at 4096 live <= 2x the cost at 64", ours_ratio > 0,
                   ours_ratio <= 2.0, format("4096/64 %.2f", ours_ratio));
}

}  // namespace orvi_bench
