// The worst cases of our next fit: one request that has to pass, or to merge, every block of a
// heap that is full of small blocks, against the number of blocks (64 to 8190, the most that the
// 8 MB general heap of HEAP1 holds with room left for the request).
//
// nextfit_scan: behind the spacer, 1 KB blocks alternate free and in use (free ones cannot merge:
// their neighbours are in use), then comes the free tail. The rover stands on the first block,
// as it does after it wrapped, so a request for a 2 KB block (1024 bytes) passes every block
// before the tail serves it. One iteration is that request and its release.
//
// nextfit_merge: behind the spacer, a run of free 1 KB blocks that nothing merged yet (releases
// never merge), one buffer in use, the tail. One request as large as the whole run merges every
// block of it. Only the request is timed (manual time); between requests the run is split again
// by allocating it back 1 KB at a time and releasing it.
//
// nextfit_far: the request that has to go farthest. HEAP1's general heap filled with 984-byte
// buffers (1 KB blocks), one 1 KB buffer (a 2 KB block) among them near the end; then every other
// 1 KB buffer released up to there (about 4,090 holes of 1 KB) and the 2 KB one, so that a 1 KB
// request fits only there. With the rover on the first block, the first such request and,
// after its release, a second one from the same rover are timed apart (counters first_ns and
// second_ns; the iteration time is the first). Each iteration sets the scene up afresh on a
// fresh device. far_request_first and far_request_second are kept apart for callgrind's
// --toggle-collect (docs/next_fit_index.md says how the instructions were counted).
//
// The peers get the same requests in the same order, for reference: they have no rover and no
// lazy merging, so the cost they show is what the same pattern costs a general allocator.

#include <chrono>

#include "address.h"
#include "bench_support.h"
#include "heap_manager/heap_registry.h"
#include "heap_manager/shared_state.h"

