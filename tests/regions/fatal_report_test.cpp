// The fatal error report: one wide line, "ERR_FATAL: <file> line <n>\r\n", handed to the error
// device "ERR1:" as a single control request of 256 bytes. The host's error device appends the
// text to ORVI_ERRDEV and keeps the raw request for these tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "error_report/fatal_report.h"
#include "platform/host.h"
#include "support/device.h"

namespace {

using orvi_test::read_file;

// The text as the device receives it: UTF-16LE with its NUL.
std::string utf16le_with_nul(const std::string& ascii) {
    std::string bytes;
    for (char c : ascii) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    bytes.append(2, '\0');
    return bytes;
}

// Leaves a pattern in the stack below the caller, where fatal_report's buffer will lie.
__attribute__((noinline)) void dirty_the_stack() {
    volatile unsigned char junk[4096];
    for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xAB;
}

class FatalReportTest : public orvi_test::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        errdev = "/tmp/orvi_errdev_" + device() + ".log";
        std::remove(errdev.c_str());
        setenv("ORVI_ERRDEV", errdev.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ORVI_ERRDEV");
        std::remove(errdev.c_str());
        DeviceTest::TearDown();
    }

    // Reports, and returns what the device received for it.
    host::error_device_request report(const char* file, int32_t line) {
        const uint32_t before = host::last_error_device_request().count;
        dirty_the_stack();
        fatal_report(file, line);
        host::error_device_request request = host::last_error_device_request();
        EXPECT_EQ(request.count, before + 1) << "one control request per report";
        return request;
    }

    std::string errdev;
};

TEST_F(FatalReportTest, HandsTheDeviceTheExactLineIn256ZeroFilledBytes) {
    const host::error_device_request request = report("heap", 42);

    EXPECT_EQ(request.code, 0x220C00u);
    ASSERT_EQ(request.input.size(), 256u);
    const std::string text = utf16le_with_nul("ERR_FATAL: heap line 42\r\n");
    ASSERT_EQ(text.size(), 52u);
    EXPECT_EQ(request.input.substr(0, 52), text);
    EXPECT_EQ(request.input.substr(52), std::string(256 - 52, '\0'));
    EXPECT_EQ(read_file(errdev), "ERR_FATAL: heap line 42\r\n");
    EXPECT_TRUE(take_debug_lines().empty());
}

struct length_case {
    const char* name;
    std::string file;
    int32_t line;
};

void PrintTo(const length_case& c, std::ostream* out) { *out << c.name; }

class FatalReportLengths : public FatalReportTest,
                           public ::testing::WithParamInterface<length_case> {};

// Whatever the length, the request is 256 bytes and the text in it ends with the line number,
// the line end and a NUL; what does not fit is cut from the file name.
TEST_P(FatalReportLengths, RequestIs256BytesAndTheTextStaysWhole) {
    const length_case& c = GetParam();
    const std::string tail = " line " + std::to_string(c.line) + "\r\n";
    const std::string full = "ERR_FATAL: " + c.file + tail;

    const host::error_device_request request = report(c.file.c_str(), c.line);

    ASSERT_EQ(request.input.size(), 256u);
    std::string received;
    size_t nul = 0;
    for (; nul < 128; ++nul) {
        const char low = request.input[2 * nul];
        const char high = request.input[2 * nul + 1];
        if (low == 0 && high == 0) break;
        EXPECT_EQ(high, 0) << "character " << nul;
        received.push_back(low);
    }
    ASSERT_LT(nul, 128u) << "the device got no terminating NUL";
    EXPECT_EQ(request.input.substr(2 * nul), std::string(256 - 2 * nul, '\0'));
    if (full.size() <= 127) {
        EXPECT_EQ(received, full);
    } else {
        EXPECT_EQ(received.size(), 127u);
        EXPECT_EQ(received, full.substr(0, 127 - tail.size()) + tail);
    }
    EXPECT_EQ(read_file(errdev), received);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, FatalReportLengths,
    ::testing::Values(length_case{"empty_name", "", 0},
                      length_case{"negative_line", "translation_window.cpp", -2147483647 - 1},
                      // 127 characters exactly: the longest text that reaches the device whole.
                      length_case{"longest_whole", std::string(127 - 11 - 12, 'n'), 1234},
                      length_case{"one_too_long", std::string(127 - 11 - 12 + 1, 'n'), 1234},
                      length_case{"longer_than_the_buffer", std::string(300, 'x'), 7}),
    [](const ::testing::TestParamInfo<length_case>& info) { return info.param.name; });

