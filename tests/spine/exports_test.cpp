// The seven exports take every 32-bit value: a sweep over values at and around every boundary
// of the memory plan, with the answers checked against what the plan says and the library sound
// afterwards.
#include <cstdlib>
#include <set>

#include "spine/spine_support.h"

namespace {

using namespace spine;
using orvi_test::hex;

// Boundaries of the memory plan, the translation window and the 32-bit range, with neighbours.
std::vector<uint32_t> interesting_values() {
    const uint32_t edges[] = {0,          0x10,       0x400,      0x1000,     0x000FFFFF,
                              0x00100000, 0x008FFFFF, 0x00900000, 0x15A00000, 0x171FFFFF,
                              0x17200000, heap1_start, heap1_start + 0x400, heap1_start + 0x7FFFFF,
                              heap1_start + heap1_bytes, heap2_start, heap4mb_start, big_start,
                              small_start, heap2_start + heap2_bytes, 0x7FFFFFFF, 0x80000000,
                              0x80040000, 0xAC000000, 0xACCFFFFF, 0xACD00000, 0xFFFFFBD6,
                              0xFFFFFC00, 0xFFFFFFFF};
    // The set drops duplicates where neighbours meet, such as 0x000FFFFF + 1 and 0x00100000, so
    // each value is tried once and the counts in the tests below stay exact.
    std::set<uint32_t> values;
    for (uint32_t edge : edges) {
        // Adding 0xFFFFFFFF subtracts one through unsigned wrap-around. The edge 0 therefore also
        // yields 0xFFFFFFFF, and the edge 0xFFFFFFFF also yields 0.
        for (uint32_t delta : {0u, 1u, 0xFFFFFFFFu}) values.insert(edge + delta);
    }
    return {values.begin(), values.end()};
}

class ExportsTest : public orvi_test::DeviceTest {
protected:
    void SetUp() override {
        errdev_ = "/tmp/orvi_spine_errdev_" + orvi_test::unique_device_name();
        // Set before the base set-up and removed only after the base tear-down, so the variable
        // names the same file for the whole life of the device.
        setenv("ORVI_ERRDEV", errdev_.c_str(), 1);
        DeviceTest::SetUp();
    }
    void TearDown() override {
        DeviceTest::TearDown();
        unsetenv("ORVI_ERRDEV");
        std::remove(errdev_.c_str());
    }
    std::string errdev_;
};

// Computes the answer independently of the library: the offset within a range is kept, so
// 0x00100400 becomes heap1_start + 0x400. The upper bounds are exclusive, so 0x00900000 gives 0,
// the answer for any address outside both ranges.
uint32_t expected_virt(uint32_t phys) {
    if (phys >= 0x00100000 && phys < 0x00900000) return heap1_start + (phys - 0x00100000);
    if (phys >= 0x15A00000 && phys < 0x17200000) return heap2_start + (phys - 0x15A00000);
    return 0;
}

// The inverse of expected_virt over the same two ranges, again with 0 for everything else.
uint32_t expected_phys(uint32_t virt) {
    if (virt >= heap1_start && virt < heap1_start + heap1_bytes) return 0x00100000 + (virt - heap1_start);
    if (virt >= heap2_start && virt < heap2_start + heap2_bytes) return 0x15A00000 + (virt - heap2_start);
    return 0;
}

// The lookups come before any explicit boot call, so the first of them has to answer correctly on
// a fresh device.
TEST_F(ExportsTest, LookupsAnswerEveryValueAsThePlanSays) {
    const auto values = interesting_values();
    for (uint32_t value : values) {
        EXPECT_EQ(orvi_get_virt_addr(value), expected_virt(value)) << hex(value);
        EXPECT_EQ(orvi_get_phys_addr(value), expected_phys(value)) << hex(value);
    }
    EXPECT_EQ(orvi_boot_init(), 1u);
    EXPECT_EQ(orvi_boot_init(), 1u);
}

TEST_F(ExportsTest, TranslationWindowAnswersEveryValue) {
    const auto values = interesting_values();
    // Before the window is mapped here, nothing translates back.
    for (uint32_t value : values) EXPECT_EQ(orvi_virt_to_phys(value), 0xFFFFFFFFu) << hex(value);
    // Starts at the number of values because the loop above had every one of them refused once.
    uint32_t refused = static_cast<uint32_t>(values.size());
    for (uint32_t value : values) {
        const uint32_t virt = orvi_phys_to_virt(value);
        // One unsigned comparison checks both ends of the window. 0xABFFFFFF wraps to 0xFFFFFFFF
        // and is outside, 0xACCFFFFF gives 0xCFFFFF and is inside, and 0xACD00000 gives exactly
        // 0xD00000 and is outside.
        if (value - 0xAC000000u < 0xD00000u) {
            // Has to stop the test, since translating the refusal value back would add a further
            // refusal and spoil the count.
            ASSERT_NE(virt, 0xFFFFFFFFu) << hex(value);
            EXPECT_EQ(orvi_virt_to_phys(virt), value);
        } else {
            EXPECT_EQ(virt, 0xFFFFFFFFu) << hex(value);
            ++refused;
        }
    }
    for (uint32_t value : values) {
        const uint32_t phys = orvi_virt_to_phys(value);
        // With the window now mapped, a swept value may happen to lie inside it. Either answer is
        // accepted, but a translation must round-trip and a refusal must be counted.
        if (phys != 0xFFFFFFFFu) {
            EXPECT_EQ(orvi_phys_to_virt(phys), value);
        } else {
            ++refused;
        }
    }
    // Every refusal was reported to the error device, and none started the library.
    EXPECT_EQ(lines_with(orvi_test::read_file(errdev_), "ERR_FATAL: ").size(), refused);
    EXPECT_EQ(state().initialised, 0);
}

TEST_F(ExportsTest, FreeCountsEveryValueThatIsNoLiveBuffer) {
    const auto values = interesting_values();
    ASSERT_EQ(orvi_boot_init(), 1u);
    // The exclusive regions refuse addresses of buffers they did not lend, without counting.
    auto in_exclusive_region = [](uint32_t value) {
        return (value >= graphics_start && value < graphics_start + 0x900000) ||
               (value >= 0x80000000 && value < 0x80040000);
    };
    uint32_t nulls = 0;
    uint32_t bad = 0;
    // Compared again after the sweep, to show that refused releases changed nothing in the heaps.
    const heap_image before = capture_heaps();
    for (uint32_t value : values) {
        orvi_free(value);
        if (value == 0) ++nulls;
        else if (!in_exclusive_region(value)) ++bad;
        // Checked after each release, so that a failure names the first value that was counted
        // wrongly.
        EXPECT_EQ(state().failures.bad_free_count, bad) << hex(value);
    }
    EXPECT_EQ(state().failures.null_free_count, nulls);
    EXPECT_EQ(capture_heaps(), before);
}

TEST_F(ExportsTest, MallocTakesEverySizeAndIdAndEverythingGoesBack) {
    const auto sizes = interesting_values();
    std::vector<uint32_t> ids;
    for (uint32_t id = 0; id <= 27; ++id) ids.push_back(id);
    // The last two ids have the top bit set and would turn negative in a signed comparison, so a
    // range check done that way would let them through.
    for (uint32_t id : {99u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) ids.push_back(id);
    // Buffers for these ids must be aligned to 1024 bytes and carry a header with the requested
    // size and id. Ids 2, 3, 16 and 17 may also get buffers, but those are not held to these
    // checks.
    const std::set<uint32_t> general_ids = {0,  1,  4,  5,  6,  7,  8,  9,  10, 13, 14,
                                            15, 19, 20, 21, 22, 23, 24, 25};
    std::vector<uint32_t> buffers;
    for (uint32_t id : ids) {
        for (uint32_t size : sizes) {
            SCOPED_TRACE("id " + std::to_string(id) + " size 0x" + hex(size));
            const uint32_t buffer = orvi_malloc(size, id);
            // A null answer is allowed for any pair, since many of the sizes cannot fit. Nothing
            // is released inside the loops, so later requests meet fuller heaps.
            if (buffer == 0) continue;
            buffers.push_back(buffer);
            EXPECT_LT(id, 26u);
            EXPECT_NE(id, 11u);
            EXPECT_NE(id, 12u);
            EXPECT_NE(id, 18u);
            if (general_ids.count(id) != 0) {
                EXPECT_EQ(buffer % 1024, 0u);
                EXPECT_EQ(header_of(buffer)->size, size);
                EXPECT_EQ(header_of(buffer)->id, id);
            }
        }
    }
    EXPECT_FALSE(buffers.empty());
    take_debug_output();
    for (uint32_t buffer : buffers) orvi_free(buffer);
    for (uint32_t id = 0; id < client_ids; ++id) EXPECT_EQ(state().id_total[id], 0u) << id;
    EXPECT_EQ(state().failures.bad_free_count, 0u);
    for (uint32_t slot = 0; slot < heap_slots; ++slot) {
        // Only general heaps have their chain checked; other slots are passed over.
        if (is_general(state().registry[slot])) expect_chain_sound(state().registry[slot]);
    }
    // And the library still serves.
    EXPECT_EQ(orvi_malloc(100, 0) % 1024, 0u);
}

}  // namespace
