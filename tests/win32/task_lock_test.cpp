// The task lock between Windows processes: waiters that die leave no trace, a suspended holder
// is never taken over and its waiter sleeps, and a dead holder's thread id given to a live
// thread does not keep the lock taken.
#include <windows.h>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "heap_manager/heap_check.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace {

constexpr const char* helper = "task_lock_client";
constexpr const char* recovered_line = "[ORVI_DEBUG] task lock recovered from a dead holder";

bool wait_until(const std::function<bool()>& done, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A thread of another process, opened to be suspended and resumed.
class OtherThread {
public:
    explicit OtherThread(uint32_t id) : handle_(OpenThread(THREAD_SUSPEND_RESUME, FALSE, id)) {}
    ~OtherThread() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    OtherThread(const OtherThread&) = delete;
    OtherThread& operator=(const OtherThread&) = delete;
    bool suspend() { return handle_ != nullptr && SuspendThread(handle_) != static_cast<DWORD>(-1); }
    bool resume() { return handle_ != nullptr && ResumeThread(handle_) != static_cast<DWORD>(-1); }

private:
    HANDLE handle_;
};

// CPU time (user and kernel) that process `pid` has used so far.
std::chrono::microseconds cpu_time(int pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    FILETIME created{}, exited{}, kernel{}, user{};
    const bool read = process != nullptr && GetProcessTimes(process, &created, &exited, &kernel, &user);
    if (process != nullptr) CloseHandle(process);
    EXPECT_TRUE(read) << "no CPU time of process " << pid;
    const auto units = [](const FILETIME& time) {
        return (uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime) / 10;
    };
    return std::chrono::microseconds(units(kernel) + units(user));
}

class Win32TaskLock : public orvi_test::DeviceTest {
protected:
    // After whatever happened: the lock is free, this thread takes it with nothing to recover,
    // and another process takes it too.
    void expect_lock_free_and_nothing_recovered() {
        zik_task_lock();  // must not hang
        EXPECT_EQ(host::task_lock_depth(), 1u);
        EXPECT_EQ(zik_task_lock_recovered(), 0u) << "nothing to repair after a waiter";
        EXPECT_EQ(host::task_lock_holder().thread, GetCurrentThreadId());
        EXPECT_FALSE(host::task_lock_holder().handed);
        zik_task_free();
        EXPECT_EQ(take_debug_lines(), std::vector<std::string>{});
        EXPECT_EQ(orvi_test::run_helper(helper, {"take"}, device()).exit_code, 0);
        EXPECT_EQ(host::task_lock_holder().thread, 0u);
    }
};

// Depth and interrupt flag share the thread's slot: neither may disturb the other, and another
// thread has its own.
TEST_F(Win32TaskLock, NestingAndTheInterruptFlagBelongToTheThread) {
    host::set_irq_mode(true);
    for (uint32_t level = 1; level <= 3; ++level) {
        zik_task_lock();
        EXPECT_EQ(host::task_lock_depth(), level);
    }
    EXPECT_NE(zik_is_in_irq_mode(), 0u);
    uint32_t other_depth = 99, other_irq = 99;
    std::thread([&] {
        other_depth = host::task_lock_depth();
        other_irq = zik_is_in_irq_mode();
    }).join();
    EXPECT_EQ(other_depth, 0u);
    EXPECT_EQ(other_irq, 0u);
    host::set_irq_mode(false);
    for (uint32_t level = 3; level >= 1; --level) {
        EXPECT_EQ(host::task_lock_holder().thread, GetCurrentThreadId());
        zik_task_free();
        EXPECT_EQ(host::task_lock_depth(), level - 1);
    }
    EXPECT_EQ(zik_is_in_irq_mode(), 0u);
    EXPECT_EQ(host::task_lock_holder().thread, 0u);
    zik_task_free();
    EXPECT_EQ(take_debug_lines(), std::vector<std::string>{
                                      "[ORVI_DEBUG] task lock released by a thread that does not "
                                      "hold it"});
}

TEST_F(Win32TaskLock, AWaiterKilledAsleepLeavesNoTrace) {
    zik_task_lock();
    const int pid = orvi_test::start_helper(helper, {"take"}, device());
    // Seen waiting: it sleeps a whole liveness period before it asks, so it is killed asleep
    // unless the host is very slow.
    ASSERT_TRUE(wait_until([] { return host::task_lock_holder().waited_for; }));
    orvi_test::kill_helper(pid);
    EXPECT_EQ(orvi_test::wait_helper(pid), 128 + 9);
    zik_task_free();
    expect_lock_free_and_nothing_recovered();
}

TEST_F(Win32TaskLock, AWaiterKilledAfterBeingHandedTheLockLeavesNoTrace) {
    zik_task_lock();
    // Suspended by itself as it looks at the word, it cannot take up the lock that the release
    // hands it.
    const int pid = orvi_test::start_helper(helper, {"take"}, device(),
                                            {{"ORVI_TEST_LOCK_STOP", "looking"}});
    ASSERT_TRUE(orvi_test::wait_helper_stopped(pid)) << "the waiting helper never queued";
    const uint32_t waiter = host::task_lock_next_holder();
    zik_task_free();
    const host::task_lock_word word = host::task_lock_holder();
    EXPECT_EQ(word.thread, waiter);
    EXPECT_TRUE(word.handed);
    orvi_test::kill_helper(pid);
    EXPECT_EQ(orvi_test::wait_helper(pid), 128 + 9);
    expect_lock_free_and_nothing_recovered();
}

// A waiter of a higher thread priority raises the holder through a handle of its thread; the
// holder is back at its own priority after its outermost release. Wine keeps and reports the
// values (whether its threads then run at other priorities on the host is the host's affair).
TEST_F(Win32TaskLock, AHigherWaiterRaisesTheHolderUntilItsRelease) {
    ASSERT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    zik_task_lock();
    const int pid = orvi_test::start_helper(helper, {"take-at", std::to_string(THREAD_PRIORITY_HIGHEST)},
                                            device());
    EXPECT_TRUE(wait_until([] { return GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_HIGHEST; }))
        << "the waiter never raised the holder";
    zik_task_lock();
    zik_task_free();
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST) << "an inner release";
    zik_task_free();
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(orvi_test::wait_helper(pid), 0);
}

