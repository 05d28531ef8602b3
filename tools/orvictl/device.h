// How orvictl reaches a simulated device: which device a command means, attaching to it without
// creating it, keeping reading commands from writing, and the task lock around every read.
//
// The host platform attaches every process that loads the library to a device when it starts
// (ORVI_SYSTEM, default "default"), creating the device when it is missing. orvictl must never
// create a device by looking at it, so before that load-time attach runs it points it at a
// scratch device of its own whenever the device ORVI_SYSTEM names does not exist, and removes the
// scratch device again first thing in main (see release_load_time_device).
#pragma once

#include <string>

namespace orvictl {

struct global_options {
    std::string system;  // --system; empty: ORVI_SYSTEM, then "default"
    bool relative = false;  // addresses as HEAP1+0x..., never as host addresses
    bool no_lock = false;   // read without the task lock (for a device whose holder hangs)
    std::string image;      // --image FILE: read a saved image instead of a live device
};

// Removes the scratch device of the load-time attach, if one was made. Call in main before a
// command runs.
void release_load_time_device();

// The scratch device of the load-time attach, which this process is attached to, handed over to
// the caller (who removes it), or empty when there is none: an image is read on it, sparing the
// making of another.
std::string adopt_load_time_device();

// The device a command is about: --system, else ORVI_SYSTEM as the process started with it,
// else "default".
std::string target_device(const global_options& options);

// Attaches this process to the existing device `name`; a tool_error (exit 2) saying "no such
// device: NAME" when it does not exist. Creates nothing.
void attach_existing(const std::string& name);

// Attaches to `name`, creating it when it does not exist (for demo).
void attach_or_create(const std::string& name);

// Maps the attached device's shared state block and HEAP1/HEAP2 read-only in this process, so
// that a reading command cannot change the device even by mistake (a store would fault).
void protect_read_only();

// Holds the device's task lock for its lifetime, unless `skip`.
class task_lock_guard {
public:
    explicit task_lock_guard(bool skip);
    ~task_lock_guard();
    task_lock_guard(const task_lock_guard&) = delete;
    task_lock_guard& operator=(const task_lock_guard&) = delete;

private:
    bool held_;
};

}  // namespace orvictl
