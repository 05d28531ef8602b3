// The graphics heap: one buffer at a time at the start of HEAP2, 9 MB, growing to 13 MB over the
// 4 MB heap when a request needs it and shrinking back when the buffer is given back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "heap_manager/heap_check.h"
#include "heap_manager/heap_registry.h"
#include "platform/platform.h"
#include "regions/exclusive_regions.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace {

using orvi_test::hex;

constexpr uint32_t graphics_id = 3;
constexpr uint32_t big_heap_id = 9;  // attribute 16

region_rec& graphics() { return state().plan[plan_graphics]; }
region_rec& heap_4mb() { return state().plan[plan_4mb]; }

// The attributes of the slots in use, in slot order.
std::vector<uint32_t> slot_attrs() {
    std::vector<uint32_t> attrs;
    // A slot of size 0 counts as empty. Skipping it makes a removed heap show up as a shorter
    // list, and the order of the rest shows which heaps moved.
    for (const heap_entry& entry : state().registry) {
        if (entry.size != 0) attrs.push_back(entry.attr);
    }
    return attrs;
}

// Position matters as much as content: slot 1 is the graphics heap (64), slot 4 the 4 MB heap (the
// second 16) and slot 5 the internal memory (512). In the grown list the second 16 is gone and 512
// has moved down to slot 4.
const std::vector<uint32_t> startup_slots{1, 64, 32, 16, 16, 512};
const std::vector<uint32_t> grown_slots{1, 64, 32, 16, 512};

std::string line(const std::string& text) { return "[ORVI_DEBUG] " + text; }

void expect_sound() {
    const heap_check_result check = heap_check_device();
    EXPECT_TRUE(check.sound) << check.message;
}

class GraphicsTest : public orvi_test::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_EQ(orvi_boot_init(), 1u);
        base = state().heap2_base;
        // Drops the start-up output, so that a test's next take_debug_lines() returns just the
        // lines of its own requests.
        take_debug_lines();
    }

    // Makes the 4 MB heap lend a buffer: fill the big heap first, so that the next request of
    // attribute 16 lands in the 4 MB heap behind it.
    void lend_from_4mb_heap() {
        // The big heap has 0xAF0000 bytes. Taking 0xA00000 leaves at most 0xF0000, less than the
        // 0x100000 asked next, so that request has to move on to the 4 MB heap.
        filler = orvi_malloc(0xA00000, big_heap_id);
        ASSERT_NE(filler, 0u);
        in_4mb = orvi_malloc(0x100000, big_heap_id);
        // The first buffer of a general heap starts 1024 bytes after the heap does, behind the
        // spacer block. This address proves that the request landed in the 4 MB heap, on which the
        // refused growths depend.
        ASSERT_EQ(in_4mb, heap_4mb().base + 1024);
        take_debug_lines();
    }

    uint32_t base = 0;
    uint32_t filler = 0;
    uint32_t in_4mb = 0;
};

// The dump of all eight slots that a refusal prints for client id 3, right after start-up.
std::vector<std::string> startup_dump(uint32_t heap1, uint32_t heap2) {
    struct slot_text {
        uint32_t attr, size, start;
        // Also tells the kinds of slot apart: 2 for a general heap fresh from start-up, 0 for a
        // region without a block list and for an empty slot.
        uint32_t blocks;
    };
    // The offsets tile HEAP2 without gaps: graphics up to 0x900000, the 4 MB heap to 0xD00000, the
    // big heap to 0x17F0000, then 0x10000 more. The 4 MB heap lies directly behind the graphics
    // heap, which is why growth can take its bytes, although its slot comes after the big heap's.
    const slot_text slots[8] = {
        {0x1, 0x800000, heap1, 2},          {0x40, 0x900000, heap2, 0},
        {0x20, 0x10000, heap2 + 0x17F0000, 2}, {0x10, 0xAF0000, heap2 + 0xD00000, 2},
        {0x10, 0x400000, heap2 + 0x900000, 2}, {0x200, 0x40000, 0x80000000, 0},
        {0, 0, 0, 0},                        {0, 0, 0, 0},
    };
    std::vector<std::string> lines;
    for (int index = 0; index < 8; ++index) {
        const slot_text& s = slots[index];
        const bool general = s.blocks != 0;
        lines.push_back(line("HEAP heap_index=" + std::to_string(index) + ", attr=0x" + hex(s.attr) +
                             ", size=0x" + hex(s.size) + ", start=0x" + hex(s.start)));
        // A general heap holds its spacer block (965 bytes asked) and one free block.
        lines.push_back(line("HEAP mem_heap base=0x" + hex(general ? s.start : 0) + ", size=0x" +
                             hex(general ? s.size : 0) + ", blocks=" + std::to_string(s.blocks) +
                             ", used=0x" + (general ? "3c5" : "0")));
    }
    return lines;
}

