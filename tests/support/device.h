// Test support: every test runs on a simulated device of its own (so tests run in parallel and
// never see each other's state), with the debug output captured in a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvi_test {

// Names this process among the processes of the machine, now and before: its id on Linux, whose
// ids come round again only after a long while; its id and start time on Win32, where Wine hands
// a freed process id to the next process at once.
std::string process_tag();

// A device name no other test process uses.
std::string unique_device_name(const char* prefix = "t");

// Memory below 4 GiB for tests that run a block heap on plain memory; freed at destruction.
class LowMemory {
public:
    explicit LowMemory(uint32_t size);
    ~LowMemory();
    LowMemory(const LowMemory&) = delete;
    LowMemory& operator=(const LowMemory&) = delete;
    uint32_t address() const { return address_; }
    uint32_t size() const { return size_; }

private:
    uint32_t address_ = 0;
    uint32_t size_ = 0;
};

// Attaches the test process to a fresh device with debug output going to a file of its own,
// and power-cycles the device afterwards.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The debug output written since the last call (or since SetUp), as it stands.
    std::string take_debug_output();
    // The same, split into lines, each with its line end ("\r\n") removed.
    std::vector<std::string> take_debug_lines();

    const std::string& device() const { return device_; }
    const std::string& debug_path() const { return debug_path_; }

private:
    std::string device_;
    std::string debug_path_;
    size_t debug_offset_ = 0;
};

struct ProcessResult {
    int exit_code = -1;   // exit status, or 128 + signal when killed
    std::string output;   // standard output
};

// The command line that starts `program`, a program of this build: the program itself, or, in a
// cross build whose programs run under an emulator, the emulator with the program. Started with
// posix_spawnp (the emulator is found on PATH); on Win32 with CreateProcess.
std::vector<std::string> target_command(const std::string& program);

// Runs the helper program `name` (built into the test helper folder) with `args`, on device
// `device` (ORVI_SYSTEM), with `extra_env` added, and waits for it.
ProcessResult run_helper(const std::string& name, const std::vector<std::string>& args,
                         const std::string& device,
                         const std::map<std::string, std::string>& extra_env = {});

// Starts a helper without waiting; returns its pid. Its standard output goes to `output_path`
// when given.
int start_helper(const std::string& name, const std::vector<std::string>& args,
                 const std::string& device,
                 const std::map<std::string, std::string>& extra_env = {},
                 const std::string& output_path = "");

// Runs `program` (as start_program does, with this process's environment) with `args` and waits
// for it; its output is what it wrote to its standard output, then to its standard error.
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args);

// Starts `program`, a program of this build given by its path, with `args`, without waiting;
// returns its pid. `env_changes` changes this process's environment for it (an empty value
// removes the variable); its standard output and standard error go to the files given.
int start_program(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env_changes,
                  const std::string& output_path, const std::string& error_path);

// Waits for a started helper or program: exit status, or 128 + signal.
int wait_helper(int pid);

// True while a started helper has not ended. It is left for wait_helper, which still gives its
// status.
bool helper_running(int pid);

// Ends a started helper at once, as a client that dies does: SIGKILL on Linux, TerminateProcess
// on Win32. Wait for it with wait_helper afterwards, which then gives killed_status.
void kill_helper(int pid);
inline constexpr int killed_status = 128 + 9;  // 128 + SIGKILL; Win32: the termination code

// Stops a started helper where it is, as a debugger does: SIGSTOP on Linux; on Win32 every thread
// of the process suspended (SuspendThread), which is also how a test point stops its thread
// there. A stopped helper holds whatever it holds until it is let go (resume_helper) or killed.
void stop_helper(int pid);
void resume_helper(int pid);

// True while a started helper is stopped, by stop_helper or at a test point.
bool helper_stopped(int pid);
// Waits until it is (true), or until it ends or `seconds` pass (false).
bool wait_helper_stopped(int pid, double seconds = 20);

// The path of the helper program `name` of this build (".exe" behind it on Win32).
std::string helper_path(const std::string& name);

// Asks a started program to end as Ctrl-C does (SIGINT); true when it was asked. A Win32
// process started without a console gets no console event from another one (Wine's processes
// under ctest have none): there it is ended at once, as by kill_helper, and false returned.
bool interrupt_program(int pid);

std::string read_file(const std::string& path);

// How many files, devices and other kernel objects this process has open: its descriptors on
// Linux, its handles on Win32.
size_t open_handle_count();

// Hexadecimal text of an address as the debug lines print it ("%x").
std::string hex(uint32_t value);

}  // namespace orvi_test
