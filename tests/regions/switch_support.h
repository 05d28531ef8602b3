// Shared by the tests of the internal memory's remote switch: the remote library is the gated
// variant (each entry point waits for a file) or the one whose switch-off fails, each call it
// receives logged to ORVI_REMOTE_LOG; the holder, a process of its own, switches while the test
// looks on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "heap_manager/heap_check.h"
#include "regions/exclusive_regions.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace switch_test {

using orvi_test::read_file;

inline constexpr uint32_t imem_id = 16;
inline constexpr uint32_t base = 0x80000000;
// Generous, also under an emulator: a client that waited for the switch to end would never be
// done, since the switch ends only when the test says so.
inline constexpr auto bound = std::chrono::seconds(30);

inline std::string variant(const char* name) {
    return std::string(ORVI_TEST_HELPER_DIR) + "/vandrel_variants/" + name;
}

inline region_rec& imem() { return state().plan[plan_imem]; }

inline std::string line(const std::string& text) { return "[ORVI_DEBUG] " + text; }

// Polls `done` until it holds (true) or the bound has passed (false).
template <typename Condition>
bool within_bound(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits for a started helper: its exit status, 128 + signal, or -1 when it was not done within
// the bound (it is killed then).
inline int wait_within_bound(int pid) {
    if (!within_bound([&] { return !orvi_test::helper_running(pid); })) {
        orvi_test::kill_helper(pid);
        orvi_test::wait_helper(pid);
        return -1;
    }
    return orvi_test::wait_helper(pid);
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t end; (end = text.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
        lines.push_back(text.substr(begin, end - begin));
    }
    return lines;
}

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

#if defined(ORVICTL_PATH)
// `orvictl --system DEVICE COMMAND`: its output, and whether it exited with 0.
struct tool_run {
    bool ok = false;
    std::string output;
};

inline tool_run orvictl(const std::string& device, const std::string& command) {
    const orvi_test::ProcessResult run =
        orvi_test::run_program(ORVICTL_PATH, {"--system", device, command});
    return {run.exit_code == 0, run.output};
}
#endif

class InternalMemorySwitchTest : public orvi_test::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        const std::string prefix = "/tmp/orvi_switch_" + device();
        remote_log = prefix + ".remote";
        gate = prefix + ".gate";
        errdev = prefix + ".errdev";
        holder_output = prefix + ".holder";
        holder_debug = prefix + ".holder_debug";
        remove_files();
        setenv("ORVI_REMOTE_LOG", remote_log.c_str(), 1);
        setenv("ORVI_LIBPATH", ORVI_LIBRARY_DIR, 1);
        ASSERT_EQ(orvi_boot_init(), 1u);
        take_debug_lines();
    }

    void TearDown() override {
        racer_pids.push_back(holder_pid);
        for (int pid : racer_pids) {
            if (pid <= 0) continue;
            orvi_test::kill_helper(pid);
            orvi_test::wait_helper(pid);
        }
        // Switched off again, so that the remote library leaves nothing mapped behind.
        if (state().imem.imem_enabled == imem_on) orvi_free(base);
        unsetenv("ORVI_REMOTE_LOG");
        unsetenv("ORVI_LIBPATH");
        remove_files();
        DeviceTest::TearDown();
    }

    void remove_files() {
        for (const std::string* path : {&remote_log, &gate, &errdev, &holder_output, &holder_debug}) {
            std::remove(path->c_str());
        }
    }

    // Starts the holder: a process of its own that runs region_client `commands` with the remote
    // library `library`, its debug output in a file of its own.
    void start_holder(const std::vector<std::string>& commands, const std::string& library,
                      std::map<std::string, std::string> env) {
        env["ORVI_LIBPATH"] = library;
        env["ORVI_REMOTE_LOG"] = remote_log;
        env["ORVI_DEBUG"] = holder_debug;
        holder_pid = orvi_test::start_helper("region_client", commands, device(), env, holder_output);
    }

    // The holder is done: its exit status.
    int wait_for_holder() {
        const int status = wait_within_bound(holder_pid);
        holder_pid = 0;
        return status;
    }

    // The holder dies in the middle of a switch that leaves the region `power_left`. It held no
    // task lock, so no repair runs for it: the next request finds the word switching with the
    // claim free, and takes the region over from Off.
    void kill_holder_and_take_over(uint32_t power_left) {
        orvi_test::kill_helper(holder_pid);
        EXPECT_EQ(wait_within_bound(holder_pid), orvi_test::killed_status);
        holder_pid = 0;
        const std::string calls_before = read_file(remote_log);
        const std::string way = power_left == imem_switching_on ? "on" : "off";

        expect_switching(power_left);
        EXPECT_EQ(state().id_total[imem_id], 0u) << "nothing lent, or already given back";
        EXPECT_TRUE(take_debug_lines().empty()) << "no task lock to recover";
#if defined(ORVICTL_PATH)
        const tool_run tool_check = orvictl(device(), "check");
        EXPECT_TRUE(tool_check.ok) << tool_check.output;
        const tool_run status = orvictl(device(), "status");
        EXPECT_NE(status.output.find("free; switching " + way), std::string::npos) << status.output;
#endif

        EXPECT_EQ(orvi_malloc(0x4000, imem_id), base);
        EXPECT_EQ(take_debug_lines(),
                  (std::vector<std::string>{
                      line("HEAP repair internal memory left switching " + way +
                           " by a dead client, taken over"),
                      line("id=16, size=0x4000, h->func.malloc return adr=0x80000000.")}));
        // A switch-off that the dead client may not have made is made first: the new holder must
        // not find the last one's bytes.
        const std::string owed = power_left == imem_switching_off ? "disable 1\n" : "";
        EXPECT_EQ(read_file(remote_log), calls_before + owed + "enable 1\n");
        EXPECT_EQ(state().imem.imem_enabled, imem_on);
        EXPECT_EQ(imem().owner_id, imem_id);
        EXPECT_EQ(state().id_total[imem_id], 0x4000u);

        orvi_free(base);
        EXPECT_EQ(state().imem.imem_enabled, imem_off);
        EXPECT_EQ(state().id_total[imem_id], 0u);
        const heap_check_result check = heap_check_device();
        EXPECT_TRUE(check.sound) << check.message;
    }

    bool remote_calls_become(const std::string& calls) {
        return within_bound([&] { return read_file(remote_log) == calls; });
    }

    void open_gate() { std::ofstream(gate).put('\n'); }

    // Another process allocates and releases in a general heap (HEAP1, client 0), and is done
    // within the bound. Asked first, before this process takes the task lock itself.
    ::testing::AssertionResult general_heap_clients_go_on() {
        const std::string output = holder_output + ".general";
        const int pid = orvi_test::start_helper("region_client", {"cycle:0:1000:50"}, device(),
                                                {{"ORVI_DEBUG", "off"}}, output);
        const int status = wait_within_bound(pid);
        const std::string served = read_file(output);
        std::remove(output.c_str());
        if (status != 0) return ::testing::AssertionFailure() << "a client of a general heap was held up";
        if (served != "50\n") return ::testing::AssertionFailure() << "served " << served;
        return ::testing::AssertionSuccess();
    }

    // The region as a switch in progress leaves it: nothing lent, nobody recorded as holder.
    void expect_switching(uint32_t power) {
        EXPECT_EQ(state().imem.imem_enabled, power);
        EXPECT_EQ(imem().used_bytes, 0u);
        EXPECT_EQ(imem().owner_id, imem_no_holder);
        const heap_check_result check = heap_check_device();
        EXPECT_TRUE(check.sound) << check.message;
    }

    std::string remote_log;
    std::string gate;
    std::string errdev;
    std::string holder_output;
    std::string holder_debug;
    int holder_pid = 0;
    std::vector<int> racer_pids;  // 0 once waited for
};

}  // namespace switch_test
