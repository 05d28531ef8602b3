// Helper of the torn-line storm (tests/reliability/torn_line_storm_test.cpp): says "ready" on
// standard output, then prints COUNT lines through the kernel debug print and COUNT through the
// error device "ERR1:", in turn and PAUSE microseconds apart, to the sinks ORVI_DEBUG and
// ORVI_ERRDEV name; with "linger", then waits to be killed:
//   line_writer TAG COUNT PAUSE [linger]
// Its k-th lines are "[ORVI_DEBUG] storm TAG k LEN PAYLOAD\r\n" and "storm TAG k LEN PAYLOAD\n",
// PAYLOAD being LEN times the letter 'a' + k % 26: a debug line of 200 to 900 bytes and an error
// device line of 2,000 to 6,000, which mostly spans a page boundary of the file.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/host.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t fatal_report_code = 0x220C00;

std::u16string widened(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string tag = argv[1];
    const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto pause = std::chrono::microseconds(std::strtoul(argv[3], nullptr, 10));
    const bool linger = argc > 4 && std::strcmp(argv[4], "linger") == 0;
    host::reload_environment();
    std::printf("ready\n");
    std::fflush(stdout);
    for (uint32_t k = 0; k < count; ++k) {
        const char16_t letter = static_cast<char16_t>(u'a' + k % 26);
        const uint32_t debug_length = 200 + (k * 37) % 700;
        const std::u16string debug_payload(debug_length, letter);
        os_debug_print(u"[ORVI_DEBUG] storm %hs %d %d %s\r\n", tag.c_str(), static_cast<int32_t>(k),
                       static_cast<int32_t>(debug_length), debug_payload.c_str());

        const uint32_t report_length = 2000 + (k * 7919) % 4000;
        const std::u16string report = widened("storm " + tag + " " + std::to_string(k) + " " +
                                              std::to_string(report_length) + " ") +
                                      std::u16string(report_length, letter);
        const os_handle device = os_open_device(u"ERR1:", 0, 0, nullptr, 0, 0, 0);
        if (device == os_invalid_handle) return 3;
        os_device_io_control(device, fatal_report_code, report.c_str(),
                             static_cast<uint32_t>((report.size() + 1) * sizeof(char16_t)), nullptr,
                             0, nullptr, nullptr);
        os_close_handle(device);
        if (pause.count() != 0) std::this_thread::sleep_for(pause);
    }
    while (linger) std::this_thread::sleep_for(std::chrono::seconds(1));
    return 0;
}
