// The carve-out region: the last 2 MB of HEAP1, registered when client id 2 first asks for it
// (shrinking HEAP1's general heap), lent one buffer at a time, and removed again on release.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "heap_manager/heap_check.h"
#include "heap_manager/heap_registry.h"
#include "heap_manager/heap_reshape.h"
#include "regions/exclusive_regions.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace {

using orvi_test::hex;

constexpr uint32_t carve_id = 2;
constexpr uint32_t heap1_id = 0;  // attribute 1: only HEAP1's general heap serves it
constexpr uint32_t graphics_id = 3;

// Both helpers return references into the live shared state, so a value read after a request or a
// release is the new one. Take a copy first when a test needs the earlier value.
region_rec& carve() { return state().plan[plan_carve]; }
region_rec& heap1() { return state().plan[plan_heap1]; }

// Lists the attributes of the used slots in slot order. A slot counts as used when its size is not
// 0, so an empty slot between two used ones leaves no trace in the result.
std::vector<uint32_t> slot_attrs() {
    std::vector<uint32_t> attrs;
    for (const heap_entry& entry : state().registry) {
        if (entry.size != 0) attrs.push_back(entry.attr);
    }
    return attrs;
}

// Slot of the carve-out region, or -1.
int carve_slot() {
    // The search goes on after a match, so that a second registration of attribute 2 is reported
    // instead of hidden behind the first.
    int found = -1;
    for (int index = 0; index < static_cast<int>(heap_slots); ++index) {
        if (state().registry[index].size != 0 && state().registry[index].attr == 2) {
            EXPECT_EQ(found, -1) << "the carve-out region is registered twice";
            found = index;
        }
    }
    return found;
}

std::string line(const std::string& text) { return "[ORVI_DEBUG] " + text; }

class CarveOutTest : public orvi_test::DeviceTest {
protected:
    // A fatal failure in here keeps the test body from running, so the tests can rely on a booted
    // device and a valid base.
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_EQ(orvi_boot_init(), 1u);
        heap1_base = state().heap1_base;
        // HEAP1 is 8 MB long, so its last 2 MB begin 6 MB in. The plan holds this base before the
        // region is registered; registering changes the size, not the place.
        base = heap1_base + 0x600000;
        ASSERT_EQ(carve().base, base);
        // Drops the lines that the boot printed; the tests compare the complete list of lines
        // after a request.
        take_debug_lines();
    }

    // The rules that hold between operations, whatever the state.
    void expect_consistent() {
        // Callable with the region registered or not: the slot found here decides which set of
        // rules applies. The plan, the registry and the heap's own counters each hold a size, and
        // a reshape has to change them together.
        const int slot = carve_slot();
        const heap_entry& general = state().registry[0];
        EXPECT_EQ(general.start, heap1_base);
        EXPECT_EQ(general.size, heap1().size);
        EXPECT_EQ(general.end, general.start + general.size);
        // The general heap keeps its own total beside the registry entry. A shrink that changed
        // only the entry would let the heap go on handing out the carve-out's bytes.
        EXPECT_EQ(general.heap.total_bytes, general.size);
        if (slot >= 0) {
            const heap_entry& entry = state().registry[slot];
            EXPECT_EQ(entry.start, base);
            EXPECT_EQ(entry.size, 0x200000u);
            EXPECT_EQ(entry.end, base + 0x200000);
            EXPECT_EQ(carve().size, 0x200000u);
            EXPECT_EQ(general.end, base) << "HEAP1's general heap overlaps the carve-out";
        } else {
            EXPECT_EQ(carve().size, 0u);
            EXPECT_EQ(carve().used_bytes, 0u);
        }
        const heap_entry& graphics_entry = state().registry[1];
        EXPECT_EQ(graphics_entry.size, state().plan[plan_graphics].size);
        // The graphics heap and the 4 MB heap share 13 MB: what one gains the other gives up, so
        // the sum holds before, during and after a growth.
        EXPECT_EQ(graphics_entry.size + state().plan[plan_4mb].size, 0xD00000u);
        const heap_check_result check = heap_check_device();
        EXPECT_TRUE(check.sound) << check.message;
    }

    uint32_t heap1_base = 0;
    uint32_t base = 0;
};

