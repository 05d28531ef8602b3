#include "boundary/fatal_report.h"

#include "platform/platform.h"

void fatal_report(const char* file, int32_t line) {
    // Zero-filled, so that the bytes behind the message carry nothing from this stack.
    wide_char message[fatal_message_chars] = {};
    os_format_wide(message, fatal_message_chars, u"ERR_FATAL: %hs line %d\r\n", file, line);
    const os_handle device = os_open_device(u"ERR1:", 0, 0, nullptr, 0, 0, 0);
    if (device == os_invalid_handle) {
        // Without the error device the report still has to reach someone.
        os_debug_print(u"%s", message);
        return;
    }
    os_device_io_control(device, fatal_report_code, message, fatal_request_bytes, nullptr, 0,
                         nullptr, nullptr);
    os_close_handle(device);
}
