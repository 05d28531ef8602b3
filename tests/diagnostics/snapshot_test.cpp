// The diagnostics snapshot: where it is taken (always on a failed allocation and a bad release,
// around allocations and releases when a debug switch asks), what it records per registry slot,
// and that free slots keep their last record.
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "address.h"
#include "heap_manager/heap_registry.h"
#include "inspection/device_view.h"
#include "regions/exclusive_regions.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace {

using counters = std::array<uint32_t, 10>;
using inspection::debug_switch;

constexpr uint32_t sentinel = 0xA5A5A5A5;
constexpr uint32_t spacer_used = 965;     // the spacer block's request
constexpr uint32_t spacer_overhead = 1004;  // its 992-byte block plus the free run's header

counters as_array(const heap_stats_counters& c) {
    return {c.total,      c.block_count, c.used_blocks,  c.header_bytes, c.used_bytes,
            c.free_bytes, c.pad_bytes,   c.largest_free, c.max_used,     c.max_request};
}

// {total, block_count, used_blocks, header_bytes, used_bytes, free_bytes, pad_bytes,
//  largest_free, max_used, max_request} of a general heap of `size` bytes holding only its spacer.
counters fresh_general(uint32_t size) {
    return {size, 2, 1, 24, spacer_used, size - spacer_overhead, 15, size - spacer_overhead,
            spacer_used, spacer_used};
}

// A single-buffer region of `size` bytes, nothing lent and nothing ever asked of it.
counters free_region(uint32_t size) { return {size, 0, 0, 0, 0, size, 0, size, 0, 0}; }

// The same region lending `used` bytes, the largest loan and request so far.
counters lent_region(uint32_t size, uint32_t used) {
    return {size, 1, 1, 0, used, size - used, size - used, size - used, used, used};
}

class SnapshotTest : public orvi_test::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_EQ(orvi_boot_init(), 1u);
        mark_all();
    }

    static snapshot_area& area() { return state().snapshot; }

    // Fills the area with a pattern that no snapshot writes, so that untouched parts show.
    static void mark_all() { std::memset(&area(), 0xA5, sizeof(snapshot_area)); }
    static void mark_slot(uint32_t slot) {
        std::memset(&area().counters[slot], 0xA5, sizeof area().counters[slot]);
        std::memset(area().largest[slot], 0xA5, sizeof area().largest[slot]);
    }

    static bool slot_untouched(uint32_t slot) {
        const auto* words = reinterpret_cast<const uint32_t*>(&area().counters[slot]);
        for (uint32_t i = 0; i < 10; ++i) {
            if (words[i] != sentinel) return false;
        }
        for (uint32_t size : area().largest[slot]) {
            if (size != sentinel) return false;
        }
        return true;
    }

    static bool area_untouched() {
        for (uint32_t slot = 0; slot < heap_slots; ++slot) {
            if (!slot_untouched(slot)) return false;
        }
        return true;
    }

    // A snapshot wrote every slot in use and left the free ones alone.
    static void expect_snapshot_of_slots_in_use() {
        for (uint32_t slot = 0; slot < heap_slots; ++slot) {
            EXPECT_EQ(slot_untouched(slot), state().registry[slot].size == 0) << "slot " << slot;
        }
    }

    static counters slot_counters(uint32_t slot) { return as_array(area().counters[slot]); }

    // The largest-free list of `slot` holds `first` in entry 0 and 0 everywhere else.
    static void expect_largest(uint32_t slot, uint32_t first) {
        EXPECT_EQ(area().largest[slot][0], first) << "slot " << slot;
        for (uint32_t i = 1; i < largest_free_entries; ++i) {
            ASSERT_EQ(area().largest[slot][i], 0u) << "slot " << slot << " entry " << i;
        }
    }

    void set_switch(debug_switch which, bool on) {
        ASSERT_TRUE(inspection::set_debug_switch(device(), which, on));
    }

    static uint32_t graphics_base() { return state().heap2_base; }
};