TEST_F(GraphicsTest, RefusalForClient3PrintsItsLineThenDumpsEverySlot) {
    EXPECT_EQ(orvi_malloc(0, graphics_id), 0u);

    // The order is fixed: the region's own reason, the allocator's failure line, the 16 dump
    // lines, then the final line, 19 in all.
    std::vector<std::string> expected{
        line("id=3, 0 size < zero or size > SCL_MM_HEAP2_GRAPHICS_MAX_SIZE"),
        line("id=3, size=0x0, heap_index=1, allocation fail, try next heap."),
    };
    for (const std::string& text : startup_dump(state().heap1_base, base)) expected.push_back(text);
    expected.push_back(line("id=3, did not find a heap that matched this id."));
    EXPECT_EQ(take_debug_lines(), expected);
}

TEST_F(GraphicsTest, DumpShowsTheRegistryAsTheGrowthLeftIt) {
    // 10 MB is more than the 9 MB at rest, so this loan makes the region grow. The next request is
    // refused because the buffer is still out, and that refusal prints the dump under test.
    ASSERT_EQ(orvi_malloc(0xA00000, graphics_id), base);
    take_debug_lines();
    EXPECT_EQ(orvi_malloc(0x10, graphics_id), 0u);

    const std::vector<std::string> lines = take_debug_lines();
    ASSERT_EQ(lines.size(), 2u + 16u + 1u);
    EXPECT_EQ(lines[0], line("id=3, heap->used_bytes is not zero 10485760"));
    EXPECT_EQ(lines[2], line("HEAP heap_index=0, attr=0x1, size=0x800000, start=0x" +
                             hex(state().heap1_base)));
    // Slot n's pair of lines starts at 2 + 2n, after the two refusal lines: slot 1 at 4, slot 4 at
    // 10, slot 5 at 12.
    EXPECT_EQ(lines[4], line("HEAP heap_index=1, attr=0x40, size=0xd00000, start=0x" + hex(base)));
    EXPECT_EQ(lines[5], line("HEAP mem_heap base=0x0, size=0x0, blocks=0, used=0x0"));
    EXPECT_EQ(lines[10], line("HEAP heap_index=4, attr=0x200, size=0x40000, start=0x80000000"));
    EXPECT_EQ(lines[12], line("HEAP heap_index=5, attr=0x0, size=0x0, start=0x0"));
    EXPECT_EQ(lines[13], line("HEAP mem_heap base=0x0, size=0x0, blocks=0, used=0x0"));
}

// The state table of the graphics heap, one request from each state.
enum class before { free, lent_at_9mb, lent_at_13mb, free_4mb_heap_lends };

struct request_case {
    const char* name;
    before state;
    uint32_t size;
    bool granted;
    uint32_t size_after;        // graphics record and registry entry
    uint32_t used_after;
    std::vector<uint32_t> slots_after;
    std::vector<std::string> region_lines;  // what graphics_malloc prints, "%B" for the base
};

void PrintTo(const request_case& c, std::ostream* out) { *out << c.name; }

// The rows are built before SetUp reads the base address, so they cannot contain it. The
// placeholder is filled in at run time; a text without one comes back unchanged, and just the
// first one is replaced.
std::string with_base(std::string text, uint32_t base) {
    const size_t at = text.find("%B");
    if (at != std::string::npos) text.replace(at, 2, hex(base));
    return text;
}

class GraphicsRequestTable : public GraphicsTest,
                             public ::testing::WithParamInterface<request_case> {};

