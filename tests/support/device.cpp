/*
 * Gives each test a device name and debug log of its own, and runs child processes to their end
 * while collecting what they print. SetUp derives the log's path from the device name, publishes
 * both through the environment, and power-cycles the device before attaching to it; TearDown
 * power-cycles it again. The debug readers share an offset into the log, so output taken by one is
 * not seen again by the other. The run functions start a child with its output in a temporary
 * file, wait for it, and then read and delete the file.
 */
#include "support/device.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/host.h"

namespace orvi_test {

std::string unique_device_name(const char* prefix) {
    // Atomic, so threads asking at once get different numbers: with process tag "4711" the first
    // two default names are "t4711_0" and "t4711_1".
    static std::atomic<int> counter{0};
    return std::string(prefix) + process_tag() + "_" + std::to_string(counter++);
}

void DeviceTest::SetUp() {
    device_ = unique_device_name();
    debug_path_ = "/tmp/orvi_debug_" + device_ + ".log";
    std::remove(debug_path_.c_str());
    setenv("ORVI_DEBUG", debug_path_.c_str(), 1);
    setenv("ORVI_SYSTEM", device_.c_str(), 1);
    // The name holds this process's id, which the system reuses: whatever lies under it was left
    // by a process that died before its power cycle, perhaps of another build.
    host::power_cycle(device_);
    ASSERT_TRUE(host::attach(device_)) << "cannot attach to device " << device_;
    debug_offset_ = 0;
}

void DeviceTest::TearDown() {
    host::power_cycle(device_);
    std::remove(debug_path_.c_str());
}

std::string DeviceTest::take_debug_output() {
    const std::string all = read_file(debug_path_);
    // With 120 bytes already taken and 150 in the file, this gives the last 30. The size test
    // keeps substr from throwing when the file is shorter than the offset.
    const std::string fresh = all.size() > debug_offset_ ? all.substr(debug_offset_) : "";
    debug_offset_ = all.size();
    return fresh;
}

std::vector<std::string> DeviceTest::take_debug_lines() {
    const std::string text = take_debug_output();
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find("\r\n", begin);
        // Text after the last line end still counts as a line: "a\r\nb" gives "a" and "b", while
        // "a\r\n" gives just "a".
        if (end == std::string::npos) {
            lines.push_back(text.substr(begin));
            break;
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 2;
    }
    return lines;
}

ProcessResult run_helper(const std::string& name, const std::vector<std::string>& args,
                         const std::string& device,
                         const std::map<std::string, std::string>& extra_env) {
    const std::string output_path = "/tmp/orvi_helper_" + unique_device_name("o") + ".out";
    ProcessResult result;
    result.exit_code = wait_helper(start_helper(name, args, device, extra_env, output_path));
    result.output = read_file(output_path);
    std::remove(output_path.c_str());
    return result;
}

ProcessResult run_program(const std::string& program, const std::vector<std::string>& args) {
    const std::string base = "/tmp/orvi_program_" + unique_device_name("o");
    ProcessResult result;
    result.exit_code = wait_helper(start_program(program, args, {}, base + ".out", base + ".err"));
    result.output = read_file(base + ".out") + read_file(base + ".err");
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return result;
}

bool wait_helper_stopped(int pid, double seconds) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Looking costs a list of every thread on Win32, which its one server makes for everybody:
    // the looks grow sparser while the helper takes its time.
    auto pause = std::chrono::milliseconds(1);
    while (!helper_stopped(pid)) {
        if (!helper_running(pid) || std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(pause);
        // The pauses run 1, 2, 4, 8 and then 16 ms, so a stop is noticed at most about one such
        // pause late.
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
    return true;
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as empty text, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

}  // namespace orvi_test
