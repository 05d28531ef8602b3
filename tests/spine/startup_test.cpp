// Start-up: the reset, the region table, the HEAP words, the memory plan, the registration order
// and its debug lines, the roll-back when a region cannot be mapped, and the region-table lookups.
#include <cstdlib>
#include <functional>

#include "platform/host.h"
#include "spine/spine_support.h"

namespace {

using namespace spine;

constexpr char boot_fail_line[] = "[ORVI_DEBUG] orvi_boot_init() is fail./r/n";
// The first two lines of a normal start-up, printed before HEAP2 is mapped. They are all that
// appears when the mapping of HEAP2 fails.
constexpr char heap1_only_output[] =
    "[ORVI_DEBUG] HEAP1 base=0x21000000, size=0x800000, HEAP2 base=0x0, size=0x0\r\n"
    "[ORVI_DEBUG] HEAP INIT heap_index=0, attr=0x1, size=0x800000,  start=0x21000000\r\n";

// The report as it looks when no id has ever been charged: one line for each of the ids 0 to 25.
std::string zero_report() {
    std::string text;
    for (int id = 0; id < 26; ++id) {
        text += "[ORVI_ID] " + std::to_string(id) + "  Total 0X0 Max 0X0 \r\n";
    }
    return text;
}

class StartupTest : public orvi_test::DeviceTest {
protected:
    // The fail map lives in the environment of the process, so a test that stops early at an
    // ASSERT would otherwise pass it on to the tests after it.
    void TearDown() override {
        set_fail_map(nullptr);
        DeviceTest::TearDown();
    }