TEST_P(GraphicsRequestTable, AnswersAndEndsInTheExpectedState) {
    const request_case& c = GetParam();
    // Stays 0 when no graphics loan has to precede the request. 0x1000 fits in 9 MB and leaves the
    // region at that size; 0xA00000 does not fit and leaves it lent at 13 MB.
    uint32_t used_before = 0;
    switch (c.state) {
        case before::free: break;
        case before::lent_at_9mb: used_before = 0x1000; break;
        case before::lent_at_13mb: used_before = 0xA00000; break;
        case before::free_4mb_heap_lends: lend_from_4mb_heap(); break;
    }
    if (used_before != 0) {
        ASSERT_EQ(orvi_malloc(used_before, graphics_id), base);
        take_debug_lines();
    }
    const uint32_t total_before = state().id_total[graphics_id];

    const uint32_t result = orvi_malloc(c.size, graphics_id);

    EXPECT_EQ(result, c.granted ? base : 0u);
    EXPECT_EQ(graphics().size, c.size_after);
    // The 4 MB record holds what the graphics heap does not: 0x400000 while that is at 9 MB, 0
    // once it has grown to 13 MB.
    EXPECT_EQ(heap_4mb().size, 0xD00000 - c.size_after);
    EXPECT_EQ(graphics().used_bytes, c.used_after);
    EXPECT_EQ(slot_attrs(), c.slots_after);
    const heap_entry& entry = state().registry[1];
    EXPECT_EQ(entry.start, base);
    EXPECT_EQ(entry.size, c.size_after);
    EXPECT_EQ(entry.end, base + c.size_after);
    EXPECT_EQ(state().id_total[graphics_id], total_before + (c.granted ? c.size : 0));
    expect_sound();

    const std::vector<std::string> lines = take_debug_lines();
    ASSERT_GE(lines.size(), c.region_lines.size() + 1);
    for (size_t i = 0; i < c.region_lines.size(); ++i) {
        EXPECT_EQ(lines[i], line(with_base(c.region_lines[i], base))) << "line " << i;
    }
    const std::string& core = lines[c.region_lines.size()];
    if (c.granted) {
        EXPECT_EQ(core, line("id=3, size=0x" + hex(c.size) + ", h->func.malloc return adr=0x" +
                             hex(base) + "."));
        // A grant prints nothing after the allocator's line. A refusal goes on with the slot dump,
        // so there the last line is checked instead of the count.
        EXPECT_EQ(lines.size(), c.region_lines.size() + 1);
    } else {
        EXPECT_EQ(core, line("id=3, size=0x" + hex(c.size) +
                             ", heap_index=1, allocation fail, try next heap."));
        EXPECT_EQ(lines.back(), line("id=3, did not find a heap that matched this id."));
    }
}

// The text tells which path ran: a request that fits the present 9 MB names the base, one that
// needs growth prints the plain result line, and a refused growth puts its reason before that same
// line.
const std::vector<std::string> granted_at_9mb{"id=3, size <= heap->size return heap->base 0x%B"};
const std::vector<std::string> grown{"id=3, return result"};
const std::vector<std::string> growth_refused{"id=3, ORVI could not resize EBI1 graphics heap to max",
                                              "id=3, return result"};

