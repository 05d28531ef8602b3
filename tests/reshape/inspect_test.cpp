// Block heap inspection on plain memory: the iterator (with and without merging free runs), the
// logical size of a block, the statistics record and the list of the largest free runs.
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "heap_engine/block_heap_inspect.h"
#include "reshape/reshape_support.h"

namespace {

using namespace reshape_test;

// Checks the read-only view of a block heap against layouts whose every block size is known. Each
// test sets up a heap record over a small memory area, then runs the statistics, the list of
// largest free runs or the iterator over it and compares the result with figures worked out by
// hand. Output buffers are filled with a marker pattern beforehand, so a field left unwritten or a
// write past the end shows up. A record that was never initialised goes through the same calls and
// must give zeros.
constexpr uint32_t area = 0x1000;
constexpr uint32_t T = area;

// The record starts out all zero, which is the state the tests for a heap never initialised rely
// on; the others set it up over the memory area first.
class InspectTest : public orvi_test::DeviceTest {
protected:
    orvi_test::LowMemory memory{area};
    mem_heap heap{};
    uint32_t start() const { return memory.address(); }
};

using counters = std::array<uint32_t, 10>;

// Fixes the order in which the expected figures of the table are written, and lets one comparison
// print all ten values when any differs.
counters as_array(const heap_stats_counters& c) {
    return {c.total,      c.block_count, c.used_blocks,  c.header_bytes, c.used_bytes,
            c.free_bytes, c.pad_bytes,   c.largest_free, c.max_used,     c.max_request};
}

// Runs of logical sizes 4, 20, 36 and 52 in chain order, separated by blocks in use.
const std::vector<planned_block> four_runs{{16, false}, {16, true}, {32, false}, {16, true},
                                           {48, false}, {16, true}, {64, false}};

// --- Statistics ----------------------------------------------------------------------------

struct stats_case {
    const char* name;
    // Returns nothing, so that ASSERT_ checks can be used inside the functions.
    std::function<void(mem_heap&, uint32_t start)> make;
    // {total, block_count, used_blocks, header_bytes, used_bytes, free_bytes, pad_bytes,
    //  largest_free, max_used, max_request}
    counters expected;
    std::vector<uint32_t> largest;  // the list's first entries; the rest must be 0
};

const stats_case stats_cases[] = {
    {"FreshHeap",
     [](mem_heap& h, uint32_t s) { mem_heap_init(&h, s, T); },
     {T, 1, 0, 12, 0, T - 12, 0, T - 12, 0, 0},
     {T - 12}},
    {"OneRequestOf965Bytes",
     [](mem_heap& h, uint32_t s) {
         mem_heap_init(&h, s, T);
         // 965 bytes and the 12-byte header make 977, rounded up to 992, so pad is 15. The free
         // rest is 4096 - 992 = 3104 bytes, of which 3092, or T - 1004, are usable.
         ASSERT_NE(mem_malloc(&h, 965, "inspect", 1), 0u);
     },
     {T, 2, 1, 24, 965, T - 1004, 15, T - 1004, 965, 965},
     {T - 1004}},
    // A run of a 32- and a 48-byte block is one item of logical size 68: one header, not two.
    {"NeighbouringFreeBlocksCountOnce",
     [](mem_heap& h, uint32_t s) {
         // The free run spans 32 + 48 = 80 bytes, and 80 - 12 = 68. The peak in max_used dates
         // from the moment when all four blocks were in use, so it counts 20 and 36 separately,
         // one header less than the merged run.
         build_heap(h, s, {{32, false}, {48, false}, {16, true}, {T - 96, true}});
     },
     {T, 3, 2, 36, 4 + T - 108, 68, 0, 68, 20 + 36 + 4 + T - 108, T - 108},
     {68}},
    // The walk does not wrap: a free last block and a free first block are two runs.
    {"FreeLastAndFreeFirstAreSeparateRuns",
     [](mem_heap& h, uint32_t s) {
         // The free sizes are 32 - 12 = 20 and T - 48 - 12 = T - 60. Joined across the end of the
         // area they would give one run and a larger largest_free.
         build_heap(h, s, {{32, false}, {16, true}, {T - 48, false}});
     },
     {T, 3, 1, 36, 4, 20 + T - 60, 0, T - 60, 20 + 4 + T - 60, T - 60},
     {20, T - 60}},
    {"RecordNeverInitialised", [](mem_heap&, uint32_t) {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
};

void PrintTo(const stats_case& c, std::ostream* out) { *out << c.name; }

class InspectStats : public InspectTest, public ::testing::WithParamInterface<stats_case> {};

TEST_P(InspectStats, CountersAndLargestFreeRuns) {
    GetParam().make(heap, start());
    // Skipped for the record that was never initialised, which has no chain to check.
    if (heap.total_bytes != 0) {
        ASSERT_TRUE(block_heap_sound(heap));
    }

    heap_stats stats;
    // The pattern makes a counter that was not written differ from the expected value, and lets
    // the loop below see whether the list was touched.
    std::memset(&stats, 0xA5, sizeof stats);
    mem_heap_stats(&heap, &stats);
    EXPECT_EQ(as_array(stats.counters), GetParam().expected);
    for (uint32_t entry : stats.largest_free_list) {
        ASSERT_EQ(entry, 0xA5A5A5A5u) << "the statistics must leave the list alone";
    }

    // Runs on the list still full of the pattern, so the zeros expected behind the last run must
    // be written by this call, even for a record without any blocks.
    mem_heap_largest_free(&heap, largest_free_entries, stats.largest_free_list);
    std::vector<uint32_t> expected = GetParam().largest;
    expected.resize(largest_free_entries, 0);
    EXPECT_EQ(std::vector<uint32_t>(std::begin(stats.largest_free_list),
                                    std::end(stats.largest_free_list)),
              expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, InspectStats, ::testing::ValuesIn(stats_cases),
                         [](const ::testing::TestParamInfo<stats_case>& info) {
                             return std::string(info.param.name);
                         });

struct largest_case {
    const char* name;
    std::vector<planned_block> layout;
    // The number of list entries asked for, which may be smaller or larger than the number of free
    // runs.
    uint32_t count;
    std::vector<uint32_t> expected;  // in list order
};

// A run replaces the smallest entry, the first one on ties, when it is strictly larger.
const largest_case largest_cases[] = {
    {"FourRunsIntoThreeEntries", four_runs, 3, {52, 20, 36}},
    {"FourRunsIntoOneEntry", four_runs, 1, {52}},
    {"FourRunsIntoSixEntries", four_runs, 6, {4, 20, 36, 52, 0, 0}},
    {"ThreeEqualRunsIntoTwoEntries",
     {{32, false}, {16, true}, {32, false}, {16, true}, {32, false}},
     2,
     {20, 20}},
};

void PrintTo(const largest_case& c, std::ostream* out) { *out << c.name; }

class InspectLargest : public InspectTest, public ::testing::WithParamInterface<largest_case> {};

TEST_P(InspectLargest, KeepsTheLargestRunsDuplicatesIncluded) {
    build_heap(heap, start(), GetParam().layout);
    ASSERT_TRUE(block_heap_sound(heap));
    const uint32_t count = GetParam().count;
    std::vector<uint32_t> list(count + 1, 0xA5A5A5A5u);  // one entry past the end as a guard

    mem_heap_largest_free(&heap, count, list.data());
    // Leaves out the guard entry, which is checked on its own below.
    EXPECT_EQ(std::vector<uint32_t>(list.begin(), list.end() - 1), GetParam().expected);
    EXPECT_EQ(list.back(), 0xA5A5A5A5u) << "wrote past the list";
}

INSTANTIATE_TEST_SUITE_P(Lists, InspectLargest, ::testing::ValuesIn(largest_cases),
                         [](const ::testing::TestParamInfo<largest_case>& info) {
                             return std::string(info.param.name);
                         });

// --- The iterator --------------------------------------------------------------------------

struct yielded {
    block_header copy;
    // Where the iterator stands after the step. For a merged run this is not the block whose
    // header was copied.
    uint32_t current_block;
};

// Collects every item until the iterator returns 0. The position is read from the iterator after
// each step, so it belongs to the copy stored with it.
std::vector<yielded> walk(const mem_heap& heap, uint32_t merge) {
    mem_heap_iter iter;
    mem_heap_iter_init(&iter, &heap);
    std::vector<yielded> items;
    block_header copy;
    while (mem_heap_iter_next(&iter, &copy, merge) != 0)
        items.push_back({copy, iter.current_block});
    return items;
}

TEST_F(InspectTest, WithoutMergingEveryBlockIsYieldedAsItsHeaderStands) {
    build_heap(heap, start(), four_runs);
    const std::vector<yielded> items = walk(heap, 0);
    ASSERT_EQ(items.size(), four_runs.size());
    // The expected address is worked out from the live headers, each block starting where the one
    // before it ends, independently of the iterator.
    uint32_t block = start();
    for (const yielded& item : items) {
        EXPECT_EQ(item.current_block, block);
        EXPECT_EQ(std::memcmp(&item.copy, block_at(block), sizeof item.copy), 0)
            << "block 0x" << std::hex << block;
        block += block_at(block)->size;
    }
}

TEST_F(InspectTest, MergingYieldsARunWithTheFieldsOfItsFirstBlock) {
    // The blocks start at offsets 0, 16, 48 and 96; the two free ones in the middle form a run
    // from 16 to 96.
    build_heap(heap, start(), {{16, true}, {32, false}, {48, false}, {T - 96, true}});
    const std::vector<yielded> items = walk(heap, 1);
    ASSERT_EQ(items.size(), 3u);

    // Starts from the real header of the first free block, so every field except size has to match
    // it byte for byte.
    block_header run = *block_at(start() + 16);
    run.size = 80;
    EXPECT_EQ(std::memcmp(&items[1].copy, &run, sizeof run), 0);
    EXPECT_EQ(items[1].copy.last_flag, 0);
    EXPECT_EQ(items[1].current_block, start() + 48) << "the walk stands on the run's last block";
    EXPECT_EQ(mem_heap_data_size(&items[1].copy), 68u);
    EXPECT_EQ(items[2].current_block, start() + 96);
}

TEST_F(InspectTest, PastTheLastBlockEveryStepReturnsZeroAndAZeroedCopy) {
    mem_heap_init(&heap, start(), T);
    mem_heap_iter iter;
    mem_heap_iter_init(&iter, &heap);
    block_header copy;
    // A fresh heap is a single free block, so this one step already reaches the end of the chain.
    ASSERT_EQ(mem_heap_iter_next(&iter, &copy, 1), 1u);
    EXPECT_EQ(copy.size, T);
    static constexpr block_header zero{};
    for (int step = 0; step < 3; ++step) {
        // Filled again before each step, because zeros left by the step before would hide one that
        // does not write the copy.
        std::memset(&copy, 0xAB, sizeof copy);
        EXPECT_EQ(mem_heap_iter_next(&iter, &copy, 1), 0u);
        EXPECT_EQ(std::memcmp(&copy, &zero, sizeof copy), 0) << "step " << step;
        EXPECT_EQ(iter.current_block, start()) << "the walk stays on the last block";
    }
}

TEST_F(InspectTest, ARecordNeverInitialisedYieldsNothing) {
    mem_heap_iter iter;
    mem_heap_iter_init(&iter, &heap);
    block_header copy;
    // With nothing to yield, the copy must still be cleared, so a caller that ignores the return
    // value sees a size of 0.
    std::memset(&copy, 0xAB, sizeof copy);
    EXPECT_EQ(mem_heap_iter_next(&iter, &copy, 1), 0u);
    static constexpr block_header zero{};
    EXPECT_EQ(std::memcmp(&copy, &zero, sizeof copy), 0);
}

TEST(InspectDataSize, IsWhatACallerCanUseOrAskedFor) {
    struct row {
        uint8_t free_flag;
        uint32_t size;
        uint8_t pad;
        uint32_t expected;
    };
    // A block in use gives size - 12 - pad, which is the size asked for: 992 - 12 - 15 = 965. A
    // free block gives size - 12 whatever its pad holds: 992 - 12 = 980.
    const row rows[] = {
        {0xFF, 16, 0, 4},     {0xFF, 992, 15, 980},  // a free block's pad carries no meaning
        {0x01, 64, 9, 52},    {0x00, 16, 3, 1},      // any nonzero free_flag counts as free
        {0x00, 992, 15, 965}, {0x00, 1024, 12, 1000},
    };
    for (const row& r : rows) {
        // The other header fields stay zero; size, free_flag and pad alone decide the result.
        block_header copy{};
        copy.size = r.size;
        copy.free_flag = r.free_flag;
        copy.pad = r.pad;
        EXPECT_EQ(mem_heap_data_size(&copy), r.expected)
            << "free " << int(r.free_flag) << " size " << r.size << " pad " << int(r.pad);
    }
}

}  // namespace