    // Takes a comma-separated list of physical region addresses whose mapping is to fail; nullptr
    // removes the list, so that mappings succeed again.
    static void set_fail_map(const char* addresses) {
        if (addresses != nullptr) {
            setenv("ORVI_SIM_FAIL_MAP", addresses, 1);
        } else {
            unsetenv("ORVI_SIM_FAIL_MAP");
        }
        // Has to follow the change of the variable, so that the host takes up the new value.
        host::reload_environment();
    }
};

// A region with its size and physical address filled in but a virtual address of 0 is one that is
// not mapped; the failure tests rely on that combination.
void expect_region(const region_table_entry& entry, uint32_t size, uint32_t phys, uint32_t virt) {
    EXPECT_EQ(entry.size, size);
    EXPECT_EQ(entry.phys, phys);
    EXPECT_EQ(entry.virt, virt);
}

// The usage fields must be zero in each record checked, as no client has allocated yet. Only the
// internal memory record is expected with an owner other than 0.
void expect_record(const region_rec& record, uint32_t base, uint32_t size, uint32_t attr,
                   uint32_t owner_id = 0) {
    EXPECT_EQ(record.base, base);
    EXPECT_EQ(record.size, size);
    EXPECT_EQ(record.attr, attr);
    EXPECT_EQ(record.used_bytes, 0u);
    EXPECT_EQ(record.max_used, 0u);
    EXPECT_EQ(record.max_request, 0u);
    EXPECT_EQ(record.owner_id, owner_id);
}

// A general heap just registered: one spacer block of 992 bytes framed like a buffer of 0 bytes,
// then one free last block over the rest.
void expect_fresh_general_heap(const heap_entry& entry) {
    const mem_heap& heap = entry.heap;
    EXPECT_EQ(heap.start_block, entry.start);
    EXPECT_EQ(heap.total_bytes, entry.size);
    EXPECT_EQ(heap.block_count, 2u);
    // The spacer counts as used memory: its 992 bytes less the 12-byte block header and 15 bytes
    // of padding give 965. The other way round, 965 + 12 = 977 is rounded up to a multiple of 16,
    // which is 992.
    EXPECT_EQ(heap.used_bytes, 965u);
    EXPECT_EQ(entry.spacer, entry.start + 12);
    const block_header* spacer = block_at(entry.start);
    EXPECT_EQ(spacer->size, 992u);
    EXPECT_EQ(spacer->free_flag, 0);
    EXPECT_EQ(spacer->last_flag, 0);
    EXPECT_EQ(spacer->pad, 15);
    const auto* header = addr_ptr<alloc_header>(entry.spacer);
    EXPECT_EQ(header->size, 0u);
    EXPECT_EQ(header->marker, 0xFEED);
    // The allocation header is 20 bytes long and the spacer's buffer holds 0 bytes, so the trailer
    // follows directly, at heap start + 32.
    EXPECT_EQ(*addr_ptr<uint32_t>(entry.spacer + 20), 0x4956524Fu);
    const block_header* rest = block_at(entry.start + 992);
    EXPECT_EQ(rest->size, entry.size - 992);
    EXPECT_NE(rest->free_flag, 0);
    EXPECT_NE(rest->last_flag, 0);
    // The search position is at the free block, past the spacer. The first buffer from there lies
    // at 992 + 32 = 1024 bytes from the heap start.
    EXPECT_EQ(heap.rover, entry.start + 992);
}

// Everything a successful start-up leaves, before any client has asked for anything.
void expect_started_state() {
    const shared_state& s = state();
    EXPECT_EQ(s.initialised, 1);
    EXPECT_EQ(s.heap1_base, heap1_start);
    EXPECT_EQ(s.heap1_size, heap1_bytes);
    EXPECT_EQ(s.heap2_base, heap2_start);
    EXPECT_EQ(s.heap2_size, heap2_bytes);
    expect_region(s.region_table[0], 0x800000, 0x00100000, heap1_start);
    expect_region(s.region_table[1], 0x1800000, 0x15A00000, heap2_start);
    for (uint32_t i = 2; i < region_table_entries; ++i) expect_region(s.region_table[i], 0, 0, 0);

    expect_record(s.plan[plan_carve], heap1_start + heap1_bytes - 0x200000, 0, 2);
    expect_record(s.plan[plan_heap1], heap1_start, heap1_bytes, 1);
    // The four records inside HEAP2 cover it without a gap: graphics from 0x22000000, the 4 MB
    // heap from 0x22900000, the big heap from 0x22D00000 and the small heap from 0x237F0000 up to
    // the end at 0x23800000.
    expect_record(s.plan[plan_graphics], graphics_start, 0x900000, 64);
    expect_record(s.plan[plan_4mb], heap4mb_start, 0x400000, 16);
    expect_record(s.plan[plan_big], big_start, big_bytes, 16);
    expect_record(s.plan[plan_small], small_start, small_bytes, 32);
    expect_record(s.plan[plan_imem], 0x80000000, 0x40000, 512, 26);

    expect_plan_registered();
    for (uint32_t slot : {0u, 2u, 3u, 4u}) {
        SCOPED_TRACE("general heap in slot " + std::to_string(slot));
        expect_fresh_general_heap(s.registry[slot]);
    }
    // The graphics and internal memory heaps are registered but have no block chain, so their heap
    // member and spacer must still be zero.
    for (uint32_t slot : {1u, 5u}) {
        const mem_heap none{};
        EXPECT_EQ(std::memcmp(&s.registry[slot].heap, &none, sizeof none), 0) << slot;
        EXPECT_EQ(s.registry[slot].spacer, 0u);
    }

    const failure_record no_failures{};
    EXPECT_EQ(std::memcmp(&s.failures, &no_failures, sizeof no_failures), 0);
    for (uint32_t id = 0; id < client_ids; ++id) {
        EXPECT_EQ(s.id_total[id], 0u);
        EXPECT_EQ(s.id_max[id], 0u);
    }
}

TEST_F(StartupTest, FirstBootMapsBothRegionsAndRegistersThePlanInSlotOrder) {
    // Confirms that the fixture has not started the library already, since this test is about the
    // very first call.
    ASSERT_EQ(state().initialised, 0);
    EXPECT_EQ(orvi_boot_init(), 1u);
    EXPECT_EQ(take_debug_output(), first_startup_output);
    expect_started_state();
    // A depth of 0 shows that start-up gave back each task lock it took.
    EXPECT_EQ(host::task_lock_depth(), 0u);
}

TEST_F(StartupTest, AFirstCallInInterruptContextWaitsForOneOutsideIt) {
    // The block heap refuses to work in interrupt context: a start-up there could register no
    // general heap, so the library stays not started until a call outside interrupt context.
    host::set_irq_mode(true);
    // Fails without printing; the single line expected below belongs to the orvi_boot_init call
    // after it.
    EXPECT_EQ(orvi_malloc(100, 0), 0u);
    EXPECT_EQ(orvi_boot_init(), 0u);
    host::set_irq_mode(false);
    EXPECT_EQ(state().initialised, 0);
    EXPECT_EQ(take_debug_output(), "[ORVI_DEBUG] orvi_boot_init() is fail./r/n");

    EXPECT_EQ(orvi_boot_init(), 1u);
    EXPECT_EQ(take_debug_output(), first_startup_output);
    expect_started_state();
}

TEST_F(StartupTest, StartUpResetsTheStateBlockButKeepsTheClientIdTable) {
    // Leftovers of an earlier life of the block, in every piece that the reset owns.
    shared_state& s = state();
    // Copied before the start-up so that the table can be compared with its own earlier content,
    // as well as with the initial image.
    const std::vector<uint8_t> id_table(reinterpret_cast<const uint8_t*>(s.id_attr_table),
                                        reinterpret_cast<const uint8_t*>(s.id_attr_table + 24));
    // Slots 6 and 7 lie past the six planned heaps, so registration would not overwrite them and
    // only the reset can clear them. Filling slots 0 to 5 would prove less.
    std::memset(&s.registry[6], 0x5A, 2 * sizeof(heap_entry));
    std::memset(&s.failures, 0x5A, sizeof s.failures);
    std::memset(&s.switches, 0, sizeof s.switches);  // switches set would take snapshots now
    std::memset(s.id_total, 0x5A, sizeof s.id_total);
    std::memset(s.id_max, 0x5A, sizeof s.id_max);
    std::memset(&s.snapshot, 0x5A, sizeof s.snapshot);
    std::memset(s.plan, 0x5A, sizeof s.plan);
    std::memset(&s.imem, 0x5A, sizeof s.imem);
    // Entries 0 and 1 are filled by start-up anyway; the ones from 2 on return to zero only
    // through the reset.
    std::memset(&s.region_table[2], 0x5A, 6 * sizeof(region_table_entry));

    ASSERT_EQ(orvi_boot_init(), 1u);
    EXPECT_EQ(take_debug_output(), first_startup_output);
    expect_started_state();
    const snapshot_area no_snapshot{};
    EXPECT_EQ(std::memcmp(&s.snapshot, &no_snapshot, sizeof no_snapshot), 0);
    const imem_switch off{};
    EXPECT_EQ(std::memcmp(&s.imem, &off, sizeof off), 0);
    EXPECT_EQ(std::memcmp(s.id_attr_table, id_table.data(), id_table.size()), 0);
    EXPECT_EQ(std::memcmp(s.id_attr_table, shared_state_image.data() + offsetof(shared_state, id_attr_table),
                          id_table.size()),
              0);
}

TEST_F(StartupTest, SecondBootInitReturnsAtOnceWithoutMappingOrPrinting) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    take_debug_output();
    // Copies the whole shared state, so the comparison at the end notices a change in any field,
    // including one made by the lookup.
    std::vector<uint8_t> before(sizeof(shared_state));
    std::memcpy(before.data(), &state(), before.size());
    // A new start-up would map again, and fail now.
    set_fail_map("0x00100000,0x15A00000");