namespace orvi_bench {

namespace {

constexpr uint32_t block_sizes[] = {64, 128, 256, 512, 1024, 2048, 4096, 8190};
constexpr uint32_t scan_request = 1024;  // a 2 KB block of ours: no 1 KB block holds it
constexpr int64_t merge_iterations = 200;

// HEAP1's general heap when `allocator` is ours; null for a peer.
mem_heap* our_heap(const Allocator* allocator) {
    if (allocator != &orvi()) return nullptr;
    return &::state().registry[heap1_general_slot()].heap;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void next_fit_scan(benchmark::State& run, const Allocator* allocator, uint32_t blocks) {
    if (allocator->prepare != nullptr && !allocator->prepare()) {
        run.SkipWithError("no fresh device");
        return;
    }
    // Spacer + pattern + tail.
    std::vector<void*> pattern(blocks - 2, nullptr);
    bool filled = true;
    for (void*& buffer : pattern) {
        buffer = allocator->allocate(one_block_request);
        filled = filled && buffer != nullptr;
    }
    for (size_t i = 0; i < pattern.size(); i += 2) {
        if (pattern[i] != nullptr) allocator->release(pattern[i]);
        pattern[i] = nullptr;
    }
    mem_heap* heap = our_heap(allocator);
    if (!filled) {
        run.SkipWithError("the pattern did not fit");
    } else if (heap != nullptr && heap->block_count != blocks) {
        run.SkipWithError("the heap does not hold the chain the scenario needs");
    } else {
        for (auto _ : run) {
            if (heap != nullptr) heap->rover = heap->start_block;
            void* buffer = allocator->allocate(scan_request);
            if (buffer == nullptr) {
                run.SkipWithError("the request was refused");
                break;
            }
            allocator->release(buffer);
        }
    }
    for (void* buffer : pattern) {
        if (buffer != nullptr) allocator->release(buffer);
    }
    verify_after(run, *allocator);
    run.counters["blocks"] = blocks;
}

void next_fit_merge(benchmark::State& run, const Allocator* allocator, uint32_t blocks) {
    if (allocator->prepare != nullptr && !allocator->prepare()) {
        run.SkipWithError("no fresh device");
        return;
    }
    // Spacer + the run + one buffer in use + tail.
    const uint32_t run_blocks = blocks - 3;
    const uint32_t request = run_blocks * 1024 - 40;  // a block of exactly run_blocks KB of ours
    std::vector<void*> split(run_blocks, nullptr);
    auto split_run = [&]() {
        bool ok = true;
        for (void*& buffer : split) {
            buffer = allocator->allocate(one_block_request);
            ok = ok && buffer != nullptr;
        }
        for (auto buffer = split.rbegin(); buffer != split.rend(); ++buffer) {
            if (*buffer != nullptr) allocator->release(*buffer);
        }
        return ok;
    };
    bool ok = true;
    for (void*& buffer : split) {
        buffer = allocator->allocate(one_block_request);
        ok = ok && buffer != nullptr;
    }
    void* barrier = allocator->allocate(one_block_request);
    ok = ok && barrier != nullptr;
    for (auto buffer = split.rbegin(); buffer != split.rend(); ++buffer) {
        if (*buffer != nullptr) allocator->release(*buffer);
    }
    mem_heap* heap = our_heap(allocator);
    const uint32_t run_start = ptr_addr(split.front()) - buffer_offset;
    if (!ok) {
        run.SkipWithError("the run did not fit");
    } else if (heap != nullptr && heap->block_count != blocks) {
        run.SkipWithError("the heap does not hold the chain the scenario needs");
    } else {
        for (auto _ : run) {
            if (heap != nullptr) heap->rover = run_start;
            const double start = now_seconds();
            void* buffer = allocator->allocate(request);
            const double end = now_seconds();
            if (buffer == nullptr) {
                run.SkipWithError("the request was refused");
                break;
            }
            run.SetIterationTime(end - start);
            allocator->release(buffer);
            if (!split_run()) {
                run.SkipWithError("the run could not be split again");
                break;
            }
        }
        if (heap != nullptr && heap->block_count != blocks) {
            run.SkipWithError("splitting the run again did not restore the chain");
        }
    }
    if (barrier != nullptr) allocator->release(barrier);
    verify_after(run, *allocator);
    run.counters["blocks"] = blocks;
}

constexpr uint32_t far_request = 1024;  // a 2 KB block of ours: no 1 KB hole holds it
constexpr uint32_t far_blocks_after = 8;  // 1 KB buffers kept in use behind the 2 KB one
constexpr int64_t far_iterations = 10;

// The far request, timed; kept out of line and apart (not folded into one) so that callgrind
// can count the instructions of each alone.
[[gnu::noipa]] void* far_request_first(const Allocator* allocator, double* seconds) {
    const double start = now_seconds();
    void* buffer = allocator->allocate(far_request);
    *seconds = now_seconds() - start;
    return buffer;
}
[[gnu::noipa]] void* far_request_second(const Allocator* allocator, double* seconds) {
    const double start = now_seconds();
    void* buffer = allocator->allocate(far_request);
    *seconds = now_seconds() - start;
    return buffer;
}

void next_fit_far(benchmark::State& run) {
    const Allocator* allocator = &orvi();
    double first_total = 0;
    double second_total = 0;
    uint32_t holes = 0;
    for (auto _ : run) {
        if (!allocator->prepare()) {
            run.SkipWithError("no fresh device");
            return;
        }
        mem_heap* heap = our_heap(allocator);
        std::vector<void*> buffers;
        for (void* buffer; (buffer = allocator->allocate(one_block_request)) != nullptr;) {
            buffers.push_back(buffer);
        }
        // The 2 KB buffer replaces two 1 KB ones near the end.
        if (buffers.size() < 2 * far_blocks_after + 4) {
            run.SkipWithError("the heap holds too few buffers");
            return;
        }
        // Even, so that the 1 KB buffer in front of it stays in use.
        const size_t at = (buffers.size() - far_blocks_after - 2) & ~size_t{1};
        allocator->release(buffers[at]);
        allocator->release(buffers[at + 1]);
        heap->rover = ptr_addr(buffers[at]) - buffer_offset;
        void* wide = allocator->allocate(far_request);
        if (wide != buffers[at]) {
            run.SkipWithError("the 2 KB buffer did not land near the end");
            return;
        }
        holes = 0;
        for (size_t i = 0; i < at; i += 2, ++holes) allocator->release(buffers[i]);
        allocator->release(wide);
        double first = 0;
        double second = 0;
        heap->rover = heap->start_block;
        void* taken = far_request_first(allocator, &first);
        if (taken != wide) {
            run.SkipWithError("the first far request did not take the block near the end");
            return;
        }
        allocator->release(taken);
        heap->rover = heap->start_block;
        taken = far_request_second(allocator, &second);
        if (taken != wide) {
            run.SkipWithError("the second far request did not take the block near the end");
            return;
        }
        run.SetIterationTime(first);
        first_total += first;
        second_total += second;
        allocator->release(taken);
        for (size_t i = 1; i < at; i += 2) allocator->release(buffers[i]);
        for (size_t i = at + 2; i < buffers.size(); ++i) allocator->release(buffers[i]);
        verify_after(run, *allocator);
    }
    const auto iterations = static_cast<double>(run.iterations());
    run.counters["first_ns"] = first_total * 1e9 / iterations;
    run.counters["second_ns"] = second_total * 1e9 / iterations;
    run.counters["holes"] = holes;
}

}  // namespace

void register_next_fit(const std::vector<const Allocator*>& allocators) {
    for (const Allocator* allocator : allocators) {
        for (const uint32_t blocks : block_sizes) {
            benchmark::RegisterBenchmark(format("nextfit_scan/%s/%u", allocator->name, blocks).c_str(),
                                         next_fit_scan, allocator, blocks)
                ->Unit(benchmark::kNanosecond);
        }
    }
    benchmark::RegisterBenchmark("nextfit_far/orvi", next_fit_far)
        ->Unit(benchmark::kNanosecond)
        ->UseManualTime()
        ->Iterations(far_iterations);
    for (const Allocator* allocator : allocators) {
        for (const uint32_t blocks : block_sizes) {
            benchmark::RegisterBenchmark(format("nextfit_merge/%s/%u", allocator->name, blocks).c_str(),
                                         next_fit_merge, allocator, blocks)
                ->Unit(benchmark::kNanosecond)
                ->UseManualTime()
                ->Iterations(merge_iterations);
        }
    }
}

void summarize_next_fit(Summary& summary) {
    double first = 0;
    double second = 0;
    double holes = 0;
    if (summary.counter("nextfit_far/orvi", "first_ns", first) &&
        summary.counter("nextfit_far/orvi", "second_ns", second) &&
        summary.counter("nextfit_far/orvi", "holes", holes)) {
        summary.line("nextfit_far: first request %.0f ns, second %.0f ns, over %.0f holes", first,
                     second, holes);
        summary.target("next fit: the first far request <= 2x the second", true,
                       first <= 2 * second, format("first/second %.2f", first / second));
    }
    for (const char* scenario : {"nextfit_scan", "nextfit_merge"}) {
        for (const uint32_t blocks : block_sizes) {
            summary.compare_times(scenario, format("/%u", blocks), "ns/request");
        }
        const RunResult* low = summary.find(std::string(scenario) + "/orvi/64");
        const RunResult* high = summary.find(std::string(scenario) + "/orvi/8190");
        const bool measured = low != nullptr && high != nullptr;
        const double ratio = measured ? high->ns_per_iteration / low->ns_per_iteration : 0;
        if (measured) {
            summary.line("%s: orvi at 8190 blocks / at 64 blocks %.1f, %.2f ns per block at 8190",
                         scenario, ratio, high->ns_per_iteration / 8190);
        }
        if (std::string(scenario) == "nextfit_scan") {
            summary.target("next fit: a request at a full, fragmented heap (8190 blocks) <= 4x a "
                           "request at 64 blocks",
                           measured, ratio <= 4.0, format("8190/64 %.1f", ratio));
        }
    }
}

}  // namespace orvi_bench
