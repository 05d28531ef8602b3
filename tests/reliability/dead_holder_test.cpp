// A client process that dies while it holds the task lock, half-way through a change of the
// heaps that the library repairs (docs/reliability.md lists every point and its outcome), at
// every test point: stopped there, then killed from outside (SIGKILL on Linux, TerminateProcess
// on Win32). It is the device's only process, and nobody waits for the lock meanwhile (the
// dying-client tests have a waiter), so the holder's death is found by the next process to come,
// from the lock word alone. The next client, another process, takes the lock
// over, the library puts right what the dead one left, and the heap checker finds every heap
// sound.
#include <gmock/gmock.h>

#include <cstdlib>

#include "platform/host.h"
#include "platform/test_points.h"
#include "reliability/reliability_support.h"

namespace {

// What the client that dies at `point` does, and the depth of the task lock there.
struct dead_holder_case {
    test_point_id point;
    std::vector<std::string> commands;
    uint32_t depth;
};

// Every test point has its case: a point added without one fails the build (-Wswitch).
dead_holder_case case_at(test_point_id point) {
    const std::vector<std::string> allocation{"boot", "alloc", "5000", "0"};
    const std::vector<std::string> release{"boot", "alloc", "5000", "0", "free", "$"};
    switch (point) {
    case test_point_id::block_split:
    case test_point_id::block_taken:
    case test_point_id::alloc_frame:
    case test_point_id::alloc_check:
    case test_point_id::alloc_total:
    case test_point_id::alloc_return:
    case test_point_id::decision_commit:  // the client's first recorded decision
        return {point, allocation, 1};
    case test_point_id::block_release:
    case test_point_id::release_total:
    case test_point_id::release_frame:
        return {point, release, 1};
    case test_point_id::graphics_grow:
        return {point, {"boot", "alloc", "0xA00000", "3"}, 3};
    case test_point_id::graphics_shrink:
        return {point, {"boot", "alloc", "0xA00000", "3", "free", "$"}, 2};
    case test_point_id::carve_shrink:
        return {point, {"boot", "alloc", "0x100000", "2"}, 3};
    case test_point_id::carve_release:
        return {point, {"boot", "alloc", "0x100000", "2", "free", "$"}, 2};
    }
    std::abort();
}

std::vector<dead_holder_case> every_point() {
    std::vector<dead_holder_case> cases;
    for (uint32_t point = 0; point < test_point_count; ++point) {
        cases.push_back(case_at(static_cast<test_point_id>(point)));
    }
    return cases;
}

const char* name_of(test_point_id point) { return test_point_names[static_cast<uint32_t>(point)]; }

void PrintTo(const dead_holder_case& c, std::ostream* out) { *out << name_of(c.point); }

class DeadHolderTest : public orvi_test::DeviceTest,
                       public ::testing::WithParamInterface<dead_holder_case> {};

TEST_P(DeadHolderTest, TheNextProcessRecoversTheLockAndEveryHeapIsSound) {
    if (!test_points_built) GTEST_SKIP() << "built without ORVI_TEST_POINTS";
    const dead_holder_case& c = GetParam();
    const std::string point = name_of(c.point);
    // Started here, so that the points are reached in the client's own calls; then this process
    // looks on from another device.
    ASSERT_EQ(orvi_boot_init(), 1u);
    const std::string aside = orvi_test::unique_device_name("a");
    ASSERT_TRUE(host::attach(aside));
    const std::string report = reliability::scratch_path(device(), "stop");
    const int dying = orvi_test::start_helper(
        reliability::client, c.commands, device(),
        {{"ORVI_TEST_STOP_AT", point}, {"ORVI_TEST_STOP_REPORT", report}});
    const bool stopped = orvi_test::wait_helper_stopped(dying);
    EXPECT_EQ(orvi_test::read_file(report), point + " 1 " + std::to_string(c.depth) + "\n");
    orvi_test::kill_helper(dying);
    EXPECT_EQ(orvi_test::wait_helper(dying), orvi_test::killed_status);
    take_debug_output();
    orvi_test::ProcessResult next;
    if (stopped) {
        next = orvi_test::run_helper(
            reliability::client, {"boot", "alloc", "5000", "0", "free", "$", "check"}, device());
    }
    ASSERT_TRUE(host::attach(device()));
    host::power_cycle(aside);
    std::remove(report.c_str());
    ASSERT_TRUE(stopped) << "the client never reached " << point;

    EXPECT_EQ(next.exit_code, 0) << next.output;
    EXPECT_THAT(next.output, ::testing::HasSubstr("check sound")) << next.output;
    const std::string log = take_debug_output();
    EXPECT_THAT(log, ::testing::HasSubstr(std::string(reliability::recovery_line) + "\r\n"));
    EXPECT_EQ(log.find(reliability::recovery_line), log.rfind(reliability::recovery_line))
        << "recovered more than once:\n" << log;
    const heap_check_result here = heap_check_device();
    EXPECT_TRUE(here.sound) << here.message;
    EXPECT_EQ(reliability::plan_disagreement(), "");
}

INSTANTIATE_TEST_SUITE_P(Points, DeadHolderTest, ::testing::ValuesIn(every_point()),
                         [](const ::testing::TestParamInfo<dead_holder_case>& info) {
                             return std::string(name_of(info.param.point));
                         });

}  // namespace