    EXPECT_EQ(orvi_boot_init(), 1u);
    EXPECT_EQ(orvi_get_virt_addr(0x00100000), heap1_start);
    EXPECT_EQ(take_debug_output(), "");
    EXPECT_EQ(std::memcmp(before.data(), &state(), before.size()), 0);
}

TEST_F(StartupTest, ReportBeforeTheFirstStartUpShowsZerosThenStartsTheLibrary) {
    // The order of the output is the point: the report comes first and still shows zeros, then the
    // library starts, and only then is the id rejected. The request fails, yet the library stays
    // started.
    EXPECT_EQ(orvi_malloc(0x100, 99), 0u);
    EXPECT_EQ(take_debug_output(),
              zero_report() + first_startup_output +
                  "[ORVI_DEBUG] id=99, id invalid or can not find attribute\r\n");
    EXPECT_EQ(state().initialised, 1);
}

// Each of the five starting exports brings the library up on its first call.
struct starting_call {
    const char* name;
    std::function<void()> call;
};
void PrintTo(const starting_call& call, std::ostream* out) { *out << call.name; }

// Built on the plain device fixture instead of StartedDeviceTest, because the library must not be
// running before the call under test.
class FirstCallTest : public orvi_test::DeviceTest,
                      public ::testing::WithParamInterface<starting_call> {};

