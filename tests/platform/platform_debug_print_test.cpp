// The kernel debug print: its sinks, and lines of concurrent processes.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "platform_test.h"
#include "support/device.h"

namespace {

using orvi_test::read_file;
using platform_test::scoped_env;

// Prints lines through os_debug_print and compares, byte for byte, what reached the sink that
// ORVI_DEBUG selects. The tests on one process cover a file, no output, standard error and a line
// too long to keep whole. The last test has several helper processes write to one device's file at
// once, then parses that file line by line.
class PlatformDebugPrint : public orvi_test::DeviceTest {};

TEST_F(PlatformDebugPrint, FileSinkGetsTheExactUtf8Line) {
    os_debug_print(u"[ORVI_DEBUG] heap %d at 0x%X: %hs \u00e9\u20ac\r\n", -1, 0x21000000u, "ok");
    os_debug_print(u"[ORVI_ID] second\r\n");
    EXPECT_EQ(read_file(debug_path()),
              "[ORVI_DEBUG] heap -1 at 0x21000000: ok \xC3\xA9\xE2\x82\xAC\r\n[ORVI_ID] second\r\n");
}

TEST_F(PlatformDebugPrint, OffFormatsNothing) {
    {
        scoped_env off("ORVI_DEBUG", "off");
        // Formatting this would read through a wild pointer.
        os_debug_print(u"%hs\r\n", reinterpret_cast<const char*>(uintptr_t{8}));
    }
    EXPECT_EQ(read_file(debug_path()), "");
    // Back on, the same file receives lines again.
    os_debug_print(u"on\r\n");
    EXPECT_EQ(read_file(debug_path()), "on\r\n");
}

TEST_F(PlatformDebugPrint, StandardErrorIsTheDefault) {
    scoped_env unset("ORVI_DEBUG", std::nullopt);
    testing::internal::CaptureStderr();
    os_debug_print(u"[ORVI_DEBUG] to stderr %x\r\n", 0xabcu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ORVI_DEBUG] to stderr abc\r\n");
    EXPECT_EQ(read_file(debug_path()), "");
}

TEST_F(PlatformDebugPrint, OverlongLineIsCutAndStillEndsTheLine) {
    const std::u16string filler(3000, u'x');
    os_debug_print(u"%s\r\n", filler.c_str());
    os_debug_print(u"next\r\n");
    const std::string text = read_file(debug_path());
    // At least 9 bytes: 6 for "next\r\n", 2 for the cut line's own end and one x, so the substr
    // offsets below cannot underflow.
    ASSERT_GT(text.size(), 8u);
    EXPECT_EQ(text.substr(text.size() - 6), "next\r\n");
    const std::string first = text.substr(0, text.size() - 6);
    EXPECT_LT(first.size(), filler.size());
    EXPECT_EQ(first.substr(first.size() - 2), "\r\n");
    // The first character that is no x is the \r of the line end, so the cut left nothing else
    // behind.
    EXPECT_EQ(first.find_first_not_of('x'), first.size() - 2);
}

TEST_F(PlatformDebugPrint, LinesOfConcurrentProcessesNeverInterleave) {
    constexpr int processes = 6;
    constexpr int lines = 2000;
    std::vector<int> pids;
    for (int p = 0; p < processes; ++p) {
        pids.push_back(orvi_test::start_helper(platform_test::probe,
                                               {"lines", "p" + std::to_string(p), std::to_string(lines)},
                                               device()));
    }
    platform_test::start_together(processes);
    for (int pid : pids) ASSERT_EQ(orvi_test::wait_helper(pid), 0);

    // getline strips the \n, so the pattern ends at \r. regex_match needs the whole line to fit,
    // so two lines run together fail.
    const std::regex pattern(
        "\\[ORVI_DEBUG\\] p(\\d+) line (\\d+): the quick brown fox jumps over the lazy dog, again "
        "and again, to make the line long enough to matter\r");
    std::map<int, int> next_line;
    std::istringstream text(read_file(debug_path()));
    std::string line;
    int total = 0;
    while (std::getline(text, line)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, pattern)) << "damaged line: " << line;
        const int process = std::stoi(match[1]);
        // Each process's lines arrive whole and in its own order.
        EXPECT_EQ(std::stoi(match[2]), next_line[process]++);
        ++total;
    }
    // 6 * 2000 = 12000 lines. The order check above would not notice lines missing from the end of
    // a process's run.
    EXPECT_EQ(total, processes * lines);
}

}  // namespace
