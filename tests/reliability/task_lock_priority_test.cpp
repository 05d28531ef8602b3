// The task lock and the scheduler: a waiter of a higher priority raises the holder, which goes
// back to its own priority when it gives the lock up, and the lock goes to the waiter of the
// highest priority, the earliest among equals. Linux only (see tests/CMakeLists.txt): real-time
// priorities with SCHED_FIFO, in real processes; where the OS refuses them, the tests say so and
// skip. tests/win32/task_lock_test.cpp has what Wine shows of the Win32 host's.
#include <gmock/gmock.h>
#include <sched.h>

#include <cstdlib>
#include <thread>

#include "platform/host.h"
#include "platform/platform.h"
#include "reliability/reliability_support.h"

namespace {

using namespace reliability;
using orvi_test::killed_status;

constexpr const char* lock_client = "task_lock_client";

// Whether this process may run a thread at SCHED_FIFO: asked of a thread of its own.
bool fifo_allowed() {
    bool allowed = false;
    std::thread([&] {
        const sched_param param{1};
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }).join();
    return allowed;
}

class TaskLockPriorityTest : public RoundsTest {
protected:
    void SetUp() override {
        RoundsTest::SetUp();
        if (!fifo_allowed()) GTEST_SKIP() << "real-time scheduling (SCHED_FIFO) is refused here";
    }
};

// One CPU, L (10) holding the lock, M (20) spinning, H (30) asking for the lock: H's call returns
// while M still spins, since H raised L, which ran and gave the lock up. M spins until the helper
// stops it, at most 300 ms; the order is what the test checks, not a time.
TEST_F(TaskLockPriorityTest, AHighWaiterGetsTheLockWhileAMiddleSpinnerStillSpins) {
    const std::string device = next_round();
    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &cpus)) ++cpu;
    const orvi_test::ProcessResult scene =
        orvi_test::run_helper(lock_client, {"inversion", std::to_string(cpu)}, device);
    ASSERT_EQ(scene.exit_code, 0) << scene.output;
    if (scene.output == "refused\n") GTEST_SKIP() << "the helper was refused SCHED_FIFO";
    EXPECT_EQ(scene.output, "H first\n");
}

struct handover_case {
    const char* name;
    int first_priority;   // of the waiter that queues first
    int second_priority;  // of the one that queues after it
    bool second_first;    // whether the second gets the lock first
};

void PrintTo(const handover_case& c, std::ostream* out) { *out << c.name; }

class TaskLockHandOverTest : public TaskLockPriorityTest,
                             public ::testing::WithParamInterface<handover_case> {};

unsigned long long taken_at(const std::string& output) {
    EXPECT_THAT(output, ::testing::StartsWith("taken "));
    return std::strtoull(output.c_str() + 6, nullptr, 10);
}

TEST_P(TaskLockHandOverTest, TheLockGoesToTheHighestWaiterTheEarliestAmongEquals) {
    const handover_case& c = GetParam();
    const std::string device = next_round();
    zik_task_lock();
    const std::string first_out = scratch(device, "first");
    const int first = orvi_test::start_helper(
        lock_client, {"take-at", std::to_string(c.first_priority)}, device, {}, first_out);
    ASSERT_TRUE(wait_for([&] { return host::task_lock_next_holder() == static_cast<uint32_t>(first); }));
    const std::string second_out = scratch(device, "second");
    const int second = orvi_test::start_helper(
        lock_client, {"take-at", std::to_string(c.second_priority)}, device, {}, second_out);
    // Queued once it stands in the queue beside the first and raised this thread to its
    // priority (both outrank it). A waiter of equal priority raises nothing the first has not.
    ASSERT_TRUE(wait_for([&] {
        sched_param param{};
        return host::task_lock_queued_waiters() == 2 && sched_getparam(0, &param) == 0 &&
               param.sched_priority == c.second_priority;
    })) << "the second waiter never queued and raised the holder";
    zik_task_free();
    EXPECT_EQ(orvi_test::wait_helper(first), 0);
    EXPECT_EQ(orvi_test::wait_helper(second), 0);
    const bool second_first = taken_at(orvi_test::read_file(second_out)) <
                              taken_at(orvi_test::read_file(first_out));
    EXPECT_EQ(second_first, c.second_first);
}

INSTANTIATE_TEST_SUITE_P(
    Waiters, TaskLockHandOverTest,
    ::testing::Values(handover_case{"HigherPriorityFirst", 10, 20, true},
                      handover_case{"EqualPrioritiesInArrivalOrder", 15, 15, false}),
    [](const ::testing::TestParamInfo<handover_case>& info) { return info.param.name; });

// The holder, raised by a waiter of priority 20, runs at it until its outermost release, and then
// at its own again: after a plain take, a nested one, and a take-over from a dead holder.
enum class hold_kind { plain, nested, taken_over };

struct restore_case {
    const char* name;
    hold_kind kind;
};

void PrintTo(const restore_case& c, std::ostream* out) { *out << c.name; }

class TaskLockRestoreTest : public TaskLockPriorityTest,
                            public ::testing::WithParamInterface<restore_case> {};

TEST_P(TaskLockRestoreTest, TheHoldersOwnPriorityIsBackAfterItsRelease) {
    const hold_kind kind = GetParam().kind;
    const std::string device = next_round();
    ASSERT_EQ(sched_getscheduler(0), SCHED_OTHER);
    if (kind == hold_kind::taken_over) {
        const int dying = orvi_test::start_helper(client, {"alloc", "5000", "4"}, device,
                                                  {{"ORVI_TEST_STOP_AT", "block_split"}});
        ASSERT_TRUE(orvi_test::wait_helper_stopped(dying));
        orvi_test::kill_helper(dying);
        EXPECT_EQ(orvi_test::wait_helper(dying), killed_status);
        take_debug_output();
    }
    zik_task_lock();
    if (kind == hold_kind::taken_over) {
        EXPECT_THAT(take_debug_output(), ::testing::HasSubstr(recovery_line));
    }
    const std::string out = scratch(device, "waiter");
    const int waiter = orvi_test::start_helper(lock_client, {"take-at", "20"}, device, {}, out);
    ASSERT_TRUE(wait_for([] { return sched_getscheduler(0) == SCHED_FIFO; }))
        << "the waiter never raised the holder";
    sched_param param{};
    ASSERT_EQ(sched_getparam(0, &param), 0);
    EXPECT_EQ(param.sched_priority, 20);
    if (kind == hold_kind::nested) {
        zik_task_lock();
        zik_task_free();
        EXPECT_EQ(sched_getscheduler(0), SCHED_FIFO) << "an inner release gave the raise up";
    }
    zik_task_free();
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    ASSERT_EQ(sched_getparam(0, &param), 0);
    EXPECT_EQ(param.sched_priority, 0);
    EXPECT_EQ(orvi_test::wait_helper(waiter), 0);
    EXPECT_THAT(orvi_test::read_file(out), ::testing::StartsWith("taken "));
}

INSTANTIATE_TEST_SUITE_P(
    Holds, TaskLockRestoreTest,
    ::testing::Values(restore_case{"Plain", hold_kind::plain},
                      restore_case{"Nested", hold_kind::nested},
                      restore_case{"AfterATakeOver", hold_kind::taken_over}),
    [](const ::testing::TestParamInfo<restore_case>& info) { return info.param.name; });

}  // namespace