TEST_F(FatalReportTest, FailedControlRequestStillClosesTheDevice) {
    setenv("ORVI_ERRDEV", "/dev/full", 1);  // opens, but every write fails
    const size_t descriptors = orvi_test::open_handle_count();

    const host::error_device_request request = report("heap", 42);

    EXPECT_EQ(request.code, 0x220C00u);
    EXPECT_EQ(request.input.size(), 256u);
    EXPECT_EQ(orvi_test::open_handle_count(), descriptors) << "the device was left open";
    EXPECT_TRUE(take_debug_lines().empty());
}

TEST_F(FatalReportTest, WithoutTheErrorDeviceTheReportGoesToTheDebugOutput) {
    setenv("ORVI_ERRDEV", "/nonexistent/orvi/folder/errdev.log", 1);
    const uint32_t before = host::last_error_device_request().count;
    const size_t descriptors = orvi_test::open_handle_count();

    fatal_report("heap", 42);

    EXPECT_EQ(host::last_error_device_request().count, before) << "no device, no request";
    EXPECT_EQ(orvi_test::open_handle_count(), descriptors);
    EXPECT_EQ(take_debug_lines(),
              (std::vector<std::string>{"[ORVI_DEBUG] ERR_FATAL: heap line 42"}));
    // The caller goes on, and a later report finds the device again.
    setenv("ORVI_ERRDEV", errdev.c_str(), 1);
    fatal_report("heap", 43);
    EXPECT_EQ(read_file(errdev), "ERR_FATAL: heap line 43\r\n");
}

// Every report of every source arrives once, whole, as a line of its own: source S reported
// "<prefix>S.cpp" line 0 to reports - 1.
void expect_each_report_once(const std::string& text, const char* prefix, int sources,
                             int reports) {
    const std::string format = std::string("ERR_FATAL: ") + prefix + "%d.cpp line %d";
    std::vector<int> seen(sources * reports, 0);
    size_t begin = 0;
    int lines = 0;
    while (begin < text.size()) {
        const size_t end = text.find("\r\n", begin);
        ASSERT_NE(end, std::string::npos);
        int source = -1;
        int number = -1;
        ASSERT_EQ(std::sscanf(text.substr(begin, end - begin).c_str(), format.c_str(), &source,
                              &number),
                  2)
            << text.substr(begin, end - begin);
        ASSERT_TRUE(source >= 0 && source < sources && number >= 0 && number < reports);
        seen[source * reports + number] += 1;
        ++lines;
        begin = end + 2;
    }
    EXPECT_EQ(lines, sources * reports);
    for (int count : seen) EXPECT_EQ(count, 1);
}

TEST_F(FatalReportTest, ConcurrentReportsEachArriveWhole) {
    constexpr int threads = 4;
    constexpr int reports = 25;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            const std::string file = "thread" + std::to_string(t) + ".cpp";
            for (int i = 0; i < reports; ++i) fatal_report(file.c_str(), i);
        });
    }
    for (std::thread& worker : workers) worker.join();

    expect_each_report_once(read_file(errdev), "thread", threads, reports);
}

// Each process opens the error device for its every report, as the library does.
TEST_F(FatalReportTest, ReportsOfConcurrentProcessesEachArriveWhole) {
    constexpr int processes = 4;
    constexpr int reports = 50;
    // Every process begins at the same moment, once all of them are surely running.
    const auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       300;
    std::vector<int> pids;
    for (int p = 0; p < processes; ++p) {
        const std::string command = "report:process" + std::to_string(p) + ".cpp:" +
                                    std::to_string(reports) + ":" + std::to_string(start);
        pids.push_back(orvi_test::start_helper("region_client", {command}, device(),
                                               {{"ORVI_ERRDEV", errdev}, {"ORVI_DEBUG", "off"}}));
    }
    for (int pid : pids) EXPECT_EQ(orvi_test::wait_helper(pid), 0);

    expect_each_report_once(read_file(errdev), "process", processes, reports);
}

}  // namespace
