// The walks of reshaping and inspection against the number of blocks in a general heap:
// - one coalescing pass: heap_resize of a general heap, which walks (and merges) every block
//   before it changes the tail; alternate iterations shrink the free tail by 16 bytes and grow
//   it back, so every iteration runs the pass;
// - one statistics walk: mem_heap_stats over the same chain.
// Each reports its time per block as "per_block". The heap is a general heap registered for the
// run on plain memory below 4 GiB with attribute 256, which no heap of the memory plan carries,
// so that client id 12's buffers land in it and in nothing else.
//
// No other allocator has these walks, so there is no reference to compare with: the names carry
// no "/<allocator>" part and stay out of the closing summary.

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdint>
#include <vector>

#include "address.h"
#include "heap_engine/block_heap_inspect.h"
#include "heap_manager/heap_registry.h"
#include "heap_manager/heap_reshape.h"
#include "wce_orvi.h"

namespace {

constexpr uint32_t spare_attr = 256;
constexpr uint32_t spare_client = 12;
constexpr uint32_t buffer_block = 1024;  // the block of a buffer of 0 bytes
constexpr uint32_t spacer_block = 992;
constexpr uint32_t tail_block = 2 * buffer_block + 32;  // a free last block with room to shrink
constexpr uint32_t tail_step = 16;

// A general heap of `blocks` blocks in the first free registry slot: its spacer, blocks - 2
// buffers of 0 bytes, and a free tail block.
class ChainHeap {
public:
    explicit ChainHeap(uint32_t blocks)
        : length_(spacer_block + (blocks - 2) * buffer_block + tail_block) {
        int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(__x86_64__)
        flags |= MAP_32BIT;  // heap addresses are 32-bit numbers
#endif
        void* memory = mmap(nullptr, length_, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (memory == MAP_FAILED) return;
        memory_ = memory;
        if (uint64_t{reinterpret_cast<uintptr_t>(memory)} + length_ > (uint64_t{1} << 32)) return;
        start_ = ptr_addr(memory);
        if (heap_register(start_, length_, spare_attr) != 0) {
            start_ = 0;
            return;
        }
        for (uint32_t i = 0; i + 2 < blocks; ++i) {
            const uint32_t buffer = orvi_malloc(0, spare_client);
            if (buffer == 0) return;
            buffers_.push_back(buffer);
        }
        ready_ = true;
    }

    ~ChainHeap() {
        for (uint32_t buffer : buffers_) {
            if (buffer != 0) orvi_free(buffer);
        }
        if (start_ != 0) heap_unregister(start_);
        if (memory_ != nullptr) munmap(memory_, length_);
    }

    ChainHeap(const ChainHeap&) = delete;
    ChainHeap& operator=(const ChainHeap&) = delete;

    bool ready() const { return ready_; }
    uint32_t start() const { return start_; }
    uint32_t length() const { return length_; }
    mem_heap& heap() { return state().registry[containing_heap(start_)].heap; }

    // Releases every other buffer: blocks in use and free blocks alternate, nothing to merge.
    void release_every_other() {
        for (size_t i = 1; i < buffers_.size(); i += 2) release(i);
    }

    void release_all() {
        for (size_t i = 0; i < buffers_.size(); ++i) release(i);
    }

private:
    void release(size_t i) {
        orvi_free(buffers_[i]);
        buffers_[i] = 0;
    }

    uint32_t length_;
    void* memory_ = nullptr;
    uint32_t start_ = 0;
    std::vector<uint32_t> buffers_;
    bool ready_ = false;
};

void report_per_block(benchmark::State& state, uint32_t blocks) {
    state.counters["blocks"] = blocks;
    state.counters["per_block"] = benchmark::Counter(
        blocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The pass over a chain of blocks in use and free blocks in turn: a walk that merges nothing.
void reshape_coalescing_pass(benchmark::State& state) {
    ChainHeap chain(static_cast<uint32_t>(state.range(0)));
    if (!chain.ready()) {
        state.SkipWithError("no general heap of that many blocks could be set up");
        return;
    }
    chain.release_every_other();
    // A first pass merges the last freed buffer into the tail; from then on no pass merges.
    heap_resize(chain.start(), chain.length() - tail_step);
    const uint32_t blocks = chain.heap().block_count;
    bool shrink = false;
    for (auto _ : state) {
        const uint32_t length = shrink ? chain.length() - tail_step : chain.length();
        if (heap_resize(chain.start(), length) != 0) {
            state.SkipWithError("heap_resize refused");
            break;
        }
        shrink = !shrink;
    }
    report_per_block(state, blocks);
}

// The pass over one run of free blocks behind the spacer, which it merges into one block. The
// merge leaves the absorbed headers as they were, so each iteration splits the run again by
// restoring four words first (the run's head, the tail's size and block_count).
void reshape_coalescing_pass_merging(benchmark::State& state) {
    const uint32_t blocks = static_cast<uint32_t>(state.range(0));
    ChainHeap chain(blocks);
    if (!chain.ready()) {
        state.SkipWithError("no general heap of that many blocks could be set up");
        return;
    }
    chain.release_all();
    mem_heap& heap = chain.heap();
    block_header* head = block_at(heap.start_block + spacer_block);
    const uint32_t tail = heap.start_block + spacer_block + (blocks - 2) * buffer_block;
    bool shrink = true;
    for (auto _ : state) {
        head->size = buffer_block;
        head->last_flag = flag_clear;
        block_at(tail)->size = heap.start_block + heap.total_bytes - tail;
        heap.block_count = blocks;
        const uint32_t length = shrink ? chain.length() - tail_step : chain.length();
        if (heap_resize(chain.start(), length) != 0 || heap.block_count != 2) {
            state.SkipWithError("the pass did not merge the run");
            break;
        }
        shrink = !shrink;
    }
    report_per_block(state, blocks);
}

void reshape_stats_walk(benchmark::State& state) {
    ChainHeap chain(static_cast<uint32_t>(state.range(0)));
    if (!chain.ready()) {
        state.SkipWithError("no general heap of that many blocks could be set up");
        return;
    }
    chain.release_every_other();
    const mem_heap& heap = chain.heap();
    heap_stats stats{};
    for (auto _ : state) {
        mem_heap_stats(&heap, &stats);
        benchmark::DoNotOptimize(stats);
    }
    report_per_block(state, heap.block_count);
}

BENCHMARK(reshape_coalescing_pass)->RangeMultiplier(2)->Range(64, 8192);
BENCHMARK(reshape_coalescing_pass_merging)->RangeMultiplier(2)->Range(64, 8192);
BENCHMARK(reshape_stats_walk)->RangeMultiplier(2)->Range(64, 8192);

}  // namespace
