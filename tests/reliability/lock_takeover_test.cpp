// The task lock's own guarantees that the dying-client tests take for granted, looked at through
// what the lock shows of itself: a client killed while it waits leaves nothing behind, and a
// dead holder's id given to another thread does not hold the lock. Linux only (see
// tests/CMakeLists.txt): the lock is made to name a live process of the test as its holder's
// thread, which only Linux ids allow; tests/win32/task_lock_test.cpp has the Win32 cases.
#include <gmock/gmock.h>

#include <algorithm>

#include "platform/host.h"
#include "platform/test_points.h"
#include "reliability/reliability_support.h"

namespace {

using namespace reliability;
using orvi_test::helper_running;
using orvi_test::killed_status;
using orvi_test::wait_helper_stopped;
using ::testing::HasSubstr;

constexpr uint32_t dying_size = 5000;

class LockTakeoverTest : public RoundsTest {
protected:
    void SetUp() override {
        RoundsTest::SetUp();
        if (!test_points_built) GTEST_SKIP() << "built without ORVI_TEST_POINTS";
    }
};

// A client killed while it waits for the lock never ran anything under it: after asking to be
// handed the lock, and after a release handed it over but before the client took it up. The
// next caller reports no recovery, repairs nothing, and finds the device as the holder left it.
TEST_F(LockTakeoverTest, AClientKilledWhileItWaitsLeavesNoTrace) {
    for (const bool handed : {false, true}) {
        SCOPED_TRACE(handed ? "handed the lock" : "asked for the lock");
        const std::string device = next_round();
        const std::vector<kept_buffer> kept = keep_others(0);
        take_debug_output();
        const int holder = orvi_test::start_helper(client, {"alloc", "5000", "4"}, device,
                                                   {{"ORVI_TEST_STOP_AT", "alloc_total"}});
        ASSERT_TRUE(wait_helper_stopped(holder));
        const int waiter = orvi_test::start_helper(client, {"alloc", "700", "0"}, device);
        ASSERT_TRUE(wait_for([&] {
            return host::task_lock_next_holder() == static_cast<uint32_t>(waiter);
        })) << "the waiter never asked for the lock";
        if (handed) {
            orvi_test::stop_helper(waiter);
            ASSERT_TRUE(wait_helper_stopped(waiter));
            orvi_test::resume_helper(holder);
            EXPECT_EQ(orvi_test::wait_helper(holder), 0);
            EXPECT_TRUE(host::task_lock_holder().handed);
            EXPECT_EQ(host::task_lock_holder().thread, static_cast<uint32_t>(waiter));
            orvi_test::kill_helper(waiter);
            EXPECT_EQ(orvi_test::wait_helper(waiter), killed_status);
        } else {
            orvi_test::kill_helper(waiter);
            EXPECT_EQ(orvi_test::wait_helper(waiter), killed_status);
            orvi_test::resume_helper(holder);
            EXPECT_EQ(orvi_test::wait_helper(holder), 0);
        }
        const std::string before = take_debug_output();
        EXPECT_EQ(state().id_total[4], dying_size);
        EXPECT_EQ(state().id_total[0], 0u);

        const uint32_t next = orvi_malloc(700, 0);
        EXPECT_NE(next, 0u);
        const std::string log = before + take_debug_output();
        EXPECT_THAT(log, ::testing::Not(HasSubstr(recovery_line)));
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2)
            << "only the two allocations:\n" << log;
        const heap_check_result check = heap_check_device();
        EXPECT_TRUE(check.sound) << check.message;
        EXPECT_EQ(state().id_total[4], dying_size);
        EXPECT_EQ(state().id_total[0], 700u);
        EXPECT_EQ(state().failures.bad_free_count, 0u);
        for (const kept_buffer& buffer : kept) EXPECT_LT(damaged_at(buffer), 0);
    }
}

// The kernel gives a dead holder's thread id to another thread sooner or later. The holder here
// stops at a point, and the lock is made to name a live thread of another process as if the
// kernel had given it the holder's id; then the holder is killed. The next client must not
// wait for that process: it recovers the lock and repairs what the holder left half done.
TEST_F(LockTakeoverTest, ADeadHoldersIdGivenToAnotherProcessDoesNotHoldTheLock) {
    const std::string device = next_round();
    // A process of one thread, whose id is its process id, that waits for a file never made.
    const int foreign =
        orvi_test::start_helper(client, {"await", scratch(device, "never")}, device);
    ASSERT_GT(foreign, 0);
    // Start times are counted in clock ticks (10 ms): a thread that gets a reused id starts far
    // later than the id's last holder, since the kernel hands out every other id first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int dying = orvi_test::start_helper(
        client, {"alloc", "5000", "4"}, device,
        {{"ORVI_TEST_STOP_AT", "block_split"}, {"ORVI_TEST_STOP_AS", std::to_string(foreign)}});
    ASSERT_TRUE(wait_helper_stopped(dying));
    EXPECT_EQ(host::task_lock_holder().thread, static_cast<uint32_t>(foreign));
    take_debug_output();
    orvi_test::kill_helper(dying);
    EXPECT_EQ(orvi_test::wait_helper(dying), killed_status);

    const std::string out = scratch(device, "next");
    const int next =
        orvi_test::start_helper(client, {"alloc", "700", "0", "check"}, device, {}, out);
    const bool finished =
        wait_for([&] { return !lines_after(orvi_test::read_file(out), "check").empty(); }, 5);
    EXPECT_TRUE(helper_running(foreign)) << "the process that has the id lived on";
    orvi_test::kill_helper(foreign);
    orvi_test::wait_helper(foreign);
    ASSERT_TRUE(finished) << "the next client waited for the process that has the dead holder's id";
    EXPECT_EQ(orvi_test::wait_helper(next), 0);
    const std::string output = orvi_test::read_file(out);
    EXPECT_THAT(lines_after(output, "check"),
                ::testing::ElementsAre(::testing::StartsWith("sound ")));
    const std::string log = take_debug_output();
    EXPECT_THAT(log, HasSubstr(recovery_line));
    EXPECT_EQ(log.find(recovery_line), log.rfind(recovery_line)) << "recovered more than once";
    EXPECT_THAT(log, HasSubstr("block_count="));
    EXPECT_EQ(state().id_total[0], 700u);
}

}  // namespace
