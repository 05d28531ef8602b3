// Fatal error report: conditions the library does not recover from are handed to the error
// device "ERR1:" as one wide-character line naming the source position of the failing call.
// The caller then goes on (returns its error value or finishes its clean-up).
#pragma once

#include <cstdint>

inline constexpr uint32_t fatal_message_chars = 256;
// Only the first 128 characters of the buffer reach the device.
inline constexpr uint32_t fatal_request_bytes = 256;

// A device control code: device type, access, function and transfer method packed as the device
// OS packs them.
constexpr uint32_t device_control_code(uint32_t type, uint32_t function, uint32_t method,
                                       uint32_t access) {
    return (type << 16) | (access << 14) | (function << 2) | method;
}
inline constexpr uint32_t fatal_report_code = device_control_code(0x22, 0x300, 0, 0);
static_assert(fatal_report_code == 0x220C00);

// True when the report reached the error device, false when it went to the debug output.
bool fatal_report(const char* file, int32_t line);
