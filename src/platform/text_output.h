// Text that leaves the library, the part every host shares: the kernel debug print
// (os_debug_print, sink chosen by ORVI_DEBUG) and the error device "ERR1:"'s control request
// (os_device_io_control, sink chosen by ORVI_ERRDEV). Each line goes out in one write, so that
// lines of concurrent processes never interleave. A file that the library opened for a sink is
// its own: lines are appended to it under a lock on the file that every process of the device
// takes, and a writer killed in the middle of its write (the OS may stop a write at a page
// boundary) leaves a tail without its newline, which the next writer cuts off before it writes.
// So every line of such a file is whole, or not there at all. Standard error is shared with
// whatever else the process prints: it is written to, never cut.
//
// Each host folder implements the functions under "Each host's own" below (the host's part of
// text output: opening the sinks and the error device, and the file operations).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace text_output {

enum sink_kind : int { sink_stderr, sink_off, sink_file, sink_debugger };

// Read by every debug print: a single load decides whether anything is formatted. Written by the
// host's reload of ORVI_DEBUG.
extern std::atomic<int> debug_sink;

// A file as the host knows it (a descriptor, a handle).
using host_file = uintptr_t;

// Appends `length` bytes, one line ending in '\n', to `file` under the file's append lock (when
// the file takes none, the line is written all the same). In a file the library opened for
// appending (`own_file`), the tail of a line torn by a writer that died is cut off first. False
// when the line could not be written whole.
bool append_line(host_file file, const char* line, uint32_t length, bool own_file);

// What the error device received in this process, for the tests of the fatal report (each host
// hands it out as host::last_error_device_request): the number of control requests made to an
// open error device, and the code and raw input bytes of the last.
struct received_request {
    uint32_t count;
    uint32_t code;
    std::string input;
};
received_request last_request();

// Whether `name` names the error device: "ERR1:" in any case.
bool is_error_device(const wide_char* name);

// --- Each host's own ---------------------------------------------------------------------------

// The file of the ORVI_DEBUG file sink, and standard error.
host_file debug_file();
host_file standard_error();

// Hands a line to the OS's debugger output, where the host has one (null where it has none and
// never chooses sink_debugger).
extern void (*const print_to_debugger)(const wide_char* line);

// The file of an open error device, and whether the library opened it itself for appending
// (ORVI_ERRDEV) rather than standard error. False for a handle that is no open error device.
bool error_device_file(os_handle device, host_file* file, bool* own_file);

// Takes and releases the lock on `file` that orders appends of every process and thread: held
// by nobody once its holder died. False when the file takes no lock.
bool lock_appends(host_file file);
void unlock_appends(host_file file);

// The file's length, false when it has none (no regular file); `length` bytes at `offset`.
bool file_length(host_file file, uint64_t* length);
bool read_at(host_file file, uint64_t offset, char* data, uint32_t length);

// Cuts `file` to `length` bytes.
bool cut_file(host_file file, uint64_t length);

// Writes `length` bytes in one write (to the end, for a file opened for appending); should the OS
// write fewer (a pipe, a signal), the rest follows. False unless all were written.
bool write_line(host_file file, const char* data, uint32_t length);

}  // namespace text_output