// The state table of the carve-out region, one request from client id 2 from each state.
enum class before { inactive, ready, lent, heap1_tail_in_use };

// One row of the table: the state to start from, one request, and all that must be seen
// afterwards. The used bytes are the size asked for, without rounding, so a request for 1 byte
// leaves 1.
struct request_case {
    const char* name;
    before state;
    uint32_t size;
    bool granted;
    int slot_after;            // -1: not registered
    uint32_t used_after;
    std::vector<std::string> lines;  // "%C" stands for the carve-out base
};

// GoogleTest finds this by the argument's type and prints the case name in messages, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const request_case& c, std::ostream* out) { *out << c.name; }

// The base is known only once the device has booted, while the table is built before that, so the
// rows carry a placeholder. The first one is replaced; a text without any comes back unchanged.
std::string with_base(std::string text, uint32_t base) {
    const size_t at = text.find("%C");
    if (at != std::string::npos) text.replace(at, 2, hex(base));
    return text;
}

class CarveRequestTable : public CarveOutTest, public ::testing::WithParamInterface<request_case> {};

TEST_P(CarveRequestTable, AnswersAndEndsInTheExpectedState) {
    const request_case& c = GetParam();
    uint32_t tail_holder = 0;
    switch (c.state) {
        case before::inactive: break;
        // Asking for 3 MB is the way to registered but unlent: the lookup registers the region,
        // then the region refuses what exceeds its 2 MB.
        case before::ready: ASSERT_EQ(orvi_malloc(0x300000, carve_id), 0u); break;
        case before::lent: ASSERT_EQ(orvi_malloc(0x100000, carve_id), base); break;
        case before::heap1_tail_in_use:
            // One buffer of 7 MB reaches well into HEAP1's last 2 MB.
            tail_holder = orvi_malloc(0x700000, heap1_id);
            // The buffer runs from 0x400 to 0x700400 within HEAP1, past the 0x600000 where the
            // carve-out would begin, so the general heap can't shrink.
            ASSERT_EQ(tail_holder, heap1_base + 1024);
            break;
    }
    take_debug_lines();
    // Not always 0: in the lent state client id 2 already holds 0x100000 bytes, and a refused
    // request must leave that total as it is.
    const uint32_t total_before = state().id_total[carve_id];

    EXPECT_EQ(orvi_malloc(c.size, carve_id), c.granted ? base : 0u);

    EXPECT_EQ(carve_slot(), c.slot_after);
    EXPECT_EQ(carve().used_bytes, c.used_after);
    EXPECT_EQ(heap1().size, c.slot_after >= 0 ? 0x600000u : 0x800000u);
    EXPECT_EQ(state().id_total[carve_id], total_before + (c.granted ? c.size : 0));
    expect_consistent();
    std::vector<std::string> expected;
    for (const std::string& text : c.lines) expected.push_back(line(with_base(text, base)));
    // The whole list is compared, so a missing, extra or misplaced line fails the case.
    EXPECT_EQ(take_debug_lines(), expected);
    if (tail_holder != 0) {
        // The release shows that the failed attempt to shrink left the holder's buffer intact and
        // still accounted to its client.
        orvi_free(tail_holder);
        EXPECT_EQ(state().id_total[heap1_id], 0u);
    }
}

// Index 6 is the first free slot after boot, as six heaps fill slots 0 to 5. The two spaces before
// "start" belong to the printed text.
const char* const registered = "HEAP INIT heap_index=6, attr=0x2, size=0x200000,  start=0x%C";
const char* const not_found = "id=2, did not find a heap that matched this id.";

