// The debug switches set from outside the library: a device view maps a device's shared state
// block without attaching to the device or creating it, and a switch set through it, also from
// another process, steers the snapshots of the processes that use the device.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "heap_manager/shared_state.h"
#include "inspection/device_view.h"
#include "platform/host.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace {

using inspection::debug_switch;
using inspection::view_access;

// A trailing newline adds no empty last entry, so "ok 1 2\n" gives one line, while "a\n\nb" gives
// three with an empty one in the middle. Empty text gives no lines.
std::vector<std::string> output_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t end = text.find('\n', begin);
        // Without a further newline `end` is npos and the count is a huge number; substr cuts it
        // at the end of the text, so the last line is still taken whole.
        lines.push_back(text.substr(begin, end - begin));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return lines;
}

// Used after mark_snapshot_area: true means that no snapshot has been written since the marking,
// and a single differing byte is enough to show one.
bool snapshot_area_is(uint8_t byte) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&state().snapshot);
    for (size_t i = 0; i < sizeof(snapshot_area); ++i) {
        if (bytes[i] != byte) return false;
    }
    return true;
}

void mark_snapshot_area() { std::memset(&state().snapshot, 0xA5, sizeof(snapshot_area)); }

// Devices that helpers attach to are removed however the test ends.
struct PowerCycledAtExit {
    std::string name;
    ~PowerCycledAtExit() { host::power_cycle(name); }
};

using DeviceViewTest = orvi_test::DeviceTest;

TEST(DeviceView, MissingDeviceCannotBeViewedAndIsNotCreated) {
    const std::string missing = orvi_test::unique_device_name("absent");
    for (view_access access : {view_access::read_only, view_access::read_write}) {
        inspection::device_view view;
        std::string error;
        EXPECT_FALSE(inspection::open_device_view(missing, access, &view, &error));
        EXPECT_FALSE(error.empty());
        // A failed open leaves the view empty, in either access mode.
        EXPECT_EQ(view.state, nullptr);
    }
    EXPECT_FALSE(inspection::set_debug_switch(missing, debug_switch::snap_on_alloc, true));
    EXPECT_FALSE(host::device_exists(missing));

    inspection::device_view view;
    // A name that steps out to a parent directory must be refused. The error argument is left out
    // here, so a failing open has to cope without one.
    EXPECT_FALSE(inspection::open_device_view("../state", view_access::read_only, &view));
}

TEST(DeviceView, SwitchNamesRoundTrip) {
    for (debug_switch which : {debug_switch::snap_on_alloc, debug_switch::snap_on_free,
                               debug_switch::snap_after_free}) {
        debug_switch parsed{};
        ASSERT_TRUE(inspection::debug_switch_from_name(inspection::debug_switch_name(which), &parsed));
        EXPECT_EQ(parsed, which);
    }
    debug_switch parsed{};
    // Two of the switches begin this way, so a parser that matched by prefix would accept it.
    EXPECT_FALSE(inspection::debug_switch_from_name("snap_on", &parsed));
}

TEST_F(DeviceViewTest, ViewMapsTheSameBlockAtAnAddressOfItsOwn) {
    inspection::device_view view;
    std::string error;
    ASSERT_TRUE(inspection::open_device_view(device(), view_access::read_write, &view, &error)) << error;
    EXPECT_EQ(host::system_name(), device()) << "viewing does not attach";
    EXPECT_NE(view.state, shared_state_block);
    EXPECT_NE(reinterpret_cast<uintptr_t>(view.state), uintptr_t{host::shared_section_address});

    // Each side sees what the other writes.
    EXPECT_EQ(orvi_boot_init(), 1u);
    // This request is meant to fail: it gives the failure record a count of 1 and the id 12, which
    // are then read back through the view.
    EXPECT_EQ(orvi_malloc(0x40, 12), 0u);
    EXPECT_EQ(view.state->initialised, 1u);
    EXPECT_EQ(view.state->failures.alloc_fail_count, 1u);
    EXPECT_EQ(view.state->failures.last_fail_id, 12u);
    // Both pointers lead to the same memory, so the whole block compares equal, not just the
    // fields read above.
    EXPECT_EQ(std::memcmp(view.state, shared_state_block, sizeof(shared_state)), 0);
    view.state->switches.snap_after_free = 1;
    EXPECT_EQ(state().switches.snap_after_free, 1u);

    inspection::close_device_view(&view);
    EXPECT_EQ(view.state, nullptr);
}

TEST_F(DeviceViewTest, ReadOnlyViewRefusesStores) {
    // Forked where it stands, without running the test again: the child dies, and this device is
    // torn down once, here.
    GTEST_FLAG_SET(death_test_style, "fast");
    inspection::device_view view;
    ASSERT_TRUE(inspection::open_device_view(device(), view_access::read_only, &view));
    EXPECT_EQ(view.state->switches.snap_on_alloc, 0u);
    // Volatile keeps the compiler from dropping the store in the child, whose value nothing reads
    // before the exit.
    volatile uint32_t* word = &view.state->switches.snap_on_alloc;
    // The child inherits the mapping opened above. If the store went through, the child would exit
    // with 0, which does not count as a death, and the expectation would fail.
    EXPECT_DEATH(
        {
            *word = 1;
            std::exit(0);
        },
        "");
    // The block is shared with the child, so a store that got through would show here as well.
    EXPECT_EQ(state().switches.snap_on_alloc, 0u);
    inspection::close_device_view(&view);
}

