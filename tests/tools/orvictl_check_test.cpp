// orvictl check: a sound device, and each kind of damage named where it lies.
#include "tools/orvictl_support.h"

#ifdef ORVICTL_PATH

namespace {

using namespace orvictl_test;
using orvi_test::read_file;

TEST_F(OrvictlTest, CheckPassesASoundDevice) {
    script_device();
    const tool_run run = orvictl({"--system", device(), "check"});
    EXPECT_EQ(run.code, 0) << describe(run);
    EXPECT_NE(run.out.find("\nsound\n"), std::string::npos) << run.out;
}

// One byte of the block header of a buffer in use, flipped: every byte that the trailer's check
// value covers (the first 76 bits) must be caught, and the verdict must name heap and block.
class OrvictlCorruptHeader : public OrvictlTest, public ::testing::WithParamInterface<int> {};

TEST_P(OrvictlCorruptHeader, CheckNamesHeapAndBlock) {
    script_device();
    const uint32_t block = heap1_second_ - buffer_offset;
    addr_ptr<uint8_t>(block)[GetParam()] ^= 0x01;
    const tool_run run = orvictl({"--system", device(), "check"});
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.out.find("slot 0  HEAP1 general heap"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("VIOLATION: slot 0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("block 0x" + orvi_test::hex(block)), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(HeaderBytes, OrvictlCorruptHeader, ::testing::Range(0, 9));

// A client that wrote past the end of its 100 bytes: check names the trailer while the buffer is
// held, and is sound again once it is released.
TEST_F(OrvictlTest, CheckNamesAnOverrunTrailerUntilItsBufferIsReleased) {
    script_device();
    std::memset(addr_ptr<uint8_t>(heap1_first_ + 100), 0x5C, 6);
    const tool_run run = orvictl({"--system", device(), "check"});
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.out.find("VIOLATION: slot 0 (heap 0x" + orvi_test::hex(s().registry[0].start) +
                           "): block 0x" + orvi_test::hex(heap1_first_ - buffer_offset) +
                           ": live buffer of 0x64 bytes of client 0 with a damaged trailer at 0x" +
                           orvi_test::hex(heap1_first_ + 100)),
              std::string::npos)
        << run.out;
    orvi_free(heap1_first_);
    const tool_run after = orvictl({"--system", device(), "check"});
    EXPECT_EQ(after.code, 0) << describe(after);
}

// A client that wrote over the marker in front of its bytes: check names the marker while the
// buffer is held, and is sound again once it is released.
TEST_F(OrvictlTest, CheckNamesADamagedMarkerUntilItsBufferIsReleased) {
    script_device();
    std::memset(addr_ptr<uint8_t>(heap1_first_ - 14), 0x5C, 14);
    const tool_run run = orvictl({"--system", device(), "check"});
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.out.find("VIOLATION: slot 0 (heap 0x" + orvi_test::hex(s().registry[0].start) +
                           "): block 0x" + orvi_test::hex(heap1_first_ - buffer_offset) +
                           ": live buffer of 0x64 bytes of client 0 with a damaged marker 0x5c5c"),
              std::string::npos)
        << run.out;
    const uint32_t refused = s().failures.bad_free_count;
    orvi_free(heap1_first_);
    EXPECT_EQ(s().failures.bad_free_count, refused);
    const tool_run after = orvictl({"--system", device(), "check"});
    EXPECT_EQ(after.code, 0) << describe(after);
}

// A buffer that looks live, but whose size was written over: the library refuses it, and free
// says so instead of claiming a release.

struct record_fault {
    const char* name;
    void (*apply)(shared_state&);
    const char* expected;
};

void PrintTo(const record_fault& fault, std::ostream* out) { *out << fault.name; }

class OrvictlRecordFault : public OrvictlTest, public ::testing::WithParamInterface<record_fault> {};

TEST_P(OrvictlRecordFault, CheckNamesTheRecord) {
    script_device();
    GetParam().apply(s());
    const tool_run run = orvictl({"--system", device(), "check"});
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.out.find(GetParam().expected), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Records, OrvictlRecordFault,
    ::testing::Values(
        record_fault{"total_above_live_buffers", [](shared_state& s) { s.id_total[9] += 4; },
                     "client 9: id_total"},
        record_fault{"plan_says_4mb_heap_absent", [](shared_state& s) { s.plan[plan_4mb].size = 0; },
                     "the 4 MB heap record has size 0, yet slot"},
        record_fault{"big_heap_behind_4mb_heap",
                     [](shared_state& s) { std::swap(s.registry[3], s.registry[4]); },
                     "the big heap (slot 4) comes after the 4 MB heap (slot 3)"},
        record_fault{"graphics_grown_without_big_loan",
                     [](shared_state& s) { s.plan[plan_graphics].size = 0xD00000; },
                     "graphics heap"},
        record_fault{"region_table_entry_changed", [](shared_state& s) { s.region_table[1].phys += 0x1000; },
                     "region table: entry 1"}),
    [](const auto& info) { return std::string(info.param.name); });


}  // namespace

#endif  // ORVICTL_PATH