// Two kinds of failure differ in their lines. A registered region that refuses prints "allocation
// fail" and then the not-found line. When the region can't be registered, the HEAP INIT line shows
// slot 6 still empty, with zeros, and the lookup itself fails. The case names become part of the
// test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    StateTable, CarveRequestTable,
    ::testing::Values(
        request_case{"first_request_registers_and_lends", before::inactive, 0x100000, true, 6,
                     0x100000, {registered, "id=2, size=0x100000, h->func.malloc return adr=0x%C."}},
        request_case{"exactly_2mb", before::inactive, 0x200000, true, 6, 0x200000,
                     {registered, "id=2, size=0x200000, h->func.malloc return adr=0x%C."}},
        request_case{"3mb_registers_then_refuses", before::inactive, 0x300000, false, 6, 0,
                     {registered, "id=2, size=0x300000, heap_index=6, allocation fail, try next heap.",
                      not_found}},
        request_case{"zero_bytes_registers_then_refuses", before::inactive, 0, false, 6, 0,
                     {registered, "id=2, size=0x0, heap_index=6, allocation fail, try next heap.",
                      not_found}},
        request_case{"ready_lends_without_registering", before::ready, 1, true, 6, 1,
                     {"id=2, size=0x1, h->func.malloc return adr=0x%C."}},
        request_case{"ready_refuses_one_above_2mb", before::ready, 0x200001, false, 6, 0,
                     {"id=2, size=0x200001, heap_index=6, allocation fail, try next heap.",
                      not_found}},
        request_case{"lent_refuses", before::lent, 0x10, false, 6, 0x100000,
                     {"id=2, size=0x10, heap_index=6, allocation fail, try next heap.", not_found}},
        request_case{"heap1_tail_in_use_fails_the_lookup", before::heap1_tail_in_use, 0x100000,
                     false, -1, 0,
                     {"HEAP INIT heap_index=6, attr=0x0, size=0x0,  start=0x0",
                      "id=2, id invalid or can not find attribute"}}),
    [](const ::testing::TestParamInfo<request_case>& info) { return info.param.name; });

TEST_F(CarveOutTest, WhileHeap1TailIsInUseEveryRequestFailsAndNothingChanges) {
    const uint32_t holder = orvi_malloc(0x700000, heap1_id);
    ASSERT_NE(holder, 0u);
    heap_entry before[heap_slots];
    // A copy is needed because the registry is shared state that the requests below could change
    // in place.
    std::memcpy(before, state().registry, sizeof before);
    const failure_record failures = state().failures;

    // One size that would fit, one that would fill the region exactly, and zero: the outcome hangs
    // on the blocked shrink, not on the size.
    for (uint32_t size : {0x1000u, 0x200000u, 0u}) {
        EXPECT_EQ(orvi_malloc(size, carve_id), 0u);
        for (uint32_t index = 0; index < heap_slots; ++index) {
            const heap_entry& now = state().registry[index];
            EXPECT_EQ(now.attr, before[index].attr) << index;
            EXPECT_EQ(now.size, before[index].size) << index;
            EXPECT_EQ(now.start, before[index].start) << index;
            EXPECT_EQ(now.end, before[index].end) << index;
        }
        EXPECT_EQ(state().registry[0].heap.total_bytes, 0x800000u);
        EXPECT_EQ(carve().size, 0u);
        // A registered region notes the size even of a request it refuses, so 0 here proves that
        // these requests failed before reaching it.
        EXPECT_EQ(carve().max_request, 0u) << "the region was never asked";
    }
    // A lookup that fails this way leaves the failure record untouched, byte for byte.
    EXPECT_EQ(std::memcmp(&failures, &state().failures, sizeof failures), 0);

    // The holder's buffer survived the failed shrinks; once it is back the region can come.
    orvi_free(holder);
    EXPECT_EQ(state().id_total[heap1_id], 0u);
    EXPECT_EQ(orvi_malloc(0x1000, carve_id), base);
    expect_consistent();
}

