// What orvictl needs of the OS it runs on beyond the platform layer's host controls: its own
// process, its environment, page protection, a temporary file, the demo's client processes and
// the plain-lines watch. The build compiles one of host/*.cpp, the one of the platform layer it
// is built against (ORVI_PLATFORM): every command is written once, above this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvictl::tool_host {

// The host layer the device and this program run on: "linux" or "win32", as the JSON documents
// name it (the one field in which the same device reads differently on the two hosts).
extern const char* const host_name;

uint32_t process_id();

// Changes this process's environment, as the library and the processes it starts see it.
void set_environment(const char* name, const char* value);
void unset_environment(const char* name);

// Maps the pages of [address, address + length) read-only in this process; false, with `why`,
// when it cannot.
bool protect_read_only(uintptr_t address, size_t length, std::string* why);

// Makes the pages of [address, address + length) of a device's bank present and writable in one
// go, before a run of small writes to them: an image's frames lie a page or more apart, and a
// fault for each new page weighed as much as the rest of reading the image. A hint only: where
// the host has no such call, or it fails, the writes fault the pages in as they come.
void populate_for_writing(uintptr_t address, size_t length);

// How many processes other than this one map device `device`'s shared objects; -1 when this
// host cannot tell.
int processes_on_device(const std::string& device);

// The file this program was started from; empty when it cannot be told.
std::string program_path();

// What separates the folders of ORVI_LIBPATH.
extern const char library_path_separator;

// Makes a new, empty file of this process's own in the temporary folder and gives its path;
// empty, with `why`, when it cannot.
std::string make_temporary_file(std::string* why);

// A process of this program started with its standard output on a pipe to us, the rest of its
// standard handles and its environment as ours.
struct child_process {
    int id = -1;              // its process id, for people
    intptr_t process = -1;    // what to wait for: the pid (Linux), the process handle (Win32)
    intptr_t output = -1;     // the read end of its standard output
};
// Starts `program` with `arguments` (the first is its own name). False, with `why`, when it
// cannot be started.
bool start_child(const std::string& program, const std::vector<std::string>& arguments,
                 child_process* child, std::string* why);
// Reads the child's standard output until it closes it, then closes our end.
std::string read_child_output(child_process* child);
// Waits for the child to end: its exit code, or 128 + the signal that ended it.
int wait_child(child_process* child);

// Ctrl-C and its kin (SIGINT and SIGTERM; on Win32 the console's Ctrl-C, Ctrl-Break and close)
// end a watch as the key q does: from now on they set stop_requested.
void catch_stop_signals();
bool stop_requested();
// Sleeps `milliseconds`, or less when a stop is requested meanwhile.
void sleep_unless_stopped(uint32_t milliseconds);

// Whether standard input and standard output both are terminals (where a screen could be drawn).
bool interactive();
// Columns of the terminal of standard output; 0 when it is none or does not say.
size_t terminal_columns();

}  // namespace orvictl::tool_host
