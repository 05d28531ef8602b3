// A client process that dies while it holds the task lock, half-way through a change of the
// heaps that the library repairs (docs/reliability.md lists every point and its outcome):
// stopped at a test point, then killed from outside (SIGKILL on Linux, TerminateProcess on
// Win32). The next client, another process, takes the lock over, the library puts right what the
// dead one left, and the heap checker finds every heap sound. On Win32 the dead holder may have
// been the device's only process, so its named mutex died with it: the recovery must not depend
// on the mutex outliving its holder.
#include <gmock/gmock.h>

#include "platform/test_points.h"
#include "reliability/reliability_support.h"

namespace {

struct dead_holder_case {
    const char* point;
    std::vector<std::string> commands;  // of the client that dies
    uint32_t depth;                     // of the task lock at the point
};

void PrintTo(const dead_holder_case& c, std::ostream* out) { *out << c.point; }

class DeadHolderTest : public orvi_test::DeviceTest,
                       public ::testing::WithParamInterface<dead_holder_case> {};

TEST_P(DeadHolderTest, TheNextProcessRecoversTheLockAndEveryHeapIsSound) {
    if (!test_points_built) GTEST_SKIP() << "built without ORVI_TEST_POINTS";
    const dead_holder_case& c = GetParam();
    ASSERT_EQ(orvi_boot_init(), 1u);
    const std::string report = reliability::scratch_path(device(), "stop");
    const int dying = orvi_test::start_helper(
        reliability::client, c.commands, device(),
        {{"ORVI_TEST_STOP_AT", c.point}, {"ORVI_TEST_STOP_REPORT", report}});
    ASSERT_TRUE(reliability::wait_for([&] { return !orvi_test::read_file(report).empty(); }))
        << "the client never reached " << c.point;
    EXPECT_EQ(orvi_test::read_file(report),
              std::string(c.point) + " 1 " + std::to_string(c.depth) + "\n");
    orvi_test::kill_helper(dying);
    EXPECT_NE(orvi_test::wait_helper(dying), 0);
    take_debug_output();

    const orvi_test::ProcessResult next = orvi_test::run_helper(
        reliability::client, {"boot", "alloc", "5000", "0", "free", "$", "check"}, device());
    EXPECT_EQ(next.exit_code, 0) << next.output;
    EXPECT_THAT(next.output, ::testing::HasSubstr("check sound")) << next.output;
    EXPECT_THAT(take_debug_output(),
                ::testing::HasSubstr("[ORVI_DEBUG] task lock recovered from a dead holder\r\n"));
    const heap_check_result here = heap_check_device();
    EXPECT_TRUE(here.sound) << here.message;
    std::remove(report.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Points, DeadHolderTest,
    ::testing::Values(dead_holder_case{"block_split", {"boot", "alloc", "5000", "0"}, 1},
                      dead_holder_case{"block_release",
                                       {"boot", "alloc", "5000", "0", "free", "$"}, 1},
                      dead_holder_case{"release_total",
                                       {"boot", "alloc", "5000", "0", "free", "$"}, 1},
                      dead_holder_case{"graphics_grow", {"boot", "alloc", "0xA00000", "3"}, 3}),
    [](const ::testing::TestParamInfo<dead_holder_case>& info) { return info.param.point; });

}  // namespace