TEST_F(CarveOutTest, ReleaseRemovesTheRegionAndGivesHeap1Its8mbBack) {
    ASSERT_EQ(orvi_malloc(0x100000, carve_id), base);
    // 7 MB fits HEAP1 at its full 8 MB but not at 6 MB, which makes this size a probe for the
    // shrink here and for the regrowth below.
    ASSERT_EQ(orvi_malloc(0x700000, heap1_id), 0u) << "HEAP1's general heap is 6 MB now";
    take_debug_lines();

    orvi_free(base);

    EXPECT_EQ(slot_attrs(), (std::vector<uint32_t>{1, 64, 32, 16, 16, 512}));
    const heap_entry empty{};
    // The slot must be cleared in full, not just marked free by a size of 0, so the entry is
    // compared as bytes with an empty one.
    EXPECT_EQ(std::memcmp(&state().registry[6], &empty, sizeof empty), 0);
    EXPECT_EQ(state().registry[0].size, 0x800000u);
    EXPECT_EQ(state().registry[0].end, heap1_base + 0x800000);
    EXPECT_EQ(heap1().size, 0x800000u);
    EXPECT_EQ(carve().size, 0u);
    EXPECT_EQ(carve().used_bytes, 0u);
    EXPECT_EQ(carve().owner_id, region_owner_released);
    // The peaks outlive the region: the release resets current use and the client's total, but not
    // the largest values reached.
    EXPECT_EQ(carve().max_used, 0x100000u);
    EXPECT_EQ(state().id_total[carve_id], 0u);
    EXPECT_EQ(state().id_max[carve_id], 0x100000u);
    EXPECT_TRUE(take_debug_lines().empty());
    expect_consistent();

    // The last 2 MB serve HEAP1's own clients again.
    const uint32_t big = orvi_malloc(0x700000, heap1_id);
    // This buffer ends at 0x700400 within HEAP1, beyond the 6 MB mark, so the returned tail is
    // really in use again.
    ASSERT_EQ(big, heap1_base + 1024);
    orvi_free(big);
    take_debug_lines();

    // The next request registers the region afresh.
    EXPECT_EQ(orvi_malloc(0x2000, carve_id), base);
    EXPECT_EQ(take_debug_lines().front(), line(with_base(registered, base)));
    EXPECT_EQ(carve_slot(), 6);
}

TEST_F(CarveOutTest, ReleaseOfAnythingButTheLentBaseIsRefused) {
    ASSERT_EQ(orvi_malloc(0x300000, carve_id), 0u);  // Ready
    id_size_pair pair{};
    // Called directly with the region's slot, since orvi_free gives no result to check. Even the
    // right base is refused while nothing is lent.
    EXPECT_EQ(carve_free(base, &pair, 6), -1) << "nothing lent";
    EXPECT_EQ(carve_slot(), 6);

    ASSERT_EQ(orvi_malloc(0x100000, carve_id), base);
    // An address inside the buffer and the last byte of the region: belonging to the region is not
    // enough, only its base releases the loan.
    for (uint32_t address : {base + 1024, base + 0x1FFFFF}) {
        EXPECT_EQ(carve_free(address, &pair, 6), -1) << hex(address);
        orvi_free(address);
        EXPECT_EQ(carve().used_bytes, 0x100000u);
        EXPECT_EQ(carve_slot(), 6);
        EXPECT_EQ(state().id_total[carve_id], 0x100000u);
    }
    // The two refused releases through orvi_free are not counted as bad frees.
    EXPECT_EQ(state().failures.bad_free_count, 0u);
    orvi_free(base);
    EXPECT_EQ(carve_slot(), -1);
    EXPECT_EQ(state().id_total[carve_id], 0u);
}