// The sizes sit on both sides of each limit: 0x900000 still fits and 0x900001 grows; 0xD00000 is
// granted and 0xD00001 (13631489) is refused. 0x80000000 is refused as the negative number
// -2147483648. The last two rows share a state and differ by one byte: just the request that needs
// growth fails while the 4 MB heap lends.
INSTANTIATE_TEST_SUITE_P(
    StateTable, GraphicsRequestTable,
    ::testing::Values(
        request_case{"one_byte", before::free, 1, true, 0x900000, 1, startup_slots, granted_at_9mb},
        request_case{"exactly_9mb_without_growth", before::free, 0x900000, true, 0x900000,
                     0x900000, startup_slots, granted_at_9mb},
        request_case{"one_above_9mb_grows", before::free, 0x900001, true, 0xD00000, 0x900001,
                     grown_slots, grown},
        request_case{"exactly_13mb", before::free, 0xD00000, true, 0xD00000, 0xD00000, grown_slots,
                     grown},
        request_case{"one_above_13mb", before::free, 0xD00001, false, 0x900000, 0, startup_slots,
                     {"id=3, 13631489 size < zero or size > SCL_MM_HEAP2_GRAPHICS_MAX_SIZE"}},
        request_case{"zero_bytes", before::free, 0, false, 0x900000, 0, startup_slots,
                     {"id=3, 0 size < zero or size > SCL_MM_HEAP2_GRAPHICS_MAX_SIZE"}},
        request_case{"top_bit_reads_as_negative", before::free, 0x80000000, false, 0x900000, 0,
                     startup_slots,
                     {"id=3, -2147483648 size < zero or size > SCL_MM_HEAP2_GRAPHICS_MAX_SIZE"}},
        request_case{"while_lent_at_9mb", before::lent_at_9mb, 0x10, false, 0x900000, 0x1000,
                     startup_slots, {"id=3, heap->used_bytes is not zero 4096"}},
        request_case{"while_lent_at_13mb", before::lent_at_13mb, 0x10, false, 0xD00000, 0xA00000,
                     grown_slots, {"id=3, heap->used_bytes is not zero 10485760"}},
        request_case{"growth_while_4mb_heap_lends", before::free_4mb_heap_lends, 0x900001, false,
                     0x900000, 0, startup_slots, growth_refused},
        request_case{"no_growth_needed_while_4mb_heap_lends", before::free_4mb_heap_lends,
                     0x900000, true, 0x900000, 0x900000, startup_slots, granted_at_9mb}),
    [](const ::testing::TestParamInfo<request_case>& info) { return info.param.name; });

TEST_F(GraphicsTest, RefusedGrowthLeavesTheRegistryAsItWas) {
    lend_from_4mb_heap();
    // Copied after the 4 MB heap has lent its buffer, since that is the state a refused growth has
    // to preserve byte for byte. Inside this test the array hides the enum of the same name.
    heap_entry before[heap_slots];
    std::memcpy(before, state().registry, sizeof before);

    EXPECT_EQ(orvi_malloc(0xD00000, graphics_id), 0u);

    EXPECT_EQ(std::memcmp(before, state().registry, sizeof before), 0);
    EXPECT_EQ(heap_4mb().size, 0x400000u);
    EXPECT_EQ(graphics().owner_id, 0u);  // never lent yet
    // The 4 MB heap's buffer is untouched and can still be given back.
    const uint32_t total = state().id_total[big_heap_id];
    orvi_free(in_4mb);
    EXPECT_EQ(state().id_total[big_heap_id], total - 0x100000);
}

TEST_F(GraphicsTest, GrowthTakesThe4mbHeapOutAndMovesTheHeapsBehindDown) {
    // A copy, not a reference: growth empties slot 5, and the old contents are needed to compare
    // with slot 4.
    const heap_entry imem_before = state().registry[5];

    ASSERT_EQ(orvi_malloc(0x900001, graphics_id), base);

    const heap_entry& graphics_entry = state().registry[1];
    EXPECT_EQ(graphics_entry.size, 0xD00000u);
    EXPECT_EQ(graphics_entry.end, graphics_entry.start + 0xD00000);
    EXPECT_EQ(std::memcmp(&state().registry[4], &imem_before, sizeof imem_before), 0);
    const heap_entry empty{};
    EXPECT_EQ(std::memcmp(&state().registry[5], &empty, sizeof empty), 0);
    EXPECT_EQ(graphics().owner_id, graphics_id);
    // The high-water mark records the bytes asked, not the 0xD00000 the region grew to.
    EXPECT_EQ(graphics().max_used, 0x900001u);
    // The whole 13 MB belongs to the holder now.
    EXPECT_EQ(containing_heap(base + 0xCFFFFF), 1);
}

