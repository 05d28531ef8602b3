// The internal memory's remote switch, and the fatal report of a switch-off that failed, run
// without the task lock: a switch-on that takes long, or an error device that does not take its
// input (a FIFO nobody reads yet), holds up no other client, and the region is still lent to one
// holder at a time. A client that dies in the middle of a switch leaves the region to the next
// request. The remote library is the gated variant (each entry point waits for a file) or the one
// whose switch-off fails; each call it receives is logged to ORVI_REMOTE_LOG.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

using orvi_test::read_file;

constexpr uint32_t imem_id = 16;
constexpr uint32_t base = 0x80000000;
// Generous, also under an emulator: a client that waited for the switch to end would never be
// done, since the switch ends only when the test says so.
constexpr auto bound = std::chrono::seconds(30);

std::string variant(const char* name) {
    return std::string(ORVI_TEST_HELPER_DIR) + "/vandrel_variants/" + name;
}

region_rec& imem() { return state().plan[plan_imem]; }

std::string line(const std::string& text) { return "[ORVI_DEBUG] " + text; }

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
int wait_within_bound(int pid) {
    int status = 0;
    if (!within_bound([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t end; (end = text.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
        lines.push_back(text.substr(begin, end - begin));
    }
    return lines;
}

size_t count_of(const std::string& text, const std::string& what) {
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

tool_run orvictl(const std::string& device, const std::string& command) {
    tool_run run;
    std::string line;
    // Through the emulator in a cross build: the shell cannot run a target program itself.
    for (const std::string& word : orvi_test::target_command(ORVICTL_PATH)) line += word + " ";
    line += "--system " + device + " " + command + " 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) != 0;) run.output.append(chunk, got);
    run.ok = pclose(pipe) == 0;
    return run;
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
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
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

    void kill_holder() {
        kill(holder_pid, SIGKILL);
        EXPECT_EQ(wait_within_bound(holder_pid), 128 + SIGKILL);
        holder_pid = 0;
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

TEST_F(InternalMemorySwitchTest, ASlowSwitchOnHoldsUpNobodyAndKeepsTheRegionForItsCaller) {
    start_holder({"take:16:2000"}, variant("gated"), {{"ORVI_REMOTE_ENABLE_GATE", gate}});
    ASSERT_TRUE(remote_calls_become("enable 1\n")) << "the holder never reached the switch-on";

    ASSERT_TRUE(general_heap_clients_go_on());
    expect_switching(imem_switching_on);
    // The region is the holder's: a request from here is refused without a remote call, and a
    // release of the base, which nobody holds yet, is refused too.
    EXPECT_EQ(orvi_malloc(0x1000, imem_id), 0u);
    orvi_free(base);
    EXPECT_EQ(take_debug_lines(),
              (std::vector<std::string>{
                  line("id=16, size=0x1000, heap_index=5, allocation fail, try next heap."),
                  line("id=16, did not find a heap that matched this id.")}));
    EXPECT_EQ(state().failures.bad_free_count, 0u);
    expect_switching(imem_switching_on);

    open_gate();
    ASSERT_EQ(wait_for_holder(), 0);
    EXPECT_EQ(read_file(holder_output), "80000000\n");
    EXPECT_EQ(lines_of(read_file(holder_debug)),
              (std::vector<std::string>{line("id=16, size=0x2000, h->func.malloc return adr=0x80000000.")}));
    EXPECT_EQ(read_file(remote_log), "enable 1\n");
    EXPECT_EQ(state().imem.imem_enabled, imem_on);
    EXPECT_EQ(imem().owner_id, imem_id);
    EXPECT_EQ(imem().used_bytes, 0x2000u);
    EXPECT_EQ(state().id_total[imem_id], 0x2000u);
    EXPECT_EQ(state().failures.alloc_fail_count, 1u) << "the request refused here";

    orvi_free(base);
    EXPECT_EQ(read_file(remote_log), "enable 1\ndisable 1\n");
    EXPECT_EQ(state().imem.imem_enabled, imem_off);
    EXPECT_EQ(state().id_total[imem_id], 0u);
}

TEST_F(InternalMemorySwitchTest, AnErrorDeviceThatTakesNoInputHoldsUpNobody) {
    ASSERT_EQ(mkfifo(errdev.c_str(), 0600), 0);
    start_holder({"take:16:3000", "free:80000000", "take:16:10"}, variant("disable_fails"),
                 {{"ORVI_ERRDEV", errdev}});
    ASSERT_TRUE(remote_calls_become("enable 1\ndisable 1\n")) << "the holder never switched off";

    // The switch-off failed and its report waits for a reader of the error device. The buffer
    // is given back already; the region is not free before the switch-off is over.
    ASSERT_TRUE(general_heap_clients_go_on());
    expect_switching(imem_switching_off);
    EXPECT_EQ(state().id_total[imem_id], 0u);
    EXPECT_EQ(state().id_max[imem_id], 0x3000u);
    EXPECT_EQ(orvi_malloc(0x1000, imem_id), 0u);
    EXPECT_EQ(read_file(remote_log), "enable 1\ndisable 1\n");
    expect_switching(imem_switching_off);

    // Somebody reads the device: the report goes through, and the holder goes on.
    const int reader = open(errdev.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string report;
    bool ended = false;
    EXPECT_TRUE(within_bound([&] {
        char bytes[256];
        const ssize_t got = read(reader, bytes, sizeof bytes);
        if (got > 0) report.append(bytes, static_cast<size_t>(got));
        ended = got == 0 && !report.empty();
        return ended;
    }));
    close(reader);
    EXPECT_EQ(report.rfind("ERR_FATAL: internal_memory.cpp line ", 0), 0u) << report;
    EXPECT_EQ(count_of(report, "\r\n"), 1u) << report;
    ASSERT_EQ(wait_for_holder(), 0);
    EXPECT_EQ(read_file(holder_output), "80000000\nok\n80000000\n") << "released, so lent again";
    EXPECT_EQ(state().imem.imem_enabled, imem_on);
    EXPECT_EQ(imem().used_bytes, 0x10u);
    EXPECT_EQ(state().id_total[imem_id], 0x10u);
}

// Twelve threads of four processes ask for the region while the holder switches it on, and
// then race for it once it is released: each loan is one switch-on and one switch-off, and no
// two holders ever share the region.
TEST_F(InternalMemorySwitchTest, ManyProcessesRacingASlowSwitchOnAreRefusedThenLentOneAtATime) {
    const std::map<std::string, std::string> env{{"ORVI_LIBPATH", variant("gated")},
                                                 {"ORVI_REMOTE_LOG", remote_log},
                                                 {"ORVI_REMOTE_ENABLE_GATE", gate},
                                                 {"ORVI_DEBUG", "off"}};
    start_holder({"take:16:1000", "free:80000000"}, variant("gated"), {{"ORVI_REMOTE_ENABLE_GATE", gate}});
    ASSERT_TRUE(remote_calls_become("enable 1\n")) << "the holder never reached the switch-on";

    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string race = "race:imem:3:20:" + std::to_string(now + 100);
    std::vector<std::string> outputs;
    for (int i = 0; i < 4; ++i) {
        outputs.push_back(holder_output + ".racer" + std::to_string(i));
        racer_pids.push_back(
            orvi_test::start_helper("region_client", {race}, device(), env, outputs.back()));
    }
    // Hundreds of requests arrive while the switch-on lasts; every one is refused.
    ASSERT_TRUE(within_bound([&] { return state().failures.alloc_fail_count >= 300; }));
    EXPECT_EQ(read_file(remote_log), "enable 1\n") << "a second switch-on while the first lasted";
    expect_switching(imem_switching_on);

    open_gate();
    EXPECT_EQ(wait_for_holder(), 0);
    EXPECT_EQ(read_file(holder_output), "80000000\nok\n");
    uint32_t grants = 0;
    for (size_t i = 0; i < racer_pids.size(); ++i) {
        EXPECT_EQ(wait_within_bound(racer_pids[i]), 0) << "racer " << i;
        racer_pids[i] = 0;
        uint32_t granted = 0;
        uint32_t violations = 0;
        uint32_t observations = 0;
        const std::string text = read_file(outputs[i]);
        EXPECT_EQ(std::sscanf(text.c_str(), "grants=%u violations=%u observations=%u", &granted,
                              &violations, &observations),
                  3)
            << text;
        EXPECT_EQ(violations, 0u) << "racer " << i;
        grants += granted;
        std::remove(outputs[i].c_str());
    }
    EXPECT_GT(grants, 0u);
    const std::string calls = read_file(remote_log);
    EXPECT_EQ(count_of(calls, "enable 1\n"), grants + 1) << "one switch-on per loan";
    EXPECT_EQ(count_of(calls, "disable 1\n"), grants + 1) << "one switch-off per loan";
    EXPECT_EQ(state().imem.imem_enabled, imem_off);
    EXPECT_EQ(state().id_total[imem_id], 0u);
    const heap_check_result check = heap_check_device();
    EXPECT_TRUE(check.sound) << check.message;
}

enum class dies_in { switch_on, switch_off, fatal_report };

struct dead_case {
    const char* name;
    dies_in where;
    uint32_t power_left;
};

void PrintTo(const dead_case& c, std::ostream* out) { *out << c.name; }

class DeadSwitcher : public InternalMemorySwitchTest,
                     public ::testing::WithParamInterface<dead_case> {};

// The dead client held no task lock, so no repair runs for it: the next request finds the word
// switching with the claim free, and takes the region over from Off.
TEST_P(DeadSwitcher, LeavesTheRegionToTheNextRequest) {
    const dead_case& c = GetParam();
    switch (c.where) {
    case dies_in::switch_on:
        start_holder({"take:16:2000"}, variant("gated"), {{"ORVI_REMOTE_ENABLE_GATE", gate}});
        ASSERT_TRUE(remote_calls_become("enable 1\n"));
        break;
    case dies_in::switch_off:
        start_holder({"take:16:2000", "free:80000000"}, variant("gated"),
                     {{"ORVI_REMOTE_DISABLE_GATE", gate}});
        ASSERT_TRUE(remote_calls_become("enable 1\ndisable 1\n"));
        break;
    case dies_in::fatal_report:
        ASSERT_EQ(mkfifo(errdev.c_str(), 0600), 0);
        start_holder({"take:16:2000", "free:80000000"}, variant("disable_fails"),
                     {{"ORVI_ERRDEV", errdev}});
        ASSERT_TRUE(remote_calls_become("enable 1\ndisable 1\n"));
        break;
    }
    kill_holder();
    const std::string calls_before = read_file(remote_log);
    const std::string way = c.power_left == imem_switching_on ? "on" : "off";

    expect_switching(c.power_left);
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
    EXPECT_EQ(read_file(remote_log),
              calls_before + (c.power_left == imem_switching_off ? "disable 1\nenable 1\n" : "enable 1\n"));
    EXPECT_EQ(state().imem.imem_enabled, imem_on);
    EXPECT_EQ(imem().owner_id, imem_id);
    EXPECT_EQ(state().id_total[imem_id], 0x4000u);

    orvi_free(base);
    EXPECT_EQ(state().imem.imem_enabled, imem_off);
    EXPECT_EQ(state().id_total[imem_id], 0u);
    const heap_check_result check = heap_check_device();
    EXPECT_TRUE(check.sound) << check.message;
}

INSTANTIATE_TEST_SUITE_P(
    Moments, DeadSwitcher,
    ::testing::Values(dead_case{"in_the_switch_on", dies_in::switch_on, imem_switching_on},
                      dead_case{"in_the_switch_off", dies_in::switch_off, imem_switching_off},
                      dead_case{"in_the_fatal_report", dies_in::fatal_report, imem_switching_off}),
    [](const ::testing::TestParamInfo<dead_case>& info) { return info.param.name; });

}  // namespace