TEST_F(CarveOutTest, CanRemoveOnlyItsUnlentBase) {
    ASSERT_EQ(orvi_malloc(0x300000, carve_id), 0u);  // Ready
    // Removal needs both conditions: the address is the region's base, and nothing is lent. The
    // checks below break one at a time.
    EXPECT_EQ(carve_can_remove(base), 1);
    EXPECT_EQ(carve_can_remove(base + 1024), 0);
    EXPECT_EQ(carve_can_remove(heap1_base), 0);
    ASSERT_EQ(orvi_malloc(0x10, carve_id), base);
    EXPECT_EQ(carve_can_remove(base), 0);
    EXPECT_EQ(heap_unregister(base), -1) << "removal asks can_remove";
    EXPECT_EQ(carve_slot(), 6);
    EXPECT_EQ(heap_resize(base, 0x100000), -1) << "the region has no resize";
}

TEST_F(CarveOutTest, StatisticsWhileReadyAndLent) {
    ASSERT_EQ(orvi_malloc(0x300000, carve_id), 0u);
    heap_stats stats;
    carve_stats(&stats);
    EXPECT_EQ(stats.counters.total, 0x200000u);
    EXPECT_EQ(stats.counters.free_bytes, 0x200000u);
    EXPECT_EQ(stats.counters.largest_free, 0x200000u);
    EXPECT_EQ(stats.largest_free_list[0], 0x200000u);
    EXPECT_EQ(stats.counters.block_count, 0u);
    EXPECT_EQ(stats.counters.used_blocks, 0u);
    // The 3 MB request that made the region ready was refused, yet it sets the largest request;
    // the largest use stays 0.
    EXPECT_EQ(stats.counters.max_request, 0x300000u) << "refused requests count";
    EXPECT_EQ(stats.counters.max_used, 0u);

    // An uneven size shows that nothing is rounded: 0x200000 - 0x54321 leaves 0x1ABCDF.
    const uint32_t s = 0x54321;
    ASSERT_EQ(orvi_malloc(s, carve_id), base);
    carve_stats(&stats);
    EXPECT_EQ(stats.counters.total, 0x200000u);
    EXPECT_EQ(stats.counters.block_count, 1u);
    EXPECT_EQ(stats.counters.used_blocks, 1u);
    EXPECT_EQ(stats.counters.used_bytes, s);
    EXPECT_EQ(stats.counters.free_bytes, 0x200000 - s);
    // The rest counts as free and as padding at once, because the region lends one buffer at a
    // time and no one else can have it.
    EXPECT_EQ(stats.counters.pad_bytes, 0x200000 - s);
    EXPECT_EQ(stats.counters.largest_free, 0x200000 - s);
    EXPECT_EQ(stats.counters.header_bytes, 0u);
    EXPECT_EQ(stats.counters.max_used, s);
    // While lent, the list offers no block, although the largest-free counter still gives the
    // unused rest.
    for (uint32_t size : stats.largest_free_list) EXPECT_EQ(size, 0u);
}

// Both regions reshape the registry: the graphics heap takes the 4 MB heap out and puts it back
// at the end, the carve-out region comes and goes in the first free slot.
enum class step { grow_graphics, take_carve, free_graphics, free_carve };

// Each step carries the slot order expected right after it, so a wrong order is caught at the step
// that causes it, not at the end.
struct sequence_case {
    const char* name;
    std::vector<std::pair<step, std::vector<uint32_t>>> steps;  // step, slot attributes after it
};

void PrintTo(const sequence_case& c, std::ostream* out) { *out << c.name; }

class MixedSequenceTable : public CarveOutTest,
                           public ::testing::WithParamInterface<sequence_case> {};