TEST_F(GraphicsTest, ReleasingA13mbLoanRegistersThe4mbHeapAgainBehindTheOthers) {
    ASSERT_EQ(orvi_malloc(0xC00000, graphics_id), base);
    take_debug_lines();

    orvi_free(base);

    // The 4 MB heap does not return to slot 4: the internal memory keeps that slot and the heap is
    // added behind it, in slot 5. Code that looked it up by a fixed slot number would go wrong
    // after the first growth.
    EXPECT_EQ(slot_attrs(), (std::vector<uint32_t>{1, 64, 32, 16, 512, 16}));
    const heap_entry& again = state().registry[5];
    EXPECT_EQ(again.start, base + 0x900000);
    EXPECT_EQ(again.size, 0x400000u);
    EXPECT_EQ(again.end, base + 0xD00000);
    // A fresh general heap: its spacer block and one free block.
    EXPECT_EQ(again.heap.block_count, 2u);
    EXPECT_EQ(again.spacer, again.start + 12);
    EXPECT_EQ(state().registry[1].size, 0x900000u);
    EXPECT_EQ(state().registry[1].end, base + 0x900000);
    EXPECT_EQ(graphics().size, 0x900000u);
    EXPECT_EQ(heap_4mb().size, 0x400000u);
    EXPECT_EQ(graphics().used_bytes, 0u);
    EXPECT_EQ(graphics().owner_id, region_owner_released);
    EXPECT_EQ(state().id_total[graphics_id], 0u);
    EXPECT_EQ(state().id_max[graphics_id], 0xC00000u);
    EXPECT_EQ(take_debug_lines(),
              (std::vector<std::string>{line("HEAP INIT heap_index=5, attr=0x10, size=0x400000,  start=0x" +
                                             hex(base + 0x900000))}));
    expect_sound();

    // Attribute 16 still tries the big heap before the 4 MB heap.
    const uint32_t big_first = orvi_malloc(0x1000, big_heap_id);
    EXPECT_EQ(big_first, state().plan[plan_big].base + 1024);
    // 0x1000 bytes take a block of 0x1400; the 4 MB heap serves what the big heap has no room for.
    ASSERT_EQ(orvi_malloc(0xA00000, big_heap_id), big_first + 0x1400);
    // 10 MB and the 0x1400 block leave less than 0xF0000 bytes in the big heap, so this 1 MB
    // request goes to the 4 MB heap in its new slot.
    EXPECT_EQ(orvi_malloc(0x100000, big_heap_id), base + 0x900000 + 1024);

    // And the graphics heap can grow over it again once it is empty.
    take_debug_lines();
    // The big heap's two buffers stay out throughout. Growth fails while the 4 MB heap lends and
    // succeeds once its buffer is back, so what the big heap lends plays no part.
    EXPECT_EQ(orvi_malloc(0x900001, graphics_id), 0u);
    orvi_free(base + 0x900000 + 1024);
    EXPECT_EQ(orvi_malloc(0x900001, graphics_id), base);
    // This time the 4 MB heap was in the last used slot, so taking it out moves no other heap.
    EXPECT_EQ(slot_attrs(), (std::vector<uint32_t>{1, 64, 32, 16, 512}));
    expect_sound();
}

TEST_F(GraphicsTest, ReleasingA9mbLoanFreesTheRegionAndPrintsNothing) {
    ASSERT_EQ(orvi_malloc(0x4000, graphics_id), base);
    take_debug_lines();

    orvi_free(base);

    EXPECT_EQ(graphics().used_bytes, 0u);
    EXPECT_EQ(graphics().owner_id, region_owner_released);
    EXPECT_EQ(state().id_total[graphics_id], 0u);
    EXPECT_EQ(slot_attrs(), startup_slots);
    // A loan that fitted in 9 MB left the registry alone, so its release has nothing to shrink or
    // register again and no HEAP INIT line appears.
    EXPECT_TRUE(take_debug_lines().empty());
    EXPECT_EQ(orvi_malloc(0x10, graphics_id), base);
}

TEST_F(GraphicsTest, ReleaseOfAnythingButTheLentBaseIsRefused) {
    id_size_pair pair{};
    EXPECT_EQ(graphics_free(base, &pair, 1), -1) << "nothing lent";

    ASSERT_EQ(orvi_malloc(0xA00000, graphics_id), base);
    const uint32_t total = state().id_total[graphics_id];
    // An offset where a general heap would place its first buffer, an odd address, and the start
    // of the 4 MB heap, which lies inside the grown region now. Both graphics_free() and
    // orvi_free() must leave the loan as it is.
    for (uint32_t address : {base + 1024, base + 1, base + 0x900000}) {
        EXPECT_EQ(graphics_free(address, &pair, 1), -1) << hex(address);
        orvi_free(address);
        EXPECT_EQ(graphics().used_bytes, 0xA00000u) << hex(address);
        EXPECT_EQ(graphics().size, 0xD00000u) << hex(address);
        EXPECT_EQ(state().id_total[graphics_id], total) << hex(address);
    }
    EXPECT_EQ(state().failures.bad_free_count, 0u);

    // The successful call is made with the task lock held: it shrinks the region and registers the
    // 4 MB heap again. The pair then tells the caller whose loan ended and how large it was.
    zik_task_lock();
    EXPECT_EQ(graphics_free(base, &pair, 1), 0);
    zik_task_free();
    EXPECT_EQ(pair.id, graphics_id);
    EXPECT_EQ(pair.size, 0xA00000u);
}

