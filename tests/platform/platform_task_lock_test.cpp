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
