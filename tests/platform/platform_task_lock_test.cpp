// The task lock across real processes, its nesting, its recovery from a dead holder, and the
// per-thread interrupt flag.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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

// A waiter that asked to be handed the lock and died before it got it: the release hands the lock
// to the dead thread, and the next taker recovers it like any lock of a dead holder.
TEST_F(PlatformTaskLock, WaiterKilledAfterAskingIsRecoveredByTheNextTaker) {
    zik_task_lock();
    const int pid = orvi_test::start_helper(platform_test::probe, {"take"}, device());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (host::task_lock_next_holder() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(host::task_lock_next_holder(), 0u) << "the waiting helper never asked for the lock";
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(orvi_test::wait_helper(pid), 128 + SIGKILL);
    zik_task_free();

    zik_task_lock();  // must not hang
    EXPECT_EQ(host::task_lock_depth(), 1u);
    zik_task_free();
    EXPECT_EQ(take_debug_lines(), std::vector<std::string>{recovered_line});
    EXPECT_EQ(orvi_test::run_helper(platform_test::probe, {"take"}, device()).exit_code, 0);
}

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
