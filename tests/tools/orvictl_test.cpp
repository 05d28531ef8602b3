// orvictl, run as the separate process it is, against a device that the test scripts through the
// library's exports: golden outputs, the checker's verdicts, the picture, the errors, and that
// reading commands leave the device exactly as they found it.
#ifdef ORVICTL_PATH

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "address.h"
#include "heap_manager/heap_registry.h"
#include "inspection/device_view.h"
#include "platform/host.h"
#include "support/device.h"
#include "wce_orvi.h"

extern char** environ;

namespace {

using orvi_test::read_file;

struct tool_run {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs orvictl with `args`; `env` adds to the environment (an empty value removes the variable).
tool_run orvictl(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}) {
    static int counter = 0;
    const std::string base = "/tmp/orvictl_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    const std::string out_path = base + ".out";
    const std::string err_path = base + ".err";

    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [key, value] : env) {
        if (value.empty()) values.erase(key);
        else values[key] = value;
    }
    std::vector<std::string> env_text;
    for (const auto& [key, value] : values) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text = orvi_test::target_command(ORVICTL_PATH);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    tool_run run;
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << ORVICTL_PATH << ": " << std::strerror(error);
        return run;
    }
    run.code = orvi_test::wait_helper(pid);
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return run;
}

std::string describe(const tool_run& run) {
    return "exit " + std::to_string(run.code) + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Compares with tests/tools/golden/NAME; ORVICTL_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(const std::string& name, const std::string& actual) {
    const std::string path = std::string(ORVICTL_GOLDEN_DIR) + "/" + name;
    const char* update = std::getenv("ORVICTL_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
        std::printf("rewrote %s\n", path.c_str());
        return;
    }
    const std::string expected = read_file(path);
    ASSERT_FALSE(expected.empty()) << "missing golden file " << path
                                   << " (ORVICTL_UPDATE_GOLDEN=1 writes it)";
    EXPECT_EQ(expected, actual) << "output differs from " << path
                                << " (ORVICTL_UPDATE_GOLDEN=1 rewrites it after a deliberate change)";
}

std::vector<uint8_t> bytes_of(const void* start, size_t length) {
    const auto* p = static_cast<const uint8_t*>(start);
    return std::vector<uint8_t>(p, p + length);
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

class OrvictlTest : public orvi_test::DeviceTest {
protected:
    // The scripted device of the golden files: buffers in HEAP1, the big and the small heap, the
    // graphics heap and the carve-out region, a hole, a refused request and a bad release (both
    // take a snapshot).
    void script_device() {
        heap1_first_ = orvi_malloc(100, 0);
        heap1_second_ = orvi_malloc(5000, 0);
        const uint32_t third = orvi_malloc(0, 4);
        ASSERT_NE(heap1_first_, 0u);
        ASSERT_NE(heap1_second_, 0u);
        ASSERT_NE(third, 0u);
        ASSERT_NE(orvi_malloc(0x10000, 9), 0u);
        ASSERT_NE(orvi_malloc(2000, 10), 0u);
        ASSERT_NE(orvi_malloc(0x1000, 3), 0u);
        ASSERT_NE(orvi_malloc(0x1000, 2), 0u);
        ASSERT_EQ(orvi_malloc(64, 12), 0u);  // attribute 256: no heap carries it
        orvi_free(heap1_second_);
        heap1_second_ = orvi_malloc(3000, 1);  // the hole again, for another client
        ASSERT_NE(heap1_second_, 0u);
        orvi_free(third);  // two free blocks side by side, which the engine does not merge
        orvi_free(0x400);  // in no heap
    }

    shared_state& s() { return *shared_state_block; }

    uint32_t heap1_first_ = 0;
    uint32_t heap1_second_ = 0;
};

std::string normalised(const std::string& text, const std::string& device) {
    static const std::regex source_line("heap_registry\\.cpp:[0-9]+");
    // Line numbers belong to the library's source, not to the tool's output format.
    return std::regex_replace(replace_all(text, device, "DEVICE"), source_line, "heap_registry.cpp:LINE");
}

TEST_F(OrvictlTest, StatusJsonMatchesGolden) {
    script_device();
    const tool_run run = orvictl({"--system", device(), "status", "--json", "--relative"});
    ASSERT_EQ(run.code, 0) << describe(run);
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(run.out);
    EXPECT_EQ(doc["schema_version"], 1);
    EXPECT_EQ(doc["device"], device());
    doc["device"] = "DEVICE";
    expect_golden("status.json", doc.dump(2) + "\n");
}

TEST_F(OrvictlTest, MapMatchesGoldenAndReportsTheHeadersSourceLine) {
    script_device();
    const tool_run run = orvictl({"--system", device(), "map", "--relative"});
    ASSERT_EQ(run.code, 0) << describe(run);
    expect_golden("map.txt", normalised(run.out, device()));
    const tool_run runs = orvictl({"--system", device(), "map", "--relative", "--runs"});
    ASSERT_EQ(runs.code, 0) << describe(runs);
    expect_golden("map-runs.txt", normalised(runs.out, device()));

    // The line the map gives for the block of the first buffer is the one its header holds.
    const block_header* header = block_at(heap1_first_ - buffer_offset);
    const std::regex line_of_first("\\n  \\+0x0003e0 .*heap_registry\\.cpp:([0-9]+)\\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.out, match, line_of_first)) << run.out;
    EXPECT_EQ(std::stoul(match[1]), header->line);
}

TEST_F(OrvictlTest, StatusOfADeviceNotStartedSaysSo) {
    const tool_run text = orvictl({"--system", device(), "status"});
    ASSERT_EQ(text.code, 0) << describe(text);
    EXPECT_NE(text.out.find("not started"), std::string::npos) << text.out;
    const tool_run json = orvictl({"--system", device(), "status", "--json"});
    ASSERT_EQ(json.code, 0) << describe(json);
    EXPECT_EQ(nlohmann::json::parse(json.out)["started"], false);
}

TEST_F(OrvictlTest, CheckPassesASoundDevice) {
    script_device();
    const tool_run run = orvictl({"--system", device(), "check"});
    EXPECT_EQ(run.code, 0) << describe(run);
    EXPECT_NE(run.out.find("\nsound\n"), std::string::npos) << run.out;
}

// One byte of the block header of a buffer in use, flipped: every byte that the trailer's check
// value covers (the first 76 bits) must be caught, and the verdict must name heap and block.
class OrvictlCorruptHeader : public OrvictlTest, public ::testing::WithParamInterface<int> {};

TEST_P(OrvictlCorruptHeader, CheckNamesHeapAndBlock) {
    script_device();
    const uint32_t block = heap1_second_ - buffer_offset;
    addr_ptr<uint8_t>(block)[GetParam()] ^= 0x01;
    const tool_run run = orvictl({"--system", device(), "check"});
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.out.find("slot 0  HEAP1 general heap"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("VIOLATION: slot 0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("block 0x" + orvi_test::hex(block)), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(HeaderBytes, OrvictlCorruptHeader, ::testing::Range(0, 9));

// A client that wrote past the end of its 100 bytes: check names the trailer while the buffer is
// held, and is sound again once it is released.
TEST_F(OrvictlTest, CheckNamesAnOverrunTrailerUntilItsBufferIsReleased) {
    script_device();
    std::memset(addr_ptr<uint8_t>(heap1_first_ + 100), 0x5C, 6);
    const tool_run run = orvictl({"--system", device(), "check"});
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.out.find("VIOLATION: slot 0 (heap 0x" + orvi_test::hex(s().registry[0].start) +
                           "): block 0x" + orvi_test::hex(heap1_first_ - buffer_offset) +
                           ": live buffer of 0x64 bytes of client 0 with a damaged trailer at 0x" +
                           orvi_test::hex(heap1_first_ + 100)),
              std::string::npos)
        << run.out;
    orvi_free(heap1_first_);
    const tool_run after = orvictl({"--system", device(), "check"});
    EXPECT_EQ(after.code, 0) << describe(after);
}

struct record_fault {
    const char* name;
    void (*apply)(shared_state&);
    const char* expected;
};

void PrintTo(const record_fault& fault, std::ostream* out) { *out << fault.name; }

class OrvictlRecordFault : public OrvictlTest, public ::testing::WithParamInterface<record_fault> {};

TEST_P(OrvictlRecordFault, CheckNamesTheRecord) {
    script_device();
    GetParam().apply(s());
    const tool_run run = orvictl({"--system", device(), "check"});
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.out.find(GetParam().expected), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Records, OrvictlRecordFault,
    ::testing::Values(
        record_fault{"total_above_live_buffers", [](shared_state& s) { s.id_total[9] += 4; },
                     "client 9: id_total"},
        record_fault{"plan_says_4mb_heap_absent", [](shared_state& s) { s.plan[plan_4mb].size = 0; },
                     "the 4 MB heap record has size 0, yet slot"},
        record_fault{"big_heap_behind_4mb_heap",
                     [](shared_state& s) { std::swap(s.registry[3], s.registry[4]); },
                     "the big heap (slot 4) comes after the 4 MB heap (slot 3)"},
        record_fault{"graphics_grown_without_big_loan",
                     [](shared_state& s) { s.plan[plan_graphics].size = 0xD00000; },
                     "graphics heap"},
        record_fault{"region_table_entry_changed", [](shared_state& s) { s.region_table[1].phys += 0x1000; },
                     "region table: entry 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OrvictlTest, MapOfABrokenChainSaysWhereAndFails) {
    script_device();
    const uint32_t block = heap1_second_ - buffer_offset;
    block_at(block)->size = 0;  // the walk cannot go past this header
    const std::string svg = "/tmp/orvictl_test_" + device() + "_broken.svg";
    const tool_run run = orvictl({"--system", device(), "map", "--svg", svg});
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.out.find("chain broken: block 0x" + orvi_test::hex(block) + ": size 0x0 breaks the chain"),
              std::string::npos) << run.out;
    // The heaps behind the broken one are still mapped.
    EXPECT_NE(run.out.find("slot 3  big heap"), std::string::npos) << run.out;
    std::remove(svg.c_str());
}

TEST_F(OrvictlTest, SvgIsWellFormedWithOneRectPerBlock) {
    script_device();
    const std::string path = "/tmp/orvictl_test_" + device() + ".svg";
    const tool_run run = orvictl({"--system", device(), "map", "--svg", path});
    ASSERT_EQ(run.code, 0) << describe(run);
    const std::string svg = read_file(path);
    ASSERT_FALSE(svg.empty());
    if (system("command -v xmllint >/dev/null 2>&1") == 0) {
        EXPECT_EQ(system(("xmllint --noout " + path).c_str()), 0) << svg.substr(0, 2000);
    } else {
        ADD_FAILURE() << "xmllint is missing (scripts/setup.sh installs libxml2-utils)";
    }
    uint32_t blocks = 0;
    uint32_t client0_buffers = 0;
    for (const heap_entry& e : s().registry) {
        if (!is_general(e)) continue;
        blocks += e.heap.block_count;
        for (uint32_t b = e.heap.start_block; b < e.heap.start_block + e.heap.total_bytes; b += block_at(b)->size) {
            const alloc_header* live = live_buffer(&e, b + buffer_offset);
            if (live != nullptr && live->id == 0) ++client0_buffers;
        }
    }
    EXPECT_EQ(count_of(svg, "<rect class=\"block "), blocks);
    EXPECT_EQ(count_of(svg, "<rect class=\"block buffer\" fill=\"#1f77b4\" data-slot=\"0\" data-client=\"0\""),
              client0_buffers);
    EXPECT_EQ(count_of(svg, "<rect class=\"loan\""), 2u);  // graphics heap and carve-out region
    std::remove(path.c_str());
}

TEST_F(OrvictlTest, ReadingCommandsLeaveTheDeviceByteIdentical) {
    script_device();
    inspection::device_view view;
    ASSERT_TRUE(inspection::open_device_view(device(), inspection::view_access::read_only, &view));
    const std::vector<uint8_t> state_before = bytes_of(view.state, sizeof(shared_state));
    const std::vector<uint8_t> heap1_before = bytes_of(addr_ptr(s().heap1_base), s().heap1_size);
    const std::vector<uint8_t> heap2_before = bytes_of(addr_ptr(s().heap2_base), s().heap2_size);
    const std::string svg = "/tmp/orvictl_test_" + device() + "_ro.svg";
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"status", "--json"}, {"map"}, {"map", "--runs", "--svg", svg},
        {"check"},  {"--relative", "status"}, {"--no-lock", "map"},
    };
    for (const auto& command : commands) {
        std::vector<std::string> args{"--system", device()};
        args.insert(args.end(), command.begin(), command.end());
        const tool_run run = orvictl(args);
        EXPECT_EQ(run.code, 0) << command[0] << ": " << describe(run);
        EXPECT_TRUE(bytes_of(view.state, sizeof(shared_state)) == state_before) << command[0];
    }
    EXPECT_TRUE(bytes_of(addr_ptr(s().heap1_base), s().heap1_size) == heap1_before);
    EXPECT_TRUE(bytes_of(addr_ptr(s().heap2_base), s().heap2_size) == heap2_before);
    inspection::close_device_view(&view);
    std::remove(svg.c_str());
}

TEST_F(OrvictlTest, SwitchChangesThatSwitchAndNothingElse) {
    script_device();
    const std::vector<uint8_t> before = bytes_of(&s(), sizeof(shared_state));
    const size_t word = offsetof(shared_state, switches) + offsetof(debug_switches, snap_on_free);

    const tool_run on = orvictl({"--system", device(), "switch", "snap-on-free", "on"});
    ASSERT_EQ(on.code, 0) << describe(on);
    EXPECT_EQ(on.out, "snap-on-free: on (was off)\n");
    const std::vector<uint8_t> after = bytes_of(&s(), sizeof(shared_state));
    for (size_t i = 0; i < before.size(); ++i) {
        if (i >= word && i < word + 4) continue;
        ASSERT_EQ(before[i], after[i]) << "byte " << i << " of the shared state block changed";
    }
    EXPECT_EQ(s().switches.snap_on_free, 1u);

    const tool_run off = orvictl({"--system", device(), "switch", "snap_on_free", "off"});
    ASSERT_EQ(off.code, 0) << describe(off);
    EXPECT_TRUE(bytes_of(&s(), sizeof(shared_state)) == before);
}

TEST_F(OrvictlTest, AllocFreeAndReportGoThroughTheExports) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    const tool_run alloc = orvictl({"--system", device(), "alloc", "4096", "--id", "0"});
    ASSERT_EQ(alloc.code, 0) << describe(alloc);
    const uint32_t address = static_cast<uint32_t>(std::stoul(alloc.out, nullptr, 16));
    // The process has exited; the buffer belongs to client 0 and stays.
    const alloc_header* live = live_buffer(&s().registry[0], address);
    ASSERT_NE(live, nullptr) << alloc.out;
    EXPECT_EQ(live->size, 4096u);
    EXPECT_EQ(s().id_total[0], 4096u);

    const tool_run hex_alloc = orvictl({"--system", device(), "alloc", "0x1000", "--id", "0x9"});
    ASSERT_EQ(hex_alloc.code, 0) << describe(hex_alloc);
    EXPECT_EQ(s().id_total[9], 0x1000u);

    const tool_run refused = orvictl({"--system", device(), "alloc", "64", "--id", "12"});
    EXPECT_EQ(refused.code, 1) << describe(refused);
    EXPECT_EQ(s().failures.alloc_fail_count, 1u);

    const tool_run release = orvictl({"--system", device(), "free", "0x" + orvi_test::hex(address)});
    ASSERT_EQ(release.code, 0) << describe(release);
    EXPECT_NE(release.out.find("client 0, 0x1000 bytes"), std::string::npos) << release.out;
    EXPECT_EQ(s().id_total[0], 0u);

    // Released already: refused before the library sees it, so the failure record stays.
    const tool_run again = orvictl({"--system", device(), "free", "0x" + orvi_test::hex(address)});
    EXPECT_EQ(again.code, 2) << describe(again);
    EXPECT_NE(again.err.find("no live buffer"), std::string::npos) << again.err;
    EXPECT_EQ(s().failures.bad_free_count, 0u);

    const tool_run report = orvictl({"--system", device(), "report"});
    ASSERT_EQ(report.code, 0) << describe(report);
    EXPECT_EQ(count_of(report.out, "[ORVI_ID] "), 26u) << report.out;
    EXPECT_NE(report.out.find("[ORVI_ID] 9  Total 0X1000 Max 0X1000 \n"), std::string::npos) << report.out;
}

struct bad_request {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

TEST_F(OrvictlTest, ErrorsSayWhatIsWrongAndExitNonZero) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    const std::string missing = "nosuch-" + device();
    const std::vector<bad_request> cases = {
        {"unknown device", {"--system", missing, "status"}, "no such device: "},
        {"unknown device for check", {"--system", missing, "check"}, "no such device: "},
        {"unknown device for switch", {"--system", missing, "switch", "snap-on-free", "on"}, "no such device: "},
        {"malformed size", {"--system", device(), "alloc", "12z", "--id", "0"}, "malformed number for SIZE: '12z'"},
        {"bare 0x", {"--system", device(), "alloc", "0x", "--id", "0"}, "malformed number"},
        {"size past 32 bits", {"--system", device(), "alloc", "4294967296", "--id", "0"}, "malformed number"},
        {"malformed id", {"--system", device(), "alloc", "16", "--id", "zero"}, "malformed number for --id"},
        {"malformed address", {"--system", device(), "free", "0x1g"}, "malformed number for ADDRESS"},
        {"address in no heap", {"--system", device(), "free", "0x400"}, "lies in no heap"},
        {"unknown switch", {"--system", device(), "switch", "snap-on-everything", "on"}, "no such switch"},
        {"switch state", {"--system", device(), "switch", "snap-on-free", "maybe"}, "'on' or 'off'"},
        {"unknown option", {"--system", device(), "status", "--bogus"}, "bogus"},
        {"no command", {"--system", device()}, "subcommand"},
    };
    const shared_state before = s();
    for (const bad_request& c : cases) {
        const tool_run run = orvictl(c.args);
        EXPECT_EQ(run.code, 2) << c.name << ": " << describe(run);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << describe(run);
    }
    EXPECT_EQ(std::memcmp(&before, &s(), sizeof before), 0) << "a refused request changed the device";
    EXPECT_FALSE(host::device_exists(missing)) << "looking at a missing device created it";

    // The same through ORVI_SYSTEM, which the platform reads when the tool loads.
    const tool_run by_env = orvictl({"map"}, {{"ORVI_SYSTEM", missing}});
    EXPECT_EQ(by_env.code, 2) << describe(by_env);
    EXPECT_NE(by_env.err.find("no such device: " + missing), std::string::npos) << by_env.err;
    EXPECT_FALSE(host::device_exists(missing)) << "loading the tool created the device ORVI_SYSTEM names";
}

TEST_F(OrvictlTest, ResetPowerCyclesWithAWarning) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    const tool_run run = orvictl({"--system", device(), "reset"});
    ASSERT_EQ(run.code, 0) << describe(run);
    EXPECT_NE(run.err.find("keep their mappings"), std::string::npos) << run.err;
    EXPECT_FALSE(host::device_exists(device()));
    const tool_run again = orvictl({"--system", device(), "reset"});
    EXPECT_EQ(again.code, 2) << describe(again);
}

TEST_F(OrvictlTest, EveryCommandHasHelpWithExamples) {
    for (const char* command : {"status", "map", "check", "switch", "alloc", "free", "report", "reset", "demo"}) {
        const tool_run run = orvictl({command, "--help"});
        EXPECT_EQ(run.code, 0) << command << ": " << describe(run);
        EXPECT_NE(run.out.find("Examples:"), std::string::npos) << command << ": " << run.out;
    }
}

TEST_F(OrvictlTest, DemoRunsClientProcessesAndDrawsTheMap) {
    const std::string demo_device = "demo-" + device();
    const std::string svg = "/tmp/orvictl_test_" + demo_device + ".svg";
    const std::string log = "/tmp/orvictl_test_" + demo_device + ".log";
    const tool_run run = orvictl({"--system", demo_device, "demo", "--svg", svg, "--debug-log", log});
    EXPECT_EQ(run.code, 0) << describe(run);
    for (const char* part : {"Power cycle", "the pattern another process wrote is intact",
                             "[ORVI_ID] 9  Total", "Heap registry", "wrote " , "\n   sound\n"}) {
        EXPECT_NE(run.out.find(part), std::string::npos) << "missing '" << part << "' in\n" << run.out;
    }
    // Each client is a process of its own: the output names several pids.
    std::set<std::string> pids;
    const std::regex pid("\\[pid ([0-9]+)\\]");
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), pid); it != std::sregex_iterator(); ++it) {
        pids.insert((*it)[1]);
    }
    EXPECT_GE(pids.size(), 5u);
    EXPECT_EQ(system(("xmllint --noout " + svg).c_str()), 0);
    host::power_cycle(demo_device);
    std::remove(svg.c_str());
    std::remove(log.c_str());
}

}  // namespace

#endif  // ORVICTL_PATH