// Suspended far longer than the liveness check, the holder is alive: its waiter keeps waiting,
// asleep, and takes the lock once the holder, resumed, finishes its call and gives it back.
TEST_F(Win32TaskLock, ASuspendedHolderIsNotTakenOverAndFinishesWhenResumed) {
    const std::string held = debug_path() + ".held";
    const int holder = orvi_test::start_helper(helper, {"hold", "100"}, device(), {}, held);
    ASSERT_TRUE(wait_until([&] { return orvi_test::read_file(held) == "held\n"; }));
    const uint32_t holder_thread = host::task_lock_holder().thread;
    OtherThread thread(holder_thread);
    ASSERT_TRUE(thread.suspend());
    const std::string taken = debug_path() + ".taken";
    const int waiter = orvi_test::start_helper(helper, {"take"}, device(), {}, taken);
    ASSERT_TRUE(wait_until([] { return host::task_lock_holder().waited_for; }));
    const auto cpu_before = cpu_time(waiter);
    const auto suspended_for = std::chrono::milliseconds(600);  // 30 liveness periods
    std::this_thread::sleep_for(suspended_for);
    const auto cpu_used = cpu_time(waiter) - cpu_before;
    EXPECT_EQ(host::task_lock_holder().thread, holder_thread) << "the holder was taken over";
    EXPECT_EQ(orvi_test::read_file(taken), "");
    // Asleep: a core's worth would be the whole period (the benchmark measures the share).
    EXPECT_LT(cpu_used, suspended_for / 4) << "the waiter spun behind the suspended holder";

    ASSERT_TRUE(thread.resume());
    EXPECT_EQ(orvi_test::wait_helper(holder), 0);
    EXPECT_EQ(orvi_test::read_file(held), "held\nreleased\n");
    EXPECT_EQ(orvi_test::wait_helper(waiter), 0);
    EXPECT_EQ(orvi_test::read_file(taken), "taken\n");
    EXPECT_THAT(take_debug_output(), ::testing::Not(::testing::HasSubstr(recovered_line)));
    std::remove(held.c_str());
    std::remove(taken.c_str());
}

// Windows hands a dead thread's id to a new thread at once. Here the holder stops half-way
// through an allocation with the lock made to name a live thread of this process, as if that
// thread had been given the holder's id; then the holder is terminated. This process's next
// call must not wait for that thread: it recovers the lock and repairs the heap.
TEST_F(Win32TaskLock, ADeadHoldersIdGivenToALiveThreadDoesNotHoldTheLock) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    HANDLE stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> live_id{0};
    std::thread live([&] {
        live_id = GetCurrentThreadId();
        WaitForSingleObject(stop_event, INFINITE);
    });
    ASSERT_TRUE(wait_until([&] { return live_id != 0; }));
    const std::string report = debug_path() + ".stop";
    const int dying = orvi_test::start_helper(
        "reliability_client", {"alloc", "5000", "4"}, device(),
        {{"ORVI_TEST_STOP_AT", "block_split"},
         {"ORVI_TEST_STOP_REPORT", report},
         {"ORVI_TEST_STOP_AS", std::to_string(live_id.load())}});
    ASSERT_TRUE(wait_until([&] { return !orvi_test::read_file(report).empty(); }));
    ASSERT_TRUE(wait_until([&] { return host::task_lock_holder().thread == live_id; }));
    take_debug_output();
    orvi_test::kill_helper(dying);
    EXPECT_EQ(orvi_test::wait_helper(dying), 128 + 9);

    const auto asked = std::chrono::steady_clock::now();
    const uint32_t buffer = orvi_malloc(700, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_NE(buffer, 0u);
    SetEvent(stop_event);
    live.join();
    CloseHandle(stop_event);
    const std::string log = take_debug_output();
    EXPECT_THAT(log, ::testing::HasSubstr(recovered_line));
    EXPECT_EQ(log.find(recovered_line), log.rfind(recovered_line)) << "recovered more than once";
    EXPECT_THAT(log, ::testing::HasSubstr("block_count=")) << "the split was not repaired";
    const heap_check_result check = heap_check_device();
    EXPECT_TRUE(check.sound) << check.message;
    std::remove(report.c_str());
}

// A device whose lock record was made by another build (here: the version before this one)
// is refused, and the message says what to do.
TEST_F(Win32TaskLock, ALockOfAnotherBuildIsRefused) {
    const std::string other = orvi_test::unique_device_name("z");
    ASSERT_TRUE(host::attach(other));
    ASSERT_TRUE(host::attach(device()));
    HANDLE file = CreateFileA(host::object_name(other, "zik").c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const uint32_t older_header[] = {0x4B495A57, 2};  // "WZIK", version 2
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, older_header, sizeof older_header, &written, nullptr));
    CloseHandle(file);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(host::attach(other));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("wce_orvi: the task lock of device '" + other +
                                     "' was made by another build; power-cycle it\n"));
    ASSERT_TRUE(host::attach(device()));
    EXPECT_TRUE(host::power_cycle(other));
}

}  // namespace
