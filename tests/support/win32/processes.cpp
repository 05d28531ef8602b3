// The Win32 side of the test support: memory of the process (all of it lies below 4 GiB), and
// helper processes started with CreateProcess, their standard output in a file when asked, and
// stopped by suspending their threads.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstring>
#include <map>
#include <mutex>

#include "support/device.h"

namespace orvi_test {

LowMemory::LowMemory(uint32_t size) : size_(size) {
    void* memory = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (memory == nullptr) {
        ADD_FAILURE() << "no memory for the test";
        return;
    }
    address_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(memory));
}

LowMemory::~LowMemory() {
    if (address_ != 0) VirtualFree(reinterpret_cast<void*>(uintptr_t{address_}), 0, MEM_RELEASE);
}

namespace {

// Started helpers by process id, until they are waited for.
std::mutex started_mutex;
std::map<int, HANDLE> started;

bool same_key(const std::string& entry, const std::string& key) {
    return entry.size() > key.size() && entry[key.size()] == '=' &&
           _strnicmp(entry.c_str(), key.c_str(), key.size()) == 0;
}

// This process's environment with `changes` made, one NUL-ended entry after the other and a NUL
// at the end; an empty value removes the variable when `empty_removes`, and is set empty otherwise.
std::string child_environment(const std::map<std::string, std::string>& changes, bool empty_removes) {
    std::string block;
    char* strings = GetEnvironmentStringsA();
    for (const char* entry = strings; *entry != 0; entry += std::strlen(entry) + 1) {
        bool replaced = *entry == '=';  // the drives' current folders: not for a child
        for (const auto& [key, value] : changes) replaced = replaced || same_key(entry, key);
        if (!replaced) block.append(entry).push_back('\0');
    }
    FreeEnvironmentStringsA(strings);
    for (const auto& [key, value] : changes) {
        if (!value.empty() || !empty_removes) block.append(key + "=" + value).push_back('\0');
    }
    block.push_back('\0');
    return block;
}

// The helper's environment: the device, and the DLL search path that finds wce_orvi.dll.
std::string helper_environment(const std::string& device, const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> values = extra;
    values["ORVI_SYSTEM"] = device;
    char path[8192];
    const DWORD length = GetEnvironmentVariableA("PATH", path, sizeof path);
    values["PATH"] = std::string(ORVI_LIBRARY_DIR) +
                     (length > 0 && length < sizeof path ? ";" + std::string(path) : "");
    return child_environment(values, false);
}

HANDLE open_output(const std::string& path) {
    if (path.empty()) return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string quoted(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
    std::string text = "\"";
    for (char c : word) {
        if (c == '"') text += '\\';
        text += c;
    }
    return text + "\"";
}

}  // namespace

std::vector<std::string> target_command(const std::string& program) { return {program}; }

namespace {

int spawn(const std::string& program, const std::vector<std::string>& args, std::string environment,
          const std::string& output_path, const std::string& error_path) {
    std::string command_line = quoted(program);
    for (const std::string& arg : args) command_line += " " + quoted(arg);
    const HANDLE output = open_output(output_path);
    const HANDLE error_output = open_output(error_path);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output != INVALID_HANDLE_VALUE ? output : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = error_output != INVALID_HANDLE_VALUE ? error_output : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL created = CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        0, environment.data(), nullptr, &startup, &process);
    const DWORD error = GetLastError();
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    if (error_output != INVALID_HANDLE_VALUE) CloseHandle(error_output);
    if (created == 0) {
        ADD_FAILURE() << "cannot start " << program << ": error " << error;
        return -1;
    }
    CloseHandle(process.hThread);
    const int pid = static_cast<int>(process.dwProcessId);
    std::lock_guard<std::mutex> guard(started_mutex);
    started[pid] = process.hProcess;
    return pid;
}

}  // namespace

int start_helper(const std::string& name, const std::vector<std::string>& args,
                 const std::string& device, const std::map<std::string, std::string>& extra_env,
                 const std::string& output_path) {
    return spawn(helper_path(name), args, helper_environment(device, extra_env), output_path, "");
}

int start_program(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env_changes,
                  const std::string& output_path, const std::string& error_path) {
    return spawn(program, args, child_environment(env_changes, true), output_path, error_path);
}

namespace {

// The process of a started helper not yet waited for, or null.
HANDLE started_process(int pid) {
    std::lock_guard<std::mutex> guard(started_mutex);
    auto found = started.find(pid);
    return found != started.end() ? found->second : nullptr;
}

// Runs `action` on every thread of the started helper `pid`, opened for suspending and resuming.
template <typename Action>
void for_each_thread(int pid, Action action) {
    if (started_process(pid) == nullptr) return;  // the id may be another process's by now
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more != 0;
         more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != static_cast<DWORD>(pid)) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        action(thread);
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
}

constexpr DWORD suspend_failed = static_cast<DWORD>(-1);

}  // namespace

bool helper_running(int pid) {
    HANDLE process = started_process(pid);
    return process != nullptr && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

// A thread is stopped while its suspend count is above 0: one more suspension, undone at once,
// tells the count it had.
bool helper_stopped(int pid) {
    bool stopped = false;
    for_each_thread(pid, [&](HANDLE thread) {
        const DWORD count = SuspendThread(thread);
        if (count == suspend_failed) return;
        ResumeThread(thread);
        stopped = stopped || count > 0;
    });
    return stopped && helper_running(pid);
}

void stop_helper(int pid) {
    for_each_thread(pid, [](HANDLE thread) { SuspendThread(thread); });
}

// As SIGCONT does: every thread runs again, however often it was suspended.
void resume_helper(int pid) {
    for_each_thread(pid, [](HANDLE thread) {
        for (DWORD count = ResumeThread(thread); count != suspend_failed && count > 1;
             count = ResumeThread(thread)) {
        }
    });
}

std::string helper_path(const std::string& name) {
    return std::string(ORVI_TEST_HELPER_DIR) + "/" + name + ".exe";
}

int wait_helper(int pid) {
    HANDLE process = nullptr;
    {
        std::lock_guard<std::mutex> guard(started_mutex);
        auto found = started.find(pid);
        if (found == started.end()) return -1;
        process = found->second;
        started.erase(found);
    }
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
        GetExitCodeProcess(process, &code) == 0) {
        code = static_cast<DWORD>(-1);
    }
    CloseHandle(process);
    return static_cast<int>(code);
}

std::string process_tag() {
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    // The start time in 100 ns units: its low digits tell apart processes that follow each other.
    return std::to_string(GetCurrentProcessId()) + "x" + std::to_string(created.dwLowDateTime % 100000000);
}

size_t open_handle_count() {
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
}

void kill_helper(int pid) {
    std::lock_guard<std::mutex> guard(started_mutex);
    auto found = started.find(pid);
    if (found != started.end()) TerminateProcess(found->second, killed_status);
}

bool interrupt_program(int pid) {
    kill_helper(pid);
    return false;
}

}  // namespace orvi_test
