// The next-fit index against the scan over the chain: two block heaps over areas of the same
// length, one with an index and one without, get the same random requests and releases, and
// after every call must hand out the same offsets and hold the same chain, rover and counters,
// with the index in step and in agreement with its chain. Then what takes an index out of step,
// and what the heap check makes of an index that disagrees with its chain.
#include <cstring>
#include <random>
#include <vector>

#include "heap_engine/block_heap.h"
#include "heap_engine/block_index.h"
#include "heap_manager/heap_check.h"
#include "heap_manager/heap_registry.h"
#include "heap_manager/heap_repair.h"
#include "heap_manager/heap_frame.h"
#include "platform/platform.h"
#include "heap_manager/heap_reshape.h"
#include "wce_orvi.h"
#include "support/device.h"

namespace {

// Two heap records and their areas in memory below 4 GiB (an index finds its heap by the
// record's address, which must be a 32-bit number like every address of the device).
struct twin_heaps {
    explicit twin_heaps(uint32_t area_bytes)
        : memory(2 * (area_bytes + 4096)), area(area_bytes) {
        indexed = reinterpret_cast<mem_heap*>(static_cast<uintptr_t>(memory.address()));
        plain = indexed + 1;
        mem_heap_init(indexed, memory.address() + 4096, area);
        mem_heap_init(plain, memory.address() + 4096 + area + 4096, area);
    }
    orvi_test::LowMemory memory;
    uint32_t area;
    mem_heap* indexed;
    mem_heap* plain;
};

uint32_t offset_in(const mem_heap* heap, uint32_t address) {
    return address == 0 ? UINT32_MAX : address - heap->start_block;
}

// Small blocks in both heaps, more than a scan passes before it goes on through the index, and a
// request that no block holds, which goes on through it.
void hold_blocks_for_the_index(twin_heaps& heaps) {
    for (uint32_t block = 0; block <= index_chain_steps; ++block) {
        ASSERT_NE(mem_malloc(heaps.indexed, 20, "t", 1), 0u);
        ASSERT_NE(mem_malloc(heaps.plain, 20, "t", 1), 0u);
    }
    ASSERT_EQ(mem_malloc(heaps.indexed, heaps.area, "t", 1), 0u);
    ASSERT_EQ(mem_malloc(heaps.plain, heaps.area, "t", 1), 0u);
    ASSERT_NE(block_index_of(heaps.indexed), nullptr);
}

// Both chains block by block, then rover and counters.
void expect_same_heaps(const twin_heaps& heaps) {
    const mem_heap& a = *heaps.indexed;
    const mem_heap& b = *heaps.plain;
    ASSERT_EQ(a.block_count, b.block_count);
    ASSERT_EQ(a.rover - a.start_block, b.rover - b.start_block);
    ASSERT_EQ(a.used_bytes, b.used_bytes);
    ASSERT_EQ(a.max_used, b.max_used);
    for (uint32_t offset = 0; offset < a.total_bytes;) {
        const block_header* x = block_at(a.start_block + offset);
        const block_header* y = block_at(b.start_block + offset);
        ASSERT_EQ(std::memcmp(x, y, sizeof *x), 0) << "block at +0x" << std::hex << offset;
        ASSERT_GE(x->size, block_granularity);
        offset += x->size;
    }
}

class NextFitIndexTest : public orvi_test::DeviceTest {};

// The parts of an index's data, where its record places them.
struct index_parts {
    uint64_t* pairs;
    uint64_t* group_longest;  // 4 summaries a word
    uint64_t* span_longest;
    uint64_t* word_longest;
    uint64_t* used;
    uint64_t* starts;
};

index_parts parts_of(const block_index* index) {
    char* data = reinterpret_cast<char*>(index_pool_block->data);
    auto at = [&](uint32_t offset) { return reinterpret_cast<uint64_t*>(data + offset); };
    return {at(index->parts.pairs),        at(index->parts.group_longest),
            at(index->parts.span_longest), at(index->parts.word_longest),
            at(index->parts.used),         at(index->parts.starts)};
}

struct churn_case {
    const char* name;
    uint32_t area;          // bytes of each area
    uint32_t largest;       // largest request, in 32-byte granules
    uint32_t live;          // buffers held at most
    uint32_t refusals_per;  // one request in this many asks for more than the area holds
};

const churn_case churn_cases[] = {
    {"SmallBlocksManyLive", 64 * 1024 + 16, 8, 600, 50},
    {"FramedBuffersOfTheLibrary", 4 * 1024 * 1024, 64 * 32, 200, 40},
    {"MixedWithRefusals", 256 * 1024, 200, 150, 20},
    {"NearlyFullHeap", 128 * 1024, 48, 2000, 0},
    // Runs far from the rover: the search goes through the summaries, and past the area's end.
    {"LargeHeapFarRuns", 4 * 1024 * 1024 + 16, 2048, 120, 40},
};

class NextFitIndexChurn : public NextFitIndexTest,
                          public ::testing::WithParamInterface<churn_case> {};

TEST_P(NextFitIndexChurn, HandsOutWhatTheChainScanHandsOut) {
    const churn_case& c = GetParam();
    twin_heaps heaps(c.area);
    ASSERT_TRUE(block_index_attach_fresh(heaps.indexed));
    std::mt19937 random(7);
    std::vector<std::pair<uint32_t, uint32_t>> live;  // data addresses in the two heaps
    bool long_chain = false;  // once the chain was longer than a scan's steps, the index is kept
    for (int call = 0; call < 20000; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        // The first calls only allocate, so that the heap holds many blocks from early on.
        const bool release = !live.empty() && (live.size() >= c.live ||
                                                (call >= static_cast<int>(c.live) && random() % 2 == 0));
        if (release) {
            const size_t which = random() % live.size();
            mem_free(heaps.indexed, live[which].first, "t", 1);
            mem_free(heaps.plain, live[which].second, "t", 1);
            live[which] = live.back();
            live.pop_back();
        } else {
            // Requests whose blocks are whole granules, as the heap manager's are.
            uint32_t granules = 1 + random() % c.largest;
            if (c.refusals_per != 0 && random() % c.refusals_per == 0) granules = c.area / 32 + 1;
            const uint32_t size = granules * 32 - 12 - random() % 16;
            const uint32_t a = mem_malloc(heaps.indexed, size, "t", 1);
            const uint32_t b = mem_malloc(heaps.plain, size, "t", 1);
            ASSERT_EQ(offset_in(heaps.indexed, a), offset_in(heaps.plain, b)) << "size " << size;
            if (a != 0) live.emplace_back(a, b);
        }
        long_chain = long_chain || heaps.indexed->block_count > index_chain_steps;
        if (long_chain) {
            ASSERT_NE(block_index_of(heaps.indexed), nullptr) << "index out of step";
        }
        expect_same_heaps(heaps);
        // The check compares every bitmap and summary of the index with the chain.
        const heap_check_result check = heap_check_block_heap(heaps.indexed);
        ASSERT_TRUE(check.sound) << check.message;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, NextFitIndexChurn, ::testing::ValuesIn(churn_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A full heap of 1 KB blocks, every other one released: the rover stands on the first block (the
// scan that filled the heap came round to it), and a request that no block holds passes them
// all through the index. Its round ends at the area's end, with the rover back where it began.
TEST_F(NextFitIndexTest, ARequestNoBlockHoldsLeavesTheRoverOnTheFirstBlock) {
    twin_heaps heaps(256 * 1024);
    ASSERT_TRUE(block_index_attach_fresh(heaps.indexed));
    std::vector<std::pair<uint32_t, uint32_t>> held;
    for (;;) {
        const uint32_t a = mem_malloc(heaps.indexed, 1000, "t", 1);
        const uint32_t b = mem_malloc(heaps.plain, 1000, "t", 1);
        ASSERT_EQ(offset_in(heaps.indexed, a), offset_in(heaps.plain, b));
        if (a == 0) break;
        held.emplace_back(a, b);
    }
    for (size_t i = 0; i < held.size(); i += 2) {
        mem_free(heaps.indexed, held[i].first, "t", 1);
        mem_free(heaps.plain, held[i].second, "t", 1);
    }
    ASSERT_EQ(heaps.plain->rover, heaps.plain->start_block);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(mem_malloc(heaps.indexed, 3000, "t", 1), 0u);
        EXPECT_EQ(mem_malloc(heaps.plain, 3000, "t", 1), 0u);
        EXPECT_NE(block_index_of(heaps.indexed), nullptr);
        expect_same_heaps(heaps);
    }
}

TEST_F(NextFitIndexTest, ABlockEndingBetweenGranulesTakesTheIndexOutOfStepAndTheScanGoesOn) {
    twin_heaps heaps(16 * 1024);
    ASSERT_TRUE(block_index_attach_fresh(heaps.indexed));
    // Nothing is written while the chain is short; the split that makes it longer than a scan's
    // steps builds the index from those blocks.
    EXPECT_EQ(block_index_of(heaps.indexed), nullptr);
    for (uint32_t block = 1; block <= index_chain_steps; ++block) {
        ASSERT_NE(mem_malloc(heaps.indexed, 20, "t", 1), 0u);
        ASSERT_NE(mem_malloc(heaps.plain, 20, "t", 1), 0u);
        ASSERT_EQ(block_index_of(heaps.indexed) != nullptr, heaps.indexed->block_count > index_chain_steps)
            << block << " blocks";
    }
    hold_blocks_for_the_index(heaps);
    const uint32_t a = mem_malloc(heaps.indexed, 1000, "t", 1);  // a block of 1024
    const uint32_t b = mem_malloc(heaps.plain, 1000, "t", 1);
    ASSERT_NE(block_index_of(heaps.indexed), nullptr);
    // A block of 16 bytes puts the next block between two granules.
    mem_malloc(heaps.indexed, 4, "t", 1);
    mem_malloc(heaps.plain, 4, "t", 1);
    EXPECT_EQ(block_index_of(heaps.indexed), nullptr);
    mem_free(heaps.indexed, a, "t", 1);
    mem_free(heaps.plain, b, "t", 1);
    EXPECT_EQ(offset_in(heaps.indexed, mem_malloc(heaps.indexed, 500, "t", 1)),
              offset_in(heaps.plain, mem_malloc(heaps.plain, 500, "t", 1)));
    expect_same_heaps(heaps);
    const heap_check_result check = heap_check_block_heap(heaps.indexed);
    EXPECT_TRUE(check.sound) << check.message;
    // Emptied, the heap is one free block again and its index back in step at once. (Releases
    // never merge, so the headers read on the way stay those of the chain.)
    for (uint32_t offset = 0; offset < heaps.indexed->total_bytes;) {
        const block_header* block = block_at(heaps.indexed->start_block + offset);
        const uint32_t size = block->size;
        if (block->free_flag == 0) {
            mem_free(heaps.indexed, heaps.indexed->start_block + offset + 12, "t", 1);
            mem_free(heaps.plain, heaps.plain->start_block + offset + 12, "t", 1);
        }
        offset += size;
    }
    ASSERT_EQ(heaps.indexed->block_count, 1u);
    EXPECT_NE(block_index_of(heaps.indexed), nullptr);
    EXPECT_TRUE(heap_check_block_heap(heaps.indexed).sound);
    hold_blocks_for_the_index(heaps);
    expect_same_heaps(heaps);
    // Initialised afresh after it fell out of step again, the same.
    mem_malloc(heaps.indexed, 4, "t", 1);
    ASSERT_EQ(block_index_of(heaps.indexed), nullptr);
    mem_heap_init(heaps.indexed, heaps.indexed->start_block, heaps.area);
    EXPECT_NE(block_index_of(heaps.indexed), nullptr);
    EXPECT_TRUE(heap_check_block_heap(heaps.indexed).sound);
}

TEST_F(NextFitIndexTest, TheHeapCheckNamesAnIndexThatDisagreesWithItsChain) {
    twin_heaps heaps(64 * 1024);
    ASSERT_TRUE(block_index_attach_fresh(heaps.indexed));
    hold_blocks_for_the_index(heaps);
    const uint32_t first = mem_malloc(heaps.indexed, 2000, "t", 1);
    mem_malloc(heaps.indexed, 3020, "t", 1);
    mem_free(heaps.indexed, first, "t", 1);
    ASSERT_TRUE(heap_check_block_heap(heaps.indexed).sound);
    block_index* index = block_index_of(heaps.indexed);
    ASSERT_NE(index, nullptr);
    const index_parts parts = parts_of(index);
    // Each part of the index in turn: a bitmap of blocks in use, one of block starts, the bits
    // of words with two free blocks in a row, the summary of a word (the last one), of a span,
    // of a group, and the record's offsets of the parts.
    const struct {
        const char* part;
        uint64_t* word;
        uint64_t flip;
        const char* named;
    } cases[] = {
        {"blocks in use", parts.used, 1u << 3, "the blocks in use"},
        {"block starts", parts.starts, uint64_t{1} << 40, "where blocks start"},
        {"pairs", parts.pairs, 1, "two free blocks in a row"},
        {"word summary", parts.word_longest + (index->words - 1) / 4,
         uint64_t{1} << (16 * ((index->words - 1) % 4)), "word's summary"},
        {"span summary", parts.span_longest, 1, "span's summary"},
        {"group summary", parts.group_longest, 1, "group's summary"},
        {"record's part offsets", reinterpret_cast<uint64_t*>(&index->parts), 8,
         "places its parts elsewhere"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.part);
        *row.word ^= row.flip;
        const heap_check_result check = heap_check_block_heap(heaps.indexed);
        EXPECT_FALSE(check.sound);
        EXPECT_NE(std::strstr(check.message, "next-fit index"), nullptr) << check.message;
        EXPECT_NE(std::strstr(check.message, row.named), nullptr) << check.message;
        *row.word ^= row.flip;
    }
    EXPECT_TRUE(heap_check_block_heap(heaps.indexed).sound);
}

TEST_F(NextFitIndexTest, CostsAtMostASixtyFourthOfItsHeap) {
    for (const uint32_t area : {8192u, 64u * 1024 + 16, 8u << 20, 0xAF0000u, 256u << 20}) {
        const uint32_t bytes = block_index_bytes(area);
        EXPECT_NE(bytes, 0u) << area;
        EXPECT_LE(uint64_t{bytes} * 64, area) << area;
    }
    // Below that, a heap of a few blocks has no index.
    EXPECT_EQ(block_index_bytes(4096), 0u);
}

// Every general heap of the device whose chain is longer than a scan's steps has its index in
// step, and the device check is sound.
void expect_indexed_device() {
    for (const heap_entry& entry : state().registry) {
        if (entry.size == 0 || !is_general(entry) || entry.heap.block_count <= index_chain_steps) {
            continue;
        }
        EXPECT_NE(block_index_of(&entry.heap), nullptr) << "heap at 0x" << std::hex << entry.start;
    }
    const heap_check_result check = heap_check_device();
    EXPECT_TRUE(check.sound) << check.message;
}

// HEAP1's general heap with many blocks: 1 KB buffers, every other one of the first released
// (holes the index must skip), two in a row released behind them (a pair it must find).
std::vector<uint32_t> fragment_heap1() {
    std::vector<uint32_t> held;
    for (int i = 0; i < 600; ++i) held.push_back(orvi_malloc(984, 0));
    for (size_t i = 0; i < 400; i += 2) orvi_free(held[i]);
    orvi_free(held[401]);
    orvi_free(held[402]);
    return held;
}

struct device_change {
    const char* name;
    void (*make)(const std::vector<uint32_t>& held);  // what fragment_heap1 holds
};

// Each kind of change that reaches an index, from a fragmented HEAP1: after it, every general
// heap has its index in step, and the device check (which compares each index with its chain)
// is sound.
const device_change device_changes[] = {
    {"StartUp", [](const std::vector<uint32_t>&) {}},
    {"RandomRequestsAndReleases",
     [](const std::vector<uint32_t>&) {
         std::mt19937 random(3);
         std::vector<uint32_t> live;
         for (int call = 0; call < 3000; ++call) {
             if (!live.empty() && random() % 2 == 0) {
                 const size_t which = random() % live.size();
                 orvi_free(live[which]);
                 live[which] = live.back();
                 live.pop_back();
             } else if (const uint32_t address = orvi_malloc(1 + random() % 70000, random() % 26)) {
                 live.push_back(address);
             }
         }
     }},
    // A request that passes the holes through the index, merges the pair and takes it, and the
    // release of a buffer in front of it.
    {"FarRequestAndRelease",
     [](const std::vector<uint32_t>& held) {
         mem_heap& heap1 = state().registry[0].heap;
         heap1.rover = heap1.start_block;
         EXPECT_EQ(orvi_malloc(1500, 0), held[401]);
         orvi_free(held[399]);
     }},
    // A resize builds every general heap's index from its chain, however short: the pool holds
    // them all.
    {"Shrinking",
     [](const std::vector<uint32_t>&) {
         const heap_entry& heap1 = state().registry[0];
         ASSERT_EQ(heap_resize(heap1.start, heap1.size - 64 * 1024), 0);
         for (const heap_entry& entry : state().registry) {
             if (entry.size == 0 || !is_general(entry)) continue;
             EXPECT_NE(block_index_of(&entry.heap), nullptr) << "heap at 0x" << std::hex << entry.start;
         }
     }},
    {"ShrinkingAndGrowingBack",
     [](const std::vector<uint32_t>&) {
         const uint32_t start = state().registry[0].start;
         const uint32_t size = state().registry[0].size;
         ASSERT_EQ(heap_resize(start, size - 64 * 1024), 0);
         ASSERT_EQ(heap_resize(start, size), 0);
     }},
    // Removal moves the slots behind: their indexes are built again where they now lie. The
    // small heap of slot 2 lies in front of the big and the 4 MB heap.
    {"RemovalAndRegistrationAgain",
     [](const std::vector<uint32_t>&) {
         const heap_entry second = state().registry[2];
         ASSERT_TRUE(is_general(second));
         ASSERT_EQ(heap_unregister(second.start), 0) << "slot 2 at 0x" << std::hex << second.start;
         expect_indexed_device();
         ASSERT_EQ(heap_register(second.start, second.size, second.attr), 0);
         EXPECT_NE(orvi_malloc(5000, 0), 0u);
     }},
    // What the next caller runs when the lock's holder died in the middle of the index's upkeep
    // (the kill sweep kills real ones): a block start written, its block not yet.
    {"RepairAfterAHolderDiedInTheUpkeep",
     [](const std::vector<uint32_t>& held) {
         const block_index* index = block_index_of(&state().registry[0].heap);
         ASSERT_NE(index, nullptr);
         uint64_t* starts = parts_of(index).starts;
         const uint32_t granule = (held[403] + 512 - buffer_offset - state().registry[0].heap.start_block) / 32;
         starts[granule / 64] |= uint64_t{1} << (granule % 64);
         ASSERT_FALSE(heap_check_device().sound);
         zik_task_lock();
         repair_after_dead_holder();
         zik_task_free();
     }},
};

class NextFitIndexDeviceChange : public NextFitIndexTest,
                                 public ::testing::WithParamInterface<device_change> {};

TEST_P(NextFitIndexDeviceChange, LeavesEveryGeneralHeapIndexedInStep) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    expect_indexed_device();
    const std::vector<uint32_t> held = fragment_heap1();
    expect_indexed_device();
    GetParam().make(held);
    expect_indexed_device();
    // And the heaps go on handing out what their chains hold.
    const uint32_t after = orvi_malloc(3000, 0);
    EXPECT_NE(after, 0u);
    orvi_free(after);
    expect_indexed_device();
}

INSTANTIATE_TEST_SUITE_P(Changes, NextFitIndexDeviceChange, ::testing::ValuesIn(device_changes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
