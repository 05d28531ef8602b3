#include "error_report/fatal_report.h"

#include <cstring>

#include "debug_line.h"
#include "platform/platform.h"

namespace {

// Characters of the buffer that reach the device, the terminating NUL included.
constexpr uint32_t request_chars = fatal_request_bytes / sizeof(wide_char);

// Formats the report. A text too long for the request is cut in the file name, so that what the
// device gets still names the line and ends with the line end and a NUL.
void format_report(wide_char* message, const char* file, int32_t line) {
    const uint32_t length =
        os_format_wide(message, fatal_message_chars, u"ERR_FATAL: %hs line %d\r\n", file, line);
    if (length < request_chars) return;
    wide_char tail[24] = {};
    const uint32_t tail_length = os_format_wide(tail, 24, u" line %d\r\n", line);
    std::memset(message, 0, fatal_message_chars * sizeof(wide_char));
    const uint32_t head_length =
        os_format_wide(message, request_chars - tail_length, u"ERR_FATAL: %hs", file);
    std::memcpy(message + head_length, tail, tail_length * sizeof(wide_char));
}

}  // namespace

bool fatal_report(const char* file, int32_t line) {
    // Zero-filled, so that the bytes behind the message carry nothing from this stack.
    wide_char message[fatal_message_chars] = {};
    format_report(message, file, line);
    const os_handle device = os_open_device(u"ERR1:", 0, 0, nullptr, 0, 0, 0);
    if (device == os_invalid_handle) {
        // Without the error device the report still has to reach someone.
        debug_line(u"[ORVI_DEBUG] %s", message);
        return false;
    }
    os_device_io_control(device, fatal_report_code, message, fatal_request_bytes, nullptr, 0,
                         nullptr, nullptr);
    os_close_handle(device);
    return true;
}