TEST_P(MixedSequenceTable, KeepsTheSlotOrder) {
    // Read once for the whole sequence, as the graphics heap grows at its end and keeps its base.
    const uint32_t graphics_base = state().heap2_base;
    for (const auto& [action, slots] : GetParam().steps) {
        switch (action) {
            case step::grow_graphics:
                // 11 MB is more than the graphics heap holds beside the 4 MB heap, so this request
                // makes it take that heap's memory.
                ASSERT_EQ(orvi_malloc(0xB00000, graphics_id), graphics_base);
                break;
            case step::take_carve: ASSERT_EQ(orvi_malloc(0x180000, carve_id), base); break;
            case step::free_graphics: orvi_free(graphics_base); break;
            case step::free_carve: orvi_free(base); break;
        }
        EXPECT_EQ(slot_attrs(), slots) << "after step " << static_cast<int>(action);
        expect_consistent();
    }
    // Each sequence ends with both buffers released, so no client may have bytes left on its
    // account.
    for (uint32_t id = 0; id < client_ids; ++id) EXPECT_EQ(state().id_total[id], 0u) << id;
    // The 4 MB heap came back as a working general heap.
    const uint32_t in_4mb = state().plan[plan_4mb].base + 1024;
    // These 10 MB are too much for the 4 MB heap and use up the other heap that serves id 9. The
    // next 1 MB then has to come from the 4 MB heap, at its first buffer address, 1024 bytes in.
    ASSERT_NE(orvi_malloc(0xA00000, 9), 0u);
    EXPECT_EQ(orvi_malloc(0x100000, 9), in_4mb);
}

const std::vector<uint32_t> with_4mb{1, 64, 32, 16, 16, 512};
// One of the two 16s is gone, as the graphics heap has taken the 4 MB heap's memory.
const std::vector<uint32_t> grown{1, 64, 32, 16, 512};
// The 2 stands after 512 and not where the second 16 was: the later entries moved up to close the
// gap before the first free slot was taken.
const std::vector<uint32_t> grown_carve{1, 64, 32, 16, 512, 2};
const std::vector<uint32_t> carve_4mb_back{1, 64, 32, 16, 512, 2, 16};
// The resting order after a growth is not the boot order: the 4 MB heap now follows 512, and later
// steps must cope with it there.
const std::vector<uint32_t> end_4mb{1, 64, 32, 16, 512, 16};

// The first four cases cover both orders of taking and both of releasing; all end in the same slot
// order. The last one grows twice, so the second growth has to find the 4 MB heap behind 512 and
// remove it from in front of the carve-out, whose entry moves up.
INSTANTIATE_TEST_SUITE_P(
    Sequences, MixedSequenceTable,
    ::testing::Values(
        sequence_case{"graphics_carve_release_graphics_first",
                      {{step::grow_graphics, grown},
                       {step::take_carve, grown_carve},
                       {step::free_graphics, carve_4mb_back},
                       {step::free_carve, end_4mb}}},
        sequence_case{"graphics_carve_release_carve_first",
                      {{step::grow_graphics, grown},
                       {step::take_carve, grown_carve},
                       {step::free_carve, grown},
                       {step::free_graphics, end_4mb}}},
        sequence_case{"carve_graphics_release_graphics_first",
                      {{step::take_carve, {1, 64, 32, 16, 16, 512, 2}},
                       {step::grow_graphics, grown_carve},
                       {step::free_graphics, carve_4mb_back},
                       {step::free_carve, end_4mb}}},
        sequence_case{"carve_graphics_release_carve_first",
                      {{step::take_carve, {1, 64, 32, 16, 16, 512, 2}},
                       {step::grow_graphics, grown_carve},
                       {step::free_carve, grown},
                       {step::free_graphics, end_4mb}}},
        sequence_case{"twice_round",
                      {{step::grow_graphics, grown},
                       {step::free_graphics, end_4mb},
                       {step::take_carve, {1, 64, 32, 16, 512, 16, 2}},
                       {step::grow_graphics, grown_carve},
                       {step::free_carve, grown},
                       {step::free_graphics, end_4mb}}}),
    [](const ::testing::TestParamInfo<sequence_case>& info) { return info.param.name; });

}  // namespace
