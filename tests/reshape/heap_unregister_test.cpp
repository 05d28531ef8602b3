// Heap removal on the memory plan of a started device: which heaps may leave the registry, how
// the heaps behind a removed one move down, and that a refused removal changes nothing.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "address.h"
#include "platform/host.h"
#include "regions/exclusive_regions.h"
#include "reshape/reshape_support.h"

namespace {

using namespace reshape_test;

// Tests heap_unregister on a device that has been started and found sound. Two tables drive most
// of it: each entry's prepare function brings the running device into a state and names the heap
// to remove, and one shared test body then compares the registry with a copy taken just before the
// call. Refusals must leave that copy, the totals and the plan unchanged. Removals must close the
// gap in the slots and leave the heap's memory alone. The two tests at the end follow a heap
// through removal and renewed registration, once by direct calls and once through growth of the
// graphics heap.
class HeapUnregisterTest : public StartedDevice {};

// Copies by value, because slot() refers to the live registry, where a removal puts a different
// heap under the same index.
std::vector<heap_entry> registry_copy() {
    return {std::begin(state().registry), std::end(state().registry)};
}

// Compares the raw bytes, so a difference in the embedded block heap record counts as much as one
// in start or size.
bool same_entry(const heap_entry& a, const heap_entry& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool all_zero(const heap_entry& entry) {
    static constexpr heap_entry zero{};
    return same_entry(entry, zero);
}

// Releases `count` buffers of the big heap again, leaving that many unmerged free blocks.
void leave_free_blocks_in_big_heap(uint32_t count) {
    // All buffers are allocated before the first is released; a release in between would let the
    // next request take the same space again. With a count of 3 the chain becomes the 992-byte
    // spacer, three free blocks of 4096 bytes and the free rest.
    std::vector<uint32_t> buffers;
    for (uint32_t i = 0; i < count; ++i) buffers.push_back(alloc_block(4 * kib, big_client));
    for (uint32_t buffer : buffers) {
        ASSERT_NE(buffer, 0u);
        orvi_free(buffer);
    }
}

// --- Refusals ------------------------------------------------------------------------------

struct refusal {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::function<uint32_t()> prepare;  // returns the start to remove
};

// The table is built before any device runs. The functions read slots and plan only when called
// from the test body, after SetUp has started the device. Their checks are EXPECT_ ones because
// ASSERT_ cannot be used in a function that returns a value.
const refusal refusals[] = {
    {"InsideAHeapButNotItsStart", [] { return slot(slot_big).start + kib; }},
    {"NoHeapStartsThere", [] { return uint32_t{0x10}; }},
    {"GraphicsHeapHasNoCanRemove", [] { return slot(slot_graphics).start; }},
    {"InternalMemoryHasNoCanRemove", [] { return slot(slot_imem).start; }},
    {"CarveOutWhileLent",
     [] {
         // The allocation puts part of the carve-out on loan, which is what blocks its removal;
         // with nothing lent the same heap may go, as the removal table shows.
         EXPECT_NE(orvi_malloc(kib, carve_client), 0u);
         return state().plan[plan_carve].base;
     }},
    {"GeneralHeapWithABufferInUse",
     [] {
         EXPECT_NE(orvi_malloc(kib, big_client), 0u);
         return slot(slot_big).start;
     }},
    {"GeneralHeapWithABufferBehindFreeBlocks",
     [] {
         leave_free_blocks_in_big_heap(2);
         // Free blocks alone do not prevent a removal, so the refusal here rests on this one
         // buffer.
         EXPECT_NE(orvi_malloc(kib, big_client), 0u);
         return slot(slot_big).start;
     }},
    {"GeneralHeapWhoseLastBlockLacksLastFlag",
     [] {
         leave_free_blocks_in_big_heap(2);
         // chain() follows block_count and the sizes, not last_flag, so it finds the final block
         // by the same means before and after the flag is cleared.
         const std::vector<block_view> blocks = chain(slot(slot_big).heap);
         // No buffer is in use here, and the heap would be removable but for this flag. The chain
         // must end in a block marked as last before the heap may go.
         block_at(blocks.back().address)->last_flag = 0;
         return slot(slot_big).start;
     }},
};

void PrintTo(const refusal& c, std::ostream* out) { *out << c.name; }

class UnregisterRefusal : public StartedDevice, public ::testing::WithParamInterface<refusal> {};

TEST_P(UnregisterRefusal, ReturnsMinusOneAndChangesNothing) {
    // Runs before the snapshot, so the allocations and edits that set up the case count as the
    // state to preserve.
    const uint32_t start = GetParam().prepare();
    const registry_image before = registry_image::take();
    EXPECT_EQ(heap_unregister(start), -1);
    EXPECT_EQ(registry_image::take(), before);
    EXPECT_EQ(host::task_lock_depth(), 0u) << "the lock must be released on every path";
}

INSTANTIATE_TEST_SUITE_P(Cases, UnregisterRefusal, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<refusal>& info) {
                             return std::string(info.param.name);
                         });

// --- Removals ------------------------------------------------------------------------------

struct removal {
    const char* name;
    // Gives a slot rather than an address, since the test needs the index to work out which
    // entries must move.
    std::function<uint32_t()> prepare;  // returns the slot to remove
};

const removal removals[] = {
    {"BigHeapHoldingOnlyItsSpacer", [] { return uint32_t{slot_big}; }},
    {"BigHeapWithUnmergedFreeBlocks",
     [] {
         leave_free_blocks_in_big_heap(3);
         // Shows that the releases really left separate blocks; if they had merged, the case would
         // be the same as the one with only a spacer.
         EXPECT_EQ(slot(slot_big).heap.block_count, 5u) << "spacer, three freed, the rest";
         return uint32_t{slot_big};
     }},
    {"Heap1InSlotZero", [] { return uint32_t{slot_heap1}; }},
    {"CarveOutWithNothingLent",
     [] {
         EXPECT_EQ(carve_prepare(), 0);
         // The plan fills slots 0 to 5 at start-up, so the carve-out registered by carve_prepare
         // stands in slot 6, the last one in use.
         return uint32_t{6};
     }},
};

void PrintTo(const removal& c, std::ostream* out) { *out << c.name; }

class UnregisterRemoval : public StartedDevice, public ::testing::WithParamInterface<removal> {};

TEST_P(UnregisterRemoval, MovesTheHeapsBehindDownAndLeavesTheMemory) {
    const uint32_t removed = GetParam().prepare();
    ASSERT_TRUE(device_sound());
    const std::vector<heap_entry> before = registry_copy();
    // Refers into the copy, not the registry, so start and size still describe the removed heap
    // after its slot has been refilled.
    const heap_entry& gone = before[removed];
    const uint8_t* memory = addr_ptr(gone.start);
    // Covers the whole heap, block headers included, so clearing or rewriting any byte of the old
    // chain would show.
    const std::vector<uint8_t> contents(memory, memory + gone.size);

    ASSERT_EQ(heap_unregister(gone.start), 0);

    // Counts the entries from slot 0 up to the first with size 0, as the slots in use form one run
    // without gaps.
    uint32_t used = 0;
    while (used < heap_slots && before[used].size != 0) ++used;
    // Removing slot 3 of six leaves slots 0 to 2 alone, puts the old 4 and 5 into 3 and 4, and
    // zeroes slot 5: for index 5, 5 + 1 is no longer below 6. When the last heap goes, the middle
    // branch is not taken at all.
    for (uint32_t index = 0; index < heap_slots; ++index) {
        const heap_entry& now = slot(index);
        if (index < removed) {
            EXPECT_TRUE(same_entry(now, before[index])) << "slot " << index << " moved";
        } else if (index + 1 < used) {
            EXPECT_TRUE(same_entry(now, before[index + 1]))
                << "slot " << index + 1 << " did not move down";
        } else {
            EXPECT_TRUE(all_zero(now)) << "slot " << index << " is not free";
        }
    }
    EXPECT_TRUE(std::equal(contents.begin(), contents.end(), memory))
        << "removal touched the heap's memory";
    EXPECT_TRUE(device_sound());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnregisterRemoval, ::testing::ValuesIn(removals),
                         [](const ::testing::TestParamInfo<removal>& info) {
                             return std::string(info.param.name);
                         });

// With six heaps in slots 0 to 5: removing slot 4 moves slot 5 down; removing the heap in the
// last slot in use only frees that slot. Registration then returns a heap at the end of the run.
TEST_F(HeapUnregisterTest, RemovalMovesTheLastSlotDownAndRegistrationRefillsTheEnd) {
    const std::vector<heap_entry> startup = registry_copy();
    // The plan record keeps base, size and attribute while the heap is out of the registry. A
    // reference to slot 4 would describe the internal memory after the first removal.
    const region_rec& four_mb = state().plan[plan_4mb];

    ASSERT_EQ(heap_unregister(four_mb.base), 0);
    EXPECT_TRUE(same_entry(slot(4), startup[slot_imem]));
    EXPECT_TRUE(all_zero(slot(5)));
    ASSERT_TRUE(device_sound());

    ASSERT_EQ(heap_register(four_mb.base, four_mb.size, four_mb.attr), 0);
    EXPECT_EQ(slot(5).start, four_mb.base);
    ASSERT_TRUE(device_sound());
    // A fresh copy is needed: slot 4 now holds the internal memory and slot 5 the heap registered
    // again, so the start-up copy no longer matches by index.
    const std::vector<heap_entry> refilled = registry_copy();

    ASSERT_EQ(heap_unregister(four_mb.base), 0);
    for (uint32_t index = 0; index < 5; ++index) {
        EXPECT_TRUE(same_entry(slot(index), refilled[index])) << "slot " << index;
    }
    EXPECT_TRUE(all_zero(slot(5)));
    EXPECT_TRUE(device_sound());
}

// The graphics heap grows over the 4 MB heap by removing it and gives it back by registering it
// again: the internal memory moves from slot 5 to 4, and the 4 MB heap returns in slot 5.
TEST_F(HeapUnregisterTest, GraphicsGrowthRemovesTheFourMegabyteHeapAndRegistersItAgain) {
    // Both starts are noted first, because the slot constants hold only for the layout right after
    // start-up.
    const uint32_t imem_start = slot(slot_imem).start;
    const uint32_t four_mb_start = slot(slot_4mb).start;
    // The graphics heap has 9 MB, so a 10 MB request cannot be met until the 4 MB behind it are
    // added, which gives 13 MB.
    const uint32_t buffer = orvi_malloc(10 * mib, graphics_client);
    ASSERT_NE(buffer, 0u);
    EXPECT_EQ(slot(slot_graphics).size, 13 * mib);
    EXPECT_EQ(slot(4).start, imem_start);
    EXPECT_EQ(slot(5).size, 0u);
    ASSERT_TRUE(device_sound());

    orvi_free(buffer);
    EXPECT_EQ(slot(slot_graphics).size, 9 * mib);
    // Giving the memory back does not restore the old slot order: the internal memory stays in
    // slot 4 and the 4 MB heap is appended.
    EXPECT_EQ(slot(4).start, imem_start);
    EXPECT_EQ(slot(5).start, four_mb_start);
    EXPECT_TRUE(device_sound());
}

}  // namespace