TEST_F(SnapshotTest, FailedAllocationRecordsEverySlotInUse) {
    EXPECT_EQ(orvi_malloc(0x1000, 12), 0u);  // attribute 256: no heap carries it

    expect_snapshot_of_slots_in_use();
    EXPECT_EQ(slot_counters(0), fresh_general(0x800000));     // general heap of HEAP1
    EXPECT_EQ(slot_counters(1), free_region(graphics_base_size));
    EXPECT_EQ(slot_counters(2), fresh_general(0x10000));      // small heap
    EXPECT_EQ(slot_counters(3), fresh_general(0xAF0000));     // big heap
    EXPECT_EQ(slot_counters(4), fresh_general(heap_4mb_size));
    EXPECT_EQ(slot_counters(5), free_region(imem_size));
    expect_largest(0, 0x800000 - spacer_overhead);
    expect_largest(1, graphics_base_size);
    expect_largest(4, heap_4mb_size - spacer_overhead);
    expect_largest(5, imem_size);
    EXPECT_TRUE(slot_untouched(6));
    EXPECT_TRUE(slot_untouched(7));
}

TEST_F(SnapshotTest, ExclusiveRegionsReportThroughTheirStatsOperations) {
    ASSERT_EQ(orvi_malloc(0x100000, 3), graphics_base());
    const uint32_t carve = orvi_malloc(0x1000, 2);  // registers the carve-out region in slot 6
    ASSERT_NE(carve, 0u);
    ASSERT_EQ(state().registry[6].start, carve);

    EXPECT_EQ(orvi_malloc(0x1000, 12), 0u);

    expect_snapshot_of_slots_in_use();
    EXPECT_EQ(slot_counters(1), lent_region(graphics_base_size, 0x100000));
    expect_largest(1, 0);
    EXPECT_EQ(slot_counters(6), lent_region(carve_size, 0x1000));
    expect_largest(6, 0);
    // HEAP1's general heap gave its last 2 MB to the carve-out region.
    EXPECT_EQ(slot_counters(0), fresh_general(0x800000 - carve_size));
    EXPECT_TRUE(slot_untouched(7));
}

TEST_F(SnapshotTest, HeapThatMovesShowsUpUnderItsNewSlot) {
    EXPECT_EQ(orvi_malloc(0x1000, 12), 0u);
    ASSERT_EQ(slot_counters(4), fresh_general(heap_4mb_size));
    ASSERT_EQ(slot_counters(5), free_region(imem_size));
    mark_slot(5);

    // Growing the graphics heap removes the 4 MB heap in slot 4: the internal memory moves down.
    ASSERT_EQ(orvi_malloc(0x900001, 3), graphics_base());
    ASSERT_EQ(state().registry[4].start, imem_base);
    ASSERT_EQ(state().registry[5].size, 0u);
    EXPECT_EQ(orvi_malloc(0x1000, 12), 0u);

    EXPECT_EQ(slot_counters(1), lent_region(graphics_max_size, 0x900001));
    EXPECT_EQ(slot_counters(4), free_region(imem_size));
    expect_largest(4, imem_size);
    EXPECT_TRUE(slot_untouched(5)) << "a slot that became free keeps what it held";

    // Shrinking registers the 4 MB heap again, behind the internal memory.
    orvi_free(graphics_base());
    ASSERT_EQ(state().registry[5].size, heap_4mb_size);
    EXPECT_EQ(orvi_malloc(0x1000, 12), 0u);
    EXPECT_EQ(slot_counters(4), free_region(imem_size));
    EXPECT_EQ(slot_counters(5), fresh_general(heap_4mb_size));
    expect_largest(5, heap_4mb_size - spacer_overhead);
}

