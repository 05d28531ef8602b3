// Steady churn: a ring of 64 live buffers on a general heap; each iteration frees the oldest
// buffer and allocates a new one, sizes uniform in 1 KB to 64 KB from a fixed sequence. One
// iteration is one free + malloc pair. glibc runs the same sequence with 1 KB-aligned buffers.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "heap_manager/heap_check.h"
#include "heap_manager/shared_state.h"
#include "wce_orvi.h"

namespace {

constexpr uint32_t client_id = 0;  // attribute 1: the general heap of HEAP1
constexpr size_t live_buffers = 64;
constexpr size_t sequence_length = 4096;  // a power of two, so the index wraps with a mask
constexpr uint32_t seed = 20240613;

const std::vector<uint32_t>& churn_sizes() {
    static const std::vector<uint32_t> sizes =
        orvi_bench::size_sequence(sequence_length, 1024, 64 * 1024, seed);
    return sizes;
}

struct OrviAllocator {
    using Handle = uint32_t;
    static Handle allocate(uint32_t size) { return orvi_malloc(size, client_id); }
    static void release(Handle buffer) { orvi_free(buffer); }
    // A release that did not happen, or a heap left broken, would flatter the timing: after the
    // ring is drained the client holds nothing and the device passes the heap check.
    static std::string verify() {
        if (state().id_total[client_id] != 0) return "client 0 still holds bytes after the drain";
        const heap_check_result check = heap_check_device();
        return check.sound ? std::string() : std::string("heap check: ") + check.message;
    }
};

struct GlibcAllocator {
    using Handle = void*;
    static Handle allocate(uint32_t size) { return std::aligned_alloc(1024, size); }
    static void release(Handle buffer) { std::free(buffer); }
    static std::string verify() { return {}; }
};

template <typename Allocator>
void steady_churn(benchmark::State& state) {
    const std::vector<uint32_t>& sizes = churn_sizes();
    std::array<typename Allocator::Handle, live_buffers> ring{};
    size_t next = 0;
    for (auto& buffer : ring) {
        buffer = Allocator::allocate(sizes[next++ & (sequence_length - 1)]);
        if (!buffer) {
            state.SkipWithError("allocation refused while filling the ring");
            break;
        }
    }
    size_t oldest = 0;
    for (auto _ : state) {
        Allocator::release(ring[oldest]);
        auto buffer = Allocator::allocate(sizes[next++ & (sequence_length - 1)]);
        benchmark::DoNotOptimize(buffer);
        ring[oldest] = buffer;
        if (!buffer) {
            state.SkipWithError("allocation refused during churn");
            break;
        }
        oldest = (oldest + 1) % live_buffers;
    }
    for (auto& buffer : ring) {
        if (buffer) Allocator::release(buffer);
    }
    if (const std::string fault = Allocator::verify(); !fault.empty()) state.SkipWithError(fault.c_str());
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("op = free+malloc pair");
}

BENCHMARK_TEMPLATE(steady_churn, OrviAllocator)->Name("churn/orvi");
BENCHMARK_TEMPLATE(steady_churn, GlibcAllocator)->Name("churn/glibc");

}  // namespace
