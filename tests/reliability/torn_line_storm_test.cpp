// A storm of writers killed in the middle of their lines: processes print debug lines and error
// device reports (the latter mostly across a page boundary) to one file, and are killed at
// moments nobody chose, again and again. The OS may stop a killed writer's write at a page
// boundary of the file; the next writer cuts such a torn line off before its own. Afterwards,
// once one more writer has printed, every line of the file is whole: one that a writer printed,
// byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/device.h"

namespace {

using orvi_test::read_file;

constexpr const char* helper = "line_writer";
// Two writers print a pair of lines every millisecond throughout; the victim prints 30 pairs
// (some 130 KB) as fast as it can, is killed a moment after it said it is ready, and is started
// again. Wine starts a process in a good part of a second: fewer kills there.
constexpr int background_writers = 2;
#if defined(_WIN32)
constexpr int kills = 25;
#else
constexpr int kills = 250;
#endif

uint64_t size_of(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

// What is wrong with `line` (without its '\n'), "" when it is one that line_writer prints: the
// debug line "[ORVI_DEBUG] storm TAG k LEN PAYLOAD\r" or the report "storm TAG k LEN PAYLOAD".
std::string whole_line_fault(const std::string& line) {
    const std::string debug_prefix = "[ORVI_DEBUG] ";
    const bool debug = line.rfind(debug_prefix, 0) == 0;
    std::string rest = debug ? line.substr(debug_prefix.size()) : line;
    if (debug) {
        if (rest.empty() || rest.back() != '\r') return "a debug line without its \\r";
        rest.pop_back();
    }
    char tag[32] = "";
    unsigned k = 0;
    unsigned length = 0;
    int consumed = 0;
    if (std::sscanf(rest.c_str(), "storm %31s %u %u %n", tag, &k, &length, &consumed) != 3) {
        return "not a line of the storm";
    }
    const std::string payload = rest.substr(static_cast<size_t>(consumed));
    const char letter = static_cast<char>('a' + k % 26);
    if (payload != std::string(length, letter)) {
        return "payload of " + std::to_string(payload.size()) + " bytes, not " +
               std::to_string(length) + " times " + letter;
    }
    return "";
}

class TornLineStorm : public orvi_test::DeviceTest {};

TEST_F(TornLineStorm, EveryLineOfTheFileIsWholeAfterWritersWereKilledMidLine) {
    const std::string path = debug_path() + ".storm";
    const std::string ready = debug_path() + ".ready";
    struct removed_at_end {
        std::vector<std::string> paths;
        ~removed_at_end() {
            for (const std::string& path : paths) std::remove(path.c_str());
        }
    } const cleanup{{path, ready}};
    std::remove(path.c_str());
    const std::map<std::string, std::string> sinks{{"ORVI_DEBUG", path}, {"ORVI_ERRDEV", path}};
    std::vector<int> background;
    for (int i = 0; i < background_writers; ++i) {
        background.push_back(
            orvi_test::start_helper(helper, {"b" + std::to_string(i), "1000000", "1000"}, device(), sinks));
    }

    std::mt19937 random(20270103);
    for (int kill = 0; kill < kills; ++kill) {
        std::remove(ready.c_str());
        const int victim = orvi_test::start_helper(
            helper, {"v" + std::to_string(kill), "30", "0", "linger"}, device(), sinks, ready);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (size_of(ready) == 0 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
        orvi_test::kill_helper(victim);
        ASSERT_EQ(orvi_test::wait_helper(victim), orvi_test::killed_status)
            << "writer " << kill << " ended before it was killed";
    }
    for (const int pid : background) {
        ASSERT_TRUE(orvi_test::helper_running(pid));
        orvi_test::kill_helper(pid);
        orvi_test::wait_helper(pid);
    }
    // The next writer's lines: the first of them comes after whatever the last kill tore.
    ASSERT_EQ(orvi_test::run_helper(helper, {"last", "2", "0"}, device(), sinks).exit_code, 0);

    const std::string text = read_file(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    size_t lines = 0;
    for (size_t from = 0; from < text.size();) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(from, end - from);
        ASSERT_EQ(whole_line_fault(line), "")
            << "line " << lines + 1 << " at byte " << from << ": " << line.substr(0, 120)
            << (line.size() > 120 ? "..." : "");
        ++lines;
        from = end + 1;
    }
    std::printf("%d kills, %zu whole lines, %zu bytes\n", kills, lines, text.size());
    EXPECT_GT(lines, static_cast<size_t>(kills));
}

// The cut itself, in this process: a tail without its newline that ends on a page boundary of
// the file, as a writer killed in its write leaves it, behind whole lines or alone in the file,
// is gone once the next line is printed, through the debug print and through the error device.
// A tail that ends elsewhere is a line printed without a newline, and stays.
TEST_F(TornLineStorm, TheNextLineCutsATornTailOff) {
    const std::string report_path = debug_path() + ".errdev";
    struct removed_at_end {
        const std::string& path;
        ~removed_at_end() {
            std::remove(path.c_str());
            unsetenv("ORVI_ERRDEV");
        }
    } const cleanup{report_path};
    setenv("ORVI_ERRDEV", report_path.c_str(), 1);
    const auto report = [](const std::u16string& text) {
        const os_handle device = os_open_device(u"ERR1:", 0, 0, nullptr, 0, 0, 0);
        ASSERT_NE(device, os_invalid_handle);
        EXPECT_EQ(os_device_io_control(device, 0x220C00, text.c_str(),
                                       static_cast<uint32_t>((text.size() + 1) * 2), nullptr, 0,
                                       nullptr, nullptr),
                  1u);
        os_close_handle(device);
    };
    struct torn_case {
        const char* name;
        std::string before;  // whole lines in the file
        size_t tail;         // bytes of the tail behind them
        bool cut;
    };
    const std::string whole = "[ORVI_DEBUG] one\r\nreport two\n";
    for (const torn_case& c : {torn_case{"behind whole lines", whole, 8192 - whole.size(), true},
                               torn_case{"alone in the file", "", 4096, true},
                               torn_case{"not on a page boundary", whole, 4000, false}}) {
        SCOPED_TRACE(c.name);
        const std::string tail = "[ORVI_DEBUG] storm w1 7 9000 " + std::string(c.tail - 29, 'h');
        const std::string kept = c.cut ? c.before : c.before + tail;
        for (const std::string& path : {debug_path(), report_path}) {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << c.before << tail;
        }
        os_debug_print(u"[ORVI_DEBUG] after %d\r\n", 1);
        EXPECT_EQ(read_file(debug_path()), kept + "[ORVI_DEBUG] after 1\r\n");
        report(u"report after");
        EXPECT_EQ(read_file(report_path), kept + "report after\n");
    }
}

}  // namespace