// A release that names no live buffer: in no heap, or refused inside a general heap.
TEST_F(SnapshotTest, RefusedReleaseIsCountedAndSnapshotted) {
    struct Case {
        const char* name;
        std::function<uint32_t()> prepare;  // the address to release
    };
    const Case cases[] = {
        {"below every heap", [] { return 0x1000u; }},
        {"interior of a live buffer", [] { return orvi_malloc(0x800, 0) + 16; }},
        {"released twice",
         [] {
             const uint32_t buffer = orvi_malloc(0x800, 0);
             orvi_free(buffer);
             return buffer;
         }},
        {"corrupted header",
         [] {
             const uint32_t buffer = orvi_malloc(0x800, 0);
             addr_ptr<alloc_header>(buffer - sizeof(alloc_header))->id = client_ids;
             return buffer;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t address = c.prepare();
        ASSERT_NE(address, 0u);
        EXPECT_EQ(orvi_malloc(0x77, 12), 0u);  // leaves a failure record behind
        const failure_record before = state().failures;
        const uint32_t total_before = state().id_total[0];
        mark_all();

        orvi_free(address);

        EXPECT_EQ(state().failures.bad_free_count, before.bad_free_count + 1);
        EXPECT_EQ(state().failures.last_fail_addr, address);
        EXPECT_EQ(state().failures.last_fail_size, 0x77u);
        EXPECT_EQ(state().failures.last_fail_id, 12u);
        EXPECT_EQ(state().id_total[0], total_before);
        expect_snapshot_of_slots_in_use();
    }
}

TEST_F(SnapshotTest, OrdinaryPathsTakeNoSnapshotWhileSwitchesAreOff) {
    uint32_t general = 0;
    uint32_t graphics = 0;
    struct Case {
        const char* name;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"general allocation", [&] { ASSERT_NE(general = orvi_malloc(0x100, 0), 0u); }},
        {"exclusive allocation",
         [&] { ASSERT_EQ(graphics = orvi_malloc(0x1000, 3), graphics_base()); }},
        {"release the graphics heap refuses",
         [&] {
             orvi_free(graphics + 1024);
             EXPECT_EQ(state().plan[plan_graphics].used_bytes, 0x1000u);
         }},
        {"general release", [&] { orvi_free(general); }},
        {"exclusive release", [&] { orvi_free(graphics); }},
        {"client id 26", [] { EXPECT_EQ(orvi_malloc(0x100, 26), 0u); }},
        {"client id without a pair", [] { EXPECT_EQ(orvi_malloc(0x100, 11), 0u); }},
        {"client id 99", [] { EXPECT_EQ(orvi_malloc(0x100, 99), 0u); }},
        {"release of 0", [] { orvi_free(0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const failure_record before = state().failures;
        c.act();
        EXPECT_TRUE(area_untouched());
        EXPECT_EQ(state().failures.alloc_fail_count, before.alloc_fail_count);
        EXPECT_EQ(state().failures.bad_free_count, before.bad_free_count);
    }
    EXPECT_EQ(state().failures.null_free_count, 1u);
    EXPECT_EQ(state().id_total[0], 0u);
    EXPECT_EQ(state().id_total[3], 0u);
}

TEST_F(SnapshotTest, SnapOnAllocTakesOneBeforeEveryAllocation) {
    set_switch(debug_switch::snap_on_alloc, true);

    EXPECT_EQ(orvi_malloc(0x100, 26), 0u);
    expect_snapshot_of_slots_in_use();

    mark_all();
    ASSERT_NE(orvi_malloc(0x1000, 0), 0u);
    EXPECT_EQ(area().counters[0].used_blocks, 1u) << "taken before the buffer was handed out";

    mark_all();
    const uint32_t second = orvi_malloc(0x1000, 0);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(area().counters[0].used_blocks, 2u);

    mark_all();
    orvi_free(second);
    orvi_free(0);
    EXPECT_TRUE(area_untouched()) << "releases are not allocations";
}

TEST_F(SnapshotTest, SnapOnFreeTakesOneBeforeEveryRelease) {
    const uint32_t general = orvi_malloc(0x1000, 0);
    ASSERT_NE(general, 0u);
    ASSERT_EQ(orvi_malloc(0x1000, 3), graphics_base());
    set_switch(debug_switch::snap_on_free, true);

    orvi_free(0);
    expect_snapshot_of_slots_in_use();
    EXPECT_EQ(state().failures.null_free_count, 1u);

    mark_all();
    orvi_free(general);
    EXPECT_EQ(area().counters[0].used_blocks, 2u) << "taken before the buffer went back";

    mark_all();
    orvi_free(graphics_base());
    EXPECT_EQ(slot_counters(1), lent_region(graphics_base_size, 0x1000));

    mark_all();
    ASSERT_NE(orvi_malloc(0x1000, 0), 0u);
    EXPECT_TRUE(area_untouched()) << "allocations are not releases";
}

TEST_F(SnapshotTest, SnapAfterFreeFollowsGeneralReleasesOnly) {
    const uint32_t general = orvi_malloc(0x1000, 0);
    ASSERT_NE(general, 0u);
    ASSERT_EQ(orvi_malloc(0x1000, 3), graphics_base());
    set_switch(debug_switch::snap_after_free, true);

    orvi_free(general);
    expect_snapshot_of_slots_in_use();
    EXPECT_EQ(area().counters[0].used_blocks, 1u) << "taken after the buffer went back";

    mark_all();
    orvi_free(graphics_base());
    orvi_free(0);
    ASSERT_NE(orvi_malloc(0x1000, 0), 0u);
    EXPECT_TRUE(area_untouched());
}

}  // namespace
