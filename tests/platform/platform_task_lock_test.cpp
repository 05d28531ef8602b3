// The task lock across real processes, its nesting, its recovery from a dead holder, and the
// per-thread interrupt flag.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <thread>

#include "platform_test.h"
#include "support/device.h"

namespace {

constexpr const char* recovered_line = "[ORVI_DEBUG] task lock recovered from a dead holder";

class PlatformTaskLock : public orvi_test::DeviceTest {};

TEST_F(PlatformTaskLock, NestsOnOneThread) {
    EXPECT_EQ(host::task_lock_depth(), 0u);
    for (uint32_t level = 1; level <= 3; ++level) {
        zik_task_lock();
        EXPECT_EQ(host::task_lock_depth(), level);
    }
    for (uint32_t level = 3; level >= 1; --level) {
        zik_task_free();
        EXPECT_EQ(host::task_lock_depth(), level - 1);
    }
    // A release without a hold frees nothing and says so.
    zik_task_free();
    EXPECT_EQ(host::task_lock_depth(), 0u);
    EXPECT_EQ(take_debug_lines(), std::vector<std::string>{
                                      "[ORVI_DEBUG] task lock released by a thread that does not "
                                      "hold it"});
}

TEST_F(PlatformTaskLock, ExcludesEveryOtherProcess) {
    constexpr int processes = 4;
    constexpr int rounds = 20000;
    std::vector<int> pids;
    for (int p = 0; p < processes; ++p) {
        pids.push_back(orvi_test::start_helper(platform_test::probe,
                                               {"count", std::to_string(rounds)}, device()));
    }
    platform_test::start_together(processes);
    for (int pid : pids) EXPECT_EQ(orvi_test::wait_helper(pid), 0);
    // Each helper reads, leaves the inner level, yields and writes back under the outer level:
    // any overlap, also one let in by the inner release, would lose increments.
    EXPECT_EQ(*platform_test::counter_word(), static_cast<uint32_t>(processes * rounds));
}

TEST_F(PlatformTaskLock, HolderKilledIsRecoveredByTheNextTaker) {
    const int pid = orvi_test::start_helper(platform_test::probe, {"hold"}, device(), {},
                                            debug_path() + ".hold");
    // The helper says so on its output once it holds the lock.
    while (orvi_test::read_file(debug_path() + ".hold") != "held\n") {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(orvi_test::wait_helper(pid), 128 + SIGKILL);
    std::remove((debug_path() + ".hold").c_str());

    zik_task_lock();  // must not hang
    EXPECT_EQ(host::task_lock_depth(), 1u);
    EXPECT_EQ(take_debug_lines(), std::vector<std::string>{recovered_line});
    zik_task_lock();  // nesting works on the recovered lock
    zik_task_free();
    zik_task_free();
    EXPECT_EQ(host::task_lock_depth(), 0u);

    // The device goes on: other processes take it, and nobody recovers anything again.
    platform_test::start_together(0);
    EXPECT_EQ(orvi_test::run_helper(platform_test::probe, {"count", "50"}, device()).exit_code, 0);
    EXPECT_EQ(*platform_test::counter_word(), 50u);
    zik_task_lock();
    zik_task_free();
    EXPECT_EQ(take_debug_lines(), std::vector<std::string>{});
}

// The moments at which a waiter can die: it never ran anything under the lock, so the next
// taker gets the lock without a recovery, and nothing is left to repair.
enum class waiter_moment { asleep, asked, handed };

struct waiter_death {
    const char* name;
    waiter_moment moment;
};

void PrintTo(const waiter_death& death, std::ostream* out) { *out << death.name; }

class PlatformWaiterKilled : public orvi_test::DeviceTest,
                             public ::testing::WithParamInterface<waiter_death> {};

bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

TEST_P(PlatformWaiterKilled, LeavesNoTraceForTheNextTaker) {
    const waiter_moment moment = GetParam().moment;
    zik_task_lock();
    // To be handed the lock, the waiter stops itself as it looks at the word (SIGSTOP).
    const int pid = orvi_test::start_helper(
        platform_test::probe, {"take"}, device(),
        moment == waiter_moment::handed
            ? std::map<std::string, std::string>{{"ORVI_TEST_LOCK_STOP", "looking"}}
            : std::map<std::string, std::string>{});
    const uint32_t waiter = static_cast<uint32_t>(pid);
    if (moment == waiter_moment::asleep) {
        // Seen waiting: it sleeps a whole liveness period before it asks, so it is killed asleep
        // unless the host is very slow (then this is the next case).
        ASSERT_TRUE(wait_until([] { return host::task_lock_holder().waited_for; }));
    } else {
        ASSERT_TRUE(wait_until([&] { return host::task_lock_next_holder() == waiter; }))
            << "the waiting helper never asked for the lock";
    }
    if (moment == waiter_moment::handed) {
        // Stopped, it cannot take up the lock that the release hands it.
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status));
        zik_task_free();
        const host::task_lock_word word = host::task_lock_holder();
        EXPECT_EQ(word.thread, waiter);
        EXPECT_TRUE(word.handed);
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(orvi_test::wait_helper(pid), 128 + SIGKILL);
    if (moment != waiter_moment::handed) zik_task_free();

    zik_task_lock();  // must not hang
    EXPECT_EQ(host::task_lock_depth(), 1u);
    EXPECT_EQ(zik_task_lock_recovered(), 0u) << "nothing to repair after a waiter";
    EXPECT_EQ(host::task_lock_holder().thread, static_cast<uint32_t>(gettid()));
    EXPECT_FALSE(host::task_lock_holder().handed);
    zik_task_free();
    EXPECT_EQ(take_debug_lines(), std::vector<std::string>{});
    EXPECT_EQ(orvi_test::run_helper(platform_test::probe, {"take"}, device()).exit_code, 0);
    EXPECT_EQ(host::task_lock_holder().thread, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    AtEveryMoment, PlatformWaiterKilled,
    ::testing::Values(waiter_death{"AsleepBeforeAsking", waiter_moment::asleep},
                      waiter_death{"AfterAskingToBeHandedTheLock", waiter_moment::asked},
                      waiter_death{"HandedTheLockNotYetTakenUp", waiter_moment::handed}),
    [](const ::testing::TestParamInfo<waiter_death>& info) { return info.param.name; });

// A process that takes the lock again and again does not keep it from a waiter for long: the lock
// changes hands once a turn.
TEST_F(PlatformTaskLock, BusyHolderHandsTheLockToAWaiter) {
    const int pid = orvi_test::start_helper(platform_test::probe, {"busy", "1500"}, device());
    platform_test::start_together(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto asked = std::chrono::steady_clock::now();
    zik_task_lock();
    const auto waited = std::chrono::steady_clock::now() - asked;
    zik_task_free();
    // Far more than a turn, far less than the helper's run: only a waiter that starves fails.
    EXPECT_LT(waited, std::chrono::seconds(1));
    EXPECT_EQ(orvi_test::wait_helper(pid), 0);
}

TEST_F(PlatformTaskLock, InterruptFlagBelongsToTheThread) {
    EXPECT_EQ(zik_is_in_irq_mode(), 0u);
    host::set_irq_mode(true);
    EXPECT_NE(zik_is_in_irq_mode(), 0u);
    uint32_t other_thread = 99;
    std::thread([&] { other_thread = zik_is_in_irq_mode(); }).join();
    EXPECT_EQ(other_thread, 0u);
    host::set_irq_mode(false);
    EXPECT_EQ(zik_is_in_irq_mode(), 0u);
}

}  // namespace