TEST_P(FirstCallTest, StartsTheLibrary) {
    GetParam().call();
    EXPECT_EQ(state().initialised, 1);
    const std::string output = take_debug_output();
    // Only the beginning is compared, so that a call may add lines of its own. The - 1 leaves out
    // the terminating null that sizeof counts.
    EXPECT_EQ(output.substr(0, sizeof first_startup_output - 1), first_startup_output);
    expect_plan_registered();
}

INSTANTIATE_TEST_SUITE_P(
    Exports, FirstCallTest,
    ::testing::Values(starting_call{"boot_init", [] { EXPECT_EQ(orvi_boot_init(), 1u); }},
                      starting_call{"malloc", [] { EXPECT_EQ(orvi_malloc(16, 0), 0x21000400u); }},
                      starting_call{"free", [] { orvi_free(0); }},
                      starting_call{"get_phys_addr",
                                    [] { EXPECT_EQ(orvi_get_phys_addr(heap2_start), 0x15A00000u); }},
                      starting_call{"get_virt_addr",
                                    [] { EXPECT_EQ(orvi_get_virt_addr(0x15A00000), heap2_start); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Zero is answered before any start-up is attempted, unlike a nonzero address, which starts the
// library.
TEST_F(StartupTest, LookupsOfZeroReturnZeroAndLeaveTheLibraryNotStarted) {
    EXPECT_EQ(orvi_get_phys_addr(0), 0u);
    EXPECT_EQ(orvi_get_virt_addr(0), 0u);
    EXPECT_EQ(state().initialised, 0);
    EXPECT_EQ(state().registry[0].size, 0u);
    EXPECT_EQ(state().region_table[0].virt, 0u);
    EXPECT_EQ(take_debug_output(), "");
}

TEST_F(StartupTest, LookupsTranslateExactlyTheTwoRegions) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    take_debug_output();
    struct translation {
        uint32_t phys;
        uint32_t virt;  // 0: the physical address lies in no region
    };
    // Each region is probed at its first byte, inside, at its last byte and on both sides. For
    // HEAP1, 0x00100000 + 0x7FFFFF = 0x008FFFFF is the last address that translates, and
    // 0x00900000 no longer does.
    const translation cases[] = {
        {0x00100000, heap1_start},
        {0x00100001, heap1_start + 1},
        {0x008FFFFF, heap1_start + 0x7FFFFF},
        {0x000FFFFF, 0},
        {0x00900000, 0},
        {0x15A00000, heap2_start},
        {0x15A00400, heap2_start + 0x400},
        {0x171FFFFF, heap2_start + 0x17FFFFF},
        {0x159FFFFF, 0},
        {0x17200000, 0},
        {0x80000000, 0},  // the internal memory is in no region
        {0xAC000000, 0},  // nor is the translation window
        {0xFFFFFFFF, 0},
    };
    for (const translation& c : cases) {
        SCOPED_TRACE("phys 0x" + orvi_test::hex(c.phys));
        EXPECT_EQ(orvi_get_virt_addr(c.phys), c.virt);
        // The way back is tested only for addresses that translate; a virtual address of 0 stands
        // for no result.
        if (c.virt != 0) {
            EXPECT_EQ(orvi_get_phys_addr(c.virt), c.phys);
        }
    }
    // Virtual addresses next to the two mappings translate to nothing.
    for (uint32_t virt : {heap1_start - 1, heap1_start + heap1_bytes, heap2_start - 1,
                          heap2_start + heap2_bytes, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(orvi_get_phys_addr(virt), 0u) << "virt 0x" << orvi_test::hex(virt);
    }
    EXPECT_EQ(take_debug_output(), "");
}

TEST_F(StartupTest, FailedHeap2MappingRollsBackAndALaterStartUpHasTheSameSlotOrder) {
    // Only the second region fails, so start-up has already mapped and registered HEAP1 when it
    // has to give up.
    set_fail_map("0x15A00000");
    EXPECT_EQ(orvi_boot_init(), 0u);
    EXPECT_EQ(take_debug_output(), std::string(heap1_only_output) + boot_fail_line);
    const shared_state& s = state();
    EXPECT_EQ(s.initialised, 0);
    expect_region(s.region_table[0], 0x800000, 0x00100000, 0);  // released
    expect_region(s.region_table[1], 0x1800000, 0x15A00000, 0);
    // The roll-back clears the mapping but leaves these words, the registry entry and the HEAP1
    // plan records in place. Callers must therefore go by initialised and not by a base that is
    // set.
    EXPECT_EQ(s.heap1_base, heap1_start);
    EXPECT_EQ(s.heap1_size, heap1_bytes);
    EXPECT_EQ(s.heap2_base, 0u);
    EXPECT_EQ(s.heap2_size, 0u);
    EXPECT_EQ(s.registry[0].start, heap1_start);
    EXPECT_EQ(s.registry[1].size, 0u);
    expect_record(s.plan[plan_heap1], heap1_start, heap1_bytes, 1);
    expect_record(s.plan[plan_carve], heap1_start + heap1_bytes - 0x200000, 0, 2);
    // The records inside HEAP2 and the internal memory record are filled in only after HEAP2 is
    // mapped, so they are still zero.
    expect_record(s.plan[plan_graphics], 0, 0, 0);
    expect_record(s.plan[plan_imem], 0, 0, 0);
    EXPECT_EQ(host::task_lock_depth(), 0u);

    // Every starting export tries again, and each attempt registers HEAP1 anew before it fails;
    // none of them answers from the half-built state.
    EXPECT_EQ(orvi_malloc(16, 0), 0u);
    EXPECT_EQ(orvi_get_virt_addr(0x00100000), 0u);
    EXPECT_EQ(orvi_get_phys_addr(heap1_start), 0u);
    orvi_free(0);
    // The release of null is not even counted, because the start-up it triggers fails first.
    EXPECT_EQ(s.failures.null_free_count, 0u);
    std::string four_attempts;
    // One attempt each for the malloc, the two lookups and the free. The failure line is absent
    // because only orvi_boot_init writes it.
    for (int i = 0; i < 4; ++i) four_attempts += heap1_only_output;
    EXPECT_EQ(take_debug_output(), four_attempts);
    EXPECT_EQ(s.initialised, 0);

    set_fail_map(nullptr);
    EXPECT_EQ(orvi_boot_init(), 1u);
    EXPECT_EQ(take_debug_output(), first_startup_output);
    // The earlier failed attempts must leave no entries behind; otherwise HEAP1 would occupy more
    // than one slot and the planned order would shift.
    expect_started_state();
}

TEST_F(StartupTest, FailedHeap1MappingMapsNothingAndTheExportsAnswerZero) {
    set_fail_map("0x00100000");
    EXPECT_EQ(orvi_boot_init(), 0u);
    EXPECT_EQ(take_debug_output(), boot_fail_line);
    const shared_state& s = state();
    EXPECT_EQ(s.initialised, 0);
    expect_region(s.region_table[0], 0x800000, 0x00100000, 0);
    // Stays wholly zero, unlike in the HEAP2 failure, where the size and physical address are
    // present: start-up stops before it reaches the second region.
    expect_region(s.region_table[1], 0, 0, 0);
    EXPECT_EQ(s.heap1_base, 0u);
    EXPECT_EQ(s.registry[0].size, 0u);

    // Only orvi_boot_init writes a line of its own; the report of id 99 comes before start-up.
    EXPECT_EQ(orvi_malloc(16, 0), 0u);
    EXPECT_EQ(orvi_get_virt_addr(0x00100000), 0u);
    EXPECT_EQ(orvi_get_phys_addr(heap1_start), 0u);
    orvi_free(0);
    // An address that would be a plausible buffer in a started library; here it leaves no trace in
    // the failure record either.
    orvi_free(heap1_start + 0x400);
    EXPECT_EQ(take_debug_output(), "");
    EXPECT_EQ(orvi_malloc(16, 99), 0u);
    // The report is printed, but the line about the invalid id is not, since that check comes only
    // after a successful start-up.
    EXPECT_EQ(take_debug_output(), zero_report());
    const failure_record no_failures{};
    EXPECT_EQ(std::memcmp(&s.failures, &no_failures, sizeof no_failures), 0);
    EXPECT_EQ(s.initialised, 0);

    set_fail_map(nullptr);
    EXPECT_EQ(orvi_boot_init(), 1u);
    EXPECT_EQ(take_debug_output(), first_startup_output);
    expect_started_state();
}

TEST_F(StartupTest, RegistrationRefusalsPrintNothing) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    take_debug_output();
    // Room for three areas of 0x1000 bytes: two for the free slots and one for the heap that no
    // longer finds a slot.
    orvi_test::LowMemory memory(0x3000);
    const uint32_t base = memory.address();
    // A size of 0 and the attribute 0x10001 are both turned down before the debug line is reached.
    EXPECT_EQ(heap_register(base, 0, 1), -1);
    EXPECT_EQ(heap_register(base, 0x1000, 0x10001), -1);
    EXPECT_EQ(take_debug_output(), "");

    // A general heap without room for its spacer block, or registered in interrupt context
    // (where the block heap refuses the spacer), is refused and its slot left free.
    const std::string refused_line =
        "[ORVI_DEBUG] HEAP INIT heap_index=6, attr=0x0, size=0x0,  start=0x0\r\n";
    // 976 bytes, one 16-byte step short of the 992 that the spacer needs.
    EXPECT_EQ(heap_register(base, 992 - 16, 0x100), -1);
    host::set_irq_mode(true);
    EXPECT_EQ(heap_register(base, 0x1000, 0x100), -1);
    host::set_irq_mode(false);
    // These refusals come later, when the line is printed. It shows zeros because the slot has
    // already been cleared again by then.
    EXPECT_EQ(take_debug_output(), refused_line + refused_line);
    const heap_entry empty{};
    EXPECT_EQ(std::memcmp(&state().registry[6], &empty, sizeof empty), 0);

    // Gets index 6 in spite of the two refusals before it, which shows that they gave the slot
    // back.
    ASSERT_EQ(heap_register(base, 0x1000, 0x100), 0);
    ASSERT_EQ(heap_register(base + 0x1000, 0x1000, 0x100), 0);
    EXPECT_EQ(take_debug_output(),
              "[ORVI_DEBUG] HEAP INIT heap_index=6, attr=0x100, size=0x1000,  start=0x" +
                  orvi_test::hex(base) + "\r\n" +
                  "[ORVI_DEBUG] HEAP INIT heap_index=7, attr=0x100, size=0x1000,  start=0x" +
                  orvi_test::hex(base + 0x1000) + "\r\n");
    // A ninth heap finds no slot.
    std::vector<uint8_t> before(sizeof state().registry);
    std::memcpy(before.data(), state().registry, before.size());
    EXPECT_EQ(heap_register(base + 0x2000, 0x1000, 0x100), -1);
    EXPECT_EQ(take_debug_output(), "");
    // The refused heap must not have displaced or altered any of the eight registered ones.
    EXPECT_EQ(std::memcmp(before.data(), state().registry, before.size()), 0);
}

}  // namespace
