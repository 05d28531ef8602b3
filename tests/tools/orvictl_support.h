// What the tests of orvictl share: orvictl run as the separate process it is, against a device
// that an outside client of the library scripts through its exports (libwce_orvi.so on Linux,
// wce_orvi.dll's clients on Win32, orvictl.exe under Wine there), and the golden files that
// every host compares with. One test program per command or group of commands includes it.
#pragma once

#ifdef ORVICTL_PATH

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "address.h"
#include "heap_manager/decision_record.h"
#include "heap_manager/heap_registry.h"
#include "inspection/device_view.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace orvictl_test {

using orvi_test::read_file;

struct tool_run {
    int code = -1;
    std::string out;
    std::string err;
};

// An orvictl process started and not yet waited for; its output goes to files.
struct started_tool {
    int pid = -1;
    std::string out_path;
    std::string err_path;
};

// Starts orvictl with `args`; `env` adds to the environment (an empty value removes the variable).
inline started_tool start_orvictl(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {}) {
    static int counter = 0;
    const std::string base = "/tmp/orvictl_test_" + orvi_test::process_tag() + "_" + std::to_string(counter++);
    started_tool tool{-1, base + ".out", base + ".err"};
    tool.pid = orvi_test::start_program(ORVICTL_PATH, args, env, tool.out_path, tool.err_path);
    return tool;
}

inline void pause_ms(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Waits for a started orvictl and collects its exit code and output.
inline tool_run finish_orvictl(const started_tool& tool) {
    tool_run run;
    if (tool.pid < 0) return run;
    run.code = orvi_test::wait_helper(tool.pid);
    run.out = read_file(tool.out_path);
    run.err = read_file(tool.err_path);
    std::remove(tool.out_path.c_str());
    std::remove(tool.err_path.c_str());
    return run;
}

// Runs orvictl with `args` and waits for it.
inline tool_run orvictl(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}) {
    return finish_orvictl(start_orvictl(args, env));
}

inline std::string describe(const tool_run& run) {
    return "exit " + std::to_string(run.code) + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Compares with tests/tools/golden/NAME; ORVICTL_UPDATE_GOLDEN=1 rewrites the file instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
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

inline std::vector<uint8_t> bytes_of(const void* start, size_t length) {
    const auto* p = static_cast<const uint8_t*>(start);
    return std::vector<uint8_t>(p, p + length);
}

inline size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// xmllint's verdict on the file. A Win32 program under Wine cannot start a Linux program (Wine's
// cmd runs none): there the Linux build's run of the same SVG code is the check.
inline void expect_well_formed_xml(const std::string& path) {
#ifndef _WIN32
    if (system("command -v xmllint >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "xmllint is missing (scripts/setup.sh installs libxml2-utils)";
        return;
    }
    EXPECT_EQ(system(("xmllint --noout '" + path + "'").c_str()), 0) << read_file(path).substr(0, 2000);
#else
    EXPECT_FALSE(read_file(path).empty()) << path;
#endif
}

class OrvictlTest : public orvi_test::DeviceTest {
protected:
    // The scripted device of the golden files (helpers/orvictl_script_dyn.cpp), made by an
    // outside client of the library: libwce_orvi.so on Linux, wce_orvi.dll on Win32.
    void script_device() {
        const orvi_test::ProcessResult script = orvi_test::run_helper("orvictl_script_dyn", {}, device());
        ASSERT_EQ(script.exit_code, 0) << script.output;
        const std::regex addresses("first=0x([0-9a-f]+)\nsecond=0x([0-9a-f]+)\n");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(script.output, match, addresses)) << script.output;
        heap1_first_ = static_cast<uint32_t>(std::stoul(match[1], nullptr, 16));
        heap1_second_ = static_cast<uint32_t>(std::stoul(match[2], nullptr, 16));
    }

    shared_state& s() { return *shared_state_block; }

    uint32_t heap1_first_ = 0;
    uint32_t heap1_second_ = 0;
};

inline std::string normalised(const std::string& text, const std::string& device) {
    static const std::regex source_line("heap_registry\\.cpp:[0-9]+");
    // Line numbers belong to the library's source, not to the tool's output format.
    return std::regex_replace(replace_all(text, device, "DEVICE"), source_line, "heap_registry.cpp:LINE");
}

// A frame of watch as the goldens hold it: the device name and the time the copy held the task
// lock vary from run to run.
inline std::string normalised_frame(const std::string& text, const std::string& device) {
    static const std::regex held("task lock held [0-9]+ us");
    return std::regex_replace(replace_all(text, device, "DEVICE"), held, "task lock held N us");
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

// The first line of `text` that holds `needle`, or "".
inline std::string line_with(const std::string& text, const std::string& needle) {
    for (const std::string& line : lines_of(text)) {
        if (line.find(needle) != std::string::npos) return line;
    }
    return "";
}

inline size_t in_use_columns(const std::string& bar_line) { return count_of(bar_line, "#"); }

// The lines of `orvictl log`, split at their line ends ("\n"; a library line keeps its "\r").
inline std::vector<std::string> log_lines(const std::string& out) {
    std::vector<std::string> lines;
    size_t begin = 0;
    for (size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', begin)) {
        lines.push_back(out.substr(begin, end + 1 - begin));
        begin = end + 1;
    }
    EXPECT_EQ(begin, out.size()) << "output ends in the middle of a line";
    return lines;
}

// The event number of a log line ("#42 ...").
inline uint64_t seq_of(const std::string& line) { return std::stoull(line.substr(1)); }

}  // namespace orvictl_test

#endif  // ORVICTL_PATH