TEST_F(DeviceViewTest, StartUpClearsSwitchesSetBeforeIt) {
    ASSERT_TRUE(inspection::set_debug_switch(device(), debug_switch::snap_on_free, true));
    // The switch reaches the block even before the library has started; without this check the 0
    // after start-up would prove nothing.
    EXPECT_EQ(state().switches.snap_on_free, 1u);
    ASSERT_EQ(orvi_boot_init(), 1u);
    EXPECT_EQ(state().switches.snap_on_free, 0u);
}

// The helper runs attached to a device of its own and reaches this test's device only through a
// view; the switch it sets takes effect at this process's next allocation.
TEST_F(DeviceViewTest, SwitchSetByAnotherProcessSteersThisProcess) {
    // Start-up clears the switches, so it has to come before the helper sets one.
    ASSERT_EQ(orvi_boot_init(), 1u);
    const std::string scratch = orvi_test::unique_device_name("scratch");
    const PowerCycledAtExit scratch_cleanup{scratch};
    mark_snapshot_area();
    ASSERT_NE(orvi_malloc(0x100, 0), 0u);
    ASSERT_TRUE(snapshot_area_is(0xA5)) << "no switch set yet";

    // The command names the device to change, while the last argument names the one the helper
    // attaches to. Keeping them apart forces the helper to go through a view.
    const orvi_test::ProcessResult on = orvi_test::run_helper(
        "diag_probe", {"setswitch:" + device() + ":snap_on_alloc:on"}, scratch);
    ASSERT_EQ(on.exit_code, 0) << on.output;
    const std::vector<std::string> words = output_lines(on.output);
    ASSERT_EQ(words.size(), 1u);
    char ok[8] = {};
    unsigned long viewed = 0;
    unsigned long own = 0;
    // The answer is "ok", the address of the view and the address of the helper's own block, both
    // in hex. %7s leaves room for the terminator in the 8 bytes of `ok`.
    ASSERT_EQ(std::sscanf(words[0].c_str(), "%7s %lx %lx", ok, &viewed, &own), 3) << words[0];
    EXPECT_STREQ(ok, "ok");
    EXPECT_EQ(own, host::shared_section_address) << "the helper's own device sits there";
    EXPECT_NE(viewed, own);
    EXPECT_EQ(state().switches.snap_on_alloc, 1u);

    ASSERT_NE(orvi_malloc(0x100, 0), 0u);
    EXPECT_EQ(state().snapshot.counters[0].used_blocks, 2u) << "snapshot before the allocation";

    const orvi_test::ProcessResult off = orvi_test::run_helper(
        "diag_probe", {"setswitch:" + device() + ":snap_on_alloc:off"}, scratch);
    ASSERT_EQ(off.exit_code, 0) << off.output;
    // The snapshot taken while the switch was on has overwritten the pattern, so it is laid down
    // again before the next allocation is judged.
    mark_snapshot_area();
    ASSERT_NE(orvi_malloc(0x100, 0), 0u);
    EXPECT_TRUE(snapshot_area_is(0xA5));

    // The helper's own device kept its switches.
    inspection::device_view view;
    // The scratch device outlives the helper that ran on it; it is removed only when
    // scratch_cleanup goes out of scope.
    ASSERT_TRUE(inspection::open_device_view(scratch, view_access::read_only, &view));
    EXPECT_EQ(view.state->switches.snap_on_alloc, 0u);
    inspection::close_device_view(&view);

    const std::string missing = orvi_test::unique_device_name("absent");
    const orvi_test::ProcessResult refused = orvi_test::run_helper(
        "diag_probe", {"setswitch:" + missing + ":snap_on_alloc:on"}, scratch);
    EXPECT_EQ(refused.output, "fail\n");
    EXPECT_FALSE(host::device_exists(missing));
}

TEST_F(DeviceViewTest, ViewsADeviceThisProcessIsNotAttachedTo) {
    const std::string other = orvi_test::unique_device_name("other");
    const PowerCycledAtExit other_cleanup{other};
    // The probe reads the size as hex and the id as decimal: 77 is recorded as 0x77 and 12 as 12.
    // The request fails, hence the 0 it prints.
    const orvi_test::ProcessResult run =
        orvi_test::run_helper("diag_probe", {"malloc:77:12"}, other);
    ASSERT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.output, "0\n");

    inspection::device_view view;
    ASSERT_TRUE(inspection::open_device_view(other, view_access::read_only, &view));
    // The helper has exited by now, so the view reads what its start-up and failed request left in
    // the device's block.
    EXPECT_EQ(view.state->initialised, 1u);
    EXPECT_EQ(view.state->failures.alloc_fail_count, 1u);
    EXPECT_EQ(view.state->failures.last_fail_size, 0x77u);
    EXPECT_EQ(view.state->failures.last_fail_id, 12u);
    inspection::close_device_view(&view);

    // After the view is closed, state() still means this test's own device: it reads 0 where the
    // viewed block read 1.
    EXPECT_EQ(host::system_name(), device());
    EXPECT_EQ(state().initialised, 0u) << "this process's device was never started";
}

}  // namespace
