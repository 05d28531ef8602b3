// The task lock's own guarantees that the dying-client tests take for granted, looked at through
// what the lock shows of itself: a client killed while it waits leaves nothing behind, and a
// dead holder's id given to another thread does not hold the lock. Linux only (see
// tests/CMakeLists.txt): the lock is made to name a live process of the test as its holder's
// thread, which only Linux ids allow; tests/win32/task_lock_test.cpp has the Win32 cases.
#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "platform/host.h"
#include "platform/platform.h"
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

    // A client that dies holding the lock halfway through a block split, while the lock word
    // names `thread` (an id the OS gave again) as the holder; its debug output is taken first.
    void kill_holder_named(int thread, const std::string& device) {
        const int dying = orvi_test::start_helper(
            client, {"alloc", std::to_string(dying_size), "4"}, device,
            {{"ORVI_TEST_STOP_AT", "block_split"}, {"ORVI_TEST_STOP_AS", std::to_string(thread)}});
        ASSERT_TRUE(wait_helper_stopped(dying));
        EXPECT_EQ(host::task_lock_holder().thread, static_cast<uint32_t>(thread));
        take_debug_output();
        orvi_test::kill_helper(dying);
        EXPECT_EQ(orvi_test::wait_helper(dying), killed_status);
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
        // To be handed the lock, the waiter stops itself as it looks at the word.
        const int waiter = orvi_test::start_helper(
            client, {"alloc", "700", "0"}, device,
            handed ? std::map<std::string, std::string>{{"ORVI_TEST_LOCK_STOP", "looking"}}
                   : std::map<std::string, std::string>{});
        ASSERT_TRUE(wait_for([&] {
            return host::task_lock_next_holder() == static_cast<uint32_t>(waiter);
        })) << "the waiter never asked for the lock";
        if (handed) {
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
    ASSERT_NO_FATAL_FAILURE(kill_holder_named(foreign, device));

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


// The steps inside the lock at which these tests stop a thread (platform/task_lock.h).
const std::map<std::string, std::string> stop_releasing = {{"ORVI_TEST_LOCK_STOP", "releasing"}};
const std::map<std::string, std::string> stop_taking_over = {{"ORVI_TEST_LOCK_STOP", "taking_over"}};
constexpr const char* lock_client = "task_lock_client";

size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// A release killed after it chose the waiter to hand the lock to, before it stored the word: the
// chosen waiter finds the releaser dead within a few liveness periods, and recovers the lock (the
// releaser died holding it).
TEST_F(LockTakeoverTest, AReleaserKilledMidHandOverLeavesTheLockToItsWaiter) {
    const std::string device = next_round();
    const std::string held = scratch(device, "held");
    const int releaser = orvi_test::start_helper(lock_client, {"hold", "100"}, device,
                                                 stop_releasing, held);
    ASSERT_TRUE(wait_for([&] { return orvi_test::read_file(held) == "held\n"; }));
    const std::string taken = scratch(device, "taken");
    const int waiter = orvi_test::start_helper(lock_client, {"take"}, device, {}, taken);
    ASSERT_TRUE(wait_for([&] { return host::task_lock_next_holder() == static_cast<uint32_t>(waiter); }));
    ASSERT_TRUE(wait_helper_stopped(releaser)) << "the release never chose its waiter";
    take_debug_output();
    orvi_test::kill_helper(releaser);
    EXPECT_EQ(orvi_test::wait_helper(releaser), killed_status);
    // Far more than the few liveness periods it takes; the stalls measured before were seconds.
    EXPECT_TRUE(wait_for([&] { return orvi_test::read_file(taken) == "taken\n"; }, 0.5))
        << "the chosen waiter stalled behind its dead releaser";
    EXPECT_EQ(orvi_test::wait_helper(waiter), 0);
    EXPECT_EQ(count_of(take_debug_output(), recovery_line), 1u);
}

// The holder D dies while the word names an id the OS gave to the live process X. C finds D dead
// and is stopped just before its take-over; X takes the lock over and holds it; C, let go, must
// not take it too: its take-over compared the whole word, id and start time, and X's differs.
TEST_F(LockTakeoverTest, ATakeOverThatFoundTheHolderDeadFailsOnceAnotherTookItOver) {
    const std::string device = next_round();
    const std::string go = scratch(device, "go");
    const std::string done = scratch(device, "done");
    const std::string x_out = scratch(device, "x");
    const int x = orvi_test::start_helper(lock_client, {"hold-when", go, done}, device, {}, x_out);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // start times a tick apart
    ASSERT_NO_FATAL_FAILURE(kill_holder_named(x, device));

    const std::string c_out = scratch(device, "c");
    const int c = orvi_test::start_helper(lock_client, {"take"}, device, stop_taking_over, c_out);
    ASSERT_TRUE(wait_helper_stopped(c)) << "C never found the dead holder";
    std::ofstream(go).put('\n');
    ASSERT_TRUE(wait_for([&] { return orvi_test::read_file(x_out) == "held\n"; }))
        << "X never took the lock over";
    orvi_test::resume_helper(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // some liveness periods
    EXPECT_EQ(orvi_test::read_file(c_out), "") << "C took the lock while X held it";
    EXPECT_EQ(host::task_lock_holder().thread, static_cast<uint32_t>(x));
    std::ofstream(done).put('\n');
    EXPECT_EQ(orvi_test::wait_helper(x), 0);
    EXPECT_EQ(orvi_test::wait_helper(c), 0);
    EXPECT_EQ(orvi_test::read_file(c_out), "taken\n");
    // One dead holder, one recovery: X's, and D's half-done split repaired by X's next operation.
    orvi_free(orvi_malloc(700, 0));  // the next operation repairs
    const std::string log = take_debug_output();
    EXPECT_EQ(count_of(log, recovery_line), 1u) << log;
    EXPECT_THAT(log, HasSubstr("block_count="));
    const heap_check_result check = heap_check_device();
    EXPECT_TRUE(check.sound) << check.message;
}

// The holder dies while the word names the id of the very process that takes the lock next: that
// one must not find the lock already its own (nor take it up as if handed to it), but recover it
// and repair what the dead holder left.
TEST_F(LockTakeoverTest, TheThreadThatGotADeadHoldersIdRecoversTheLockItFindsNamed) {
    const std::string device = next_round();
    const std::string go = scratch(device, "go");
    const std::string out = scratch(device, "out");
    const int x = orvi_test::start_helper(client, {"await", go, "alloc", "700", "0", "check"},
                                          device, {}, out);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NO_FATAL_FAILURE(kill_holder_named(x, device));
    std::ofstream(go).put('\n');
    EXPECT_EQ(orvi_test::wait_helper(x), 0);
    EXPECT_THAT(lines_after(orvi_test::read_file(out), "check"),
                ::testing::ElementsAre(::testing::StartsWith("sound ")));
    const std::string log = take_debug_output();
    EXPECT_EQ(count_of(log, recovery_line), 1u) << log;
    EXPECT_THAT(log, HasSubstr("block_count="));
}

// A waiter stopped after it queued comes first in the queue; the waiter behind it takes the lock
// all the same, within a few liveness periods at most, and the stopped one, let go, gets it after.
TEST_F(LockTakeoverTest, AWaiterStoppedInTheQueueDoesNotStallTheOthers) {
    const std::string device = next_round();
    zik_task_lock();
    const std::string first_out = scratch(device, "first");
    const int first = orvi_test::start_helper(lock_client, {"take"}, device, {}, first_out);
    ASSERT_TRUE(wait_for([&] { return host::task_lock_next_holder() == static_cast<uint32_t>(first); }));
    orvi_test::stop_helper(first);
    ASSERT_TRUE(wait_helper_stopped(first));
    const std::string second_out = scratch(device, "second");
    const int second = orvi_test::start_helper(lock_client, {"take"}, device, {}, second_out);
    ASSERT_TRUE(wait_for([&] { return host::task_lock_holder().waited_for; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    zik_task_free();
    EXPECT_TRUE(wait_for([&] { return orvi_test::read_file(second_out) == "taken\n"; }, 0.5))
        << "the waiter behind a stopped one stalled";
    EXPECT_EQ(orvi_test::wait_helper(second), 0);
    orvi_test::resume_helper(first);
    EXPECT_EQ(orvi_test::wait_helper(first), 0);
    EXPECT_EQ(orvi_test::read_file(first_out), "taken\n");
    EXPECT_EQ(take_debug_output().find(recovery_line), std::string::npos);
}

}  // namespace