TEST_F(GraphicsTest, EveryRequestRaisesMaxRequestGrantedOrNot) {
    // 24 MB is beyond the 13 MB limit, yet the request is recorded. max_used follows grants alone
    // and stays at 0x1000.
    EXPECT_EQ(orvi_malloc(0x1800000, graphics_id), 0u);
    EXPECT_EQ(graphics().max_request, 0x1800000u);
    ASSERT_EQ(orvi_malloc(0x1000, graphics_id), base);
    EXPECT_EQ(orvi_malloc(0x1900000, graphics_id), 0u) << "refused while lent";
    EXPECT_EQ(graphics().max_request, 0x1900000u);
    EXPECT_EQ(graphics().max_used, 0x1000u);
}

TEST_F(GraphicsTest, StatisticsWhileFreeLentAndAfterwards) {
    heap_stats stats;
    graphics_stats(&stats);
    EXPECT_EQ(stats.counters.total, 0x900000u);
    EXPECT_EQ(stats.counters.free_bytes, 0x900000u);
    EXPECT_EQ(stats.counters.largest_free, 0x900000u);
    EXPECT_EQ(stats.largest_free_list[0], 0x900000u);
    EXPECT_EQ(stats.counters.block_count, 0u);
    EXPECT_EQ(stats.counters.used_blocks, 0u);
    EXPECT_EQ(stats.counters.used_bytes, 0u);
    EXPECT_EQ(stats.counters.pad_bytes, 0u);
    EXPECT_EQ(stats.counters.header_bytes, 0u);

    const uint32_t s = 0x123400;
    ASSERT_EQ(orvi_malloc(s, graphics_id), base);
    graphics_stats(&stats);
    EXPECT_EQ(stats.counters.total, 0x900000u);
    EXPECT_EQ(stats.counters.block_count, 1u);
    EXPECT_EQ(stats.counters.used_blocks, 1u);
    EXPECT_EQ(stats.counters.used_bytes, s);
    // The unused rest counts twice, as free and as padding: 0x900000 - 0x123400 = 0x7DCC00. With a
    // buffer out nobody else can have it, and the list of largest free blocks is zero.
    EXPECT_EQ(stats.counters.free_bytes, 0x900000 - s);
    EXPECT_EQ(stats.counters.pad_bytes, 0x900000 - s);
    EXPECT_EQ(stats.counters.largest_free, 0x900000 - s);
    EXPECT_EQ(stats.counters.header_bytes, 0u);
    EXPECT_EQ(stats.counters.max_used, s);
    EXPECT_EQ(stats.counters.max_request, s);
    for (uint32_t size : stats.largest_free_list) EXPECT_EQ(size, 0u);

    orvi_free(base);
    ASSERT_EQ(orvi_malloc(0xB00000, graphics_id), base);
    graphics_stats(&stats);
    EXPECT_EQ(stats.counters.total, 0xD00000u);
    EXPECT_EQ(stats.counters.free_bytes, 0x200000u);

    orvi_free(base);
    graphics_stats(&stats);
    EXPECT_EQ(stats.counters.total, 0x900000u);
    EXPECT_EQ(stats.counters.used_bytes, 0u);
    // The peaks outlive the loan and may exceed the present total: 0xB00000 against 0x900000.
    EXPECT_EQ(stats.counters.max_used, 0xB00000u);
    EXPECT_EQ(stats.counters.max_request, 0xB00000u);
    EXPECT_EQ(stats.largest_free_list[0], 0x900000u);
}

}  // namespace
