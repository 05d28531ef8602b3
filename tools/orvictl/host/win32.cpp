// orvictl's OS needs on Win32: the C runtime's environment, VirtualProtect, and CreateProcess
// with a pipe for the demo's clients.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "tool_host.h"

namespace orvictl::tool_host {

namespace {

std::string error_text(const char* what) { return std::string(what) + ": error " + std::to_string(GetLastError()); }

// Standard output writes what it is given: the tool's lines end in "\n" alone, on every host.
const int standard_output_binary = _setmode(_fileno(stdout), _O_BINARY);

// The command line that hands `word` over as one argument to a program of the C runtime.
std::string quoted(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
    std::string text = "\"";
    size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    text.append(2 * backslashes, '\\');
    return text + "\"";
}

volatile LONG stop_signal = 0;

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    InterlockedExchange(&stop_signal, 1);
    return TRUE;
}

}  // namespace

const char* const host_name = "win32";

uint32_t process_id() { return GetCurrentProcessId(); }

// _putenv_s changes the C runtime's copy and the process's environment both; an empty value
// removes the variable.
void set_environment(const char* name, const char* value) { _putenv_s(name, value); }

void unset_environment(const char* name) { _putenv_s(name, ""); }

// The banks and the state block are views of their own; walk the regions of the range so that
// a range over several views is protected view by view.
bool protect_read_only(uintptr_t address, size_t length, std::string* why) {
    const uintptr_t end = address + length;
    for (uintptr_t at = address; at < end;) {
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) == 0) {
            *why = error_text("VirtualQuery");
            return false;
        }
        const uintptr_t region_end = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
        const uintptr_t stop = region_end < end ? region_end : end;
        DWORD previous = 0;
        if (region.State == MEM_COMMIT &&
            VirtualProtect(reinterpret_cast<void*>(at), stop - at, PAGE_READONLY, &previous) == 0) {
            *why = error_text("VirtualProtect");
            return false;
        }
        at = stop;
    }
    return true;
}

// Windows tells no process which others have a file mapping open.
void populate_for_writing(uintptr_t, size_t) {}

int processes_on_device(const std::string&) { return -1; }

std::string program_path() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return length > 0 && length < sizeof path ? std::string(path, length) : std::string();
}

// ':' belongs to drive letters.
const char library_path_separator = ';';

std::string make_temporary_file(std::string* why) {
    char folder[MAX_PATH];
    char path[MAX_PATH];
    const DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder || GetTempFileNameA(folder, "orv", 0, path) == 0) {
        *why = error_text("GetTempFileName");
        return "";
    }
    return path;
}

bool start_child(const std::string& program, const std::vector<std::string>& arguments,
                 child_process* child, std::string* why) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (CreatePipe(&read_end, &write_end, nullptr, 0) == 0) {
        *why = error_text("cannot make a pipe");
        return false;
    }
    // Only the write end of this child's pipe is inherited, and only by it: a client started
    // later must not hold it open, or reading this one's output would wait for that one too.
    SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    std::string command_line;
    for (const std::string& argument : arguments) {
        command_line += (command_line.empty() ? "" : " ") + quoted(argument);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL created = CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    const DWORD error = GetLastError();
    CloseHandle(write_end);
    if (created == 0) {
        CloseHandle(read_end);
        *why = "cannot start " + program + ": error " + std::to_string(error);
        return false;
    }
    CloseHandle(process.hThread);
    *child = child_process{static_cast<int>(process.dwProcessId), reinterpret_cast<intptr_t>(process.hProcess),
                           reinterpret_cast<intptr_t>(read_end)};
    return true;
}

std::string read_child_output(child_process* child) {
    std::string text;
    if (child->output == -1) return text;
    HANDLE output = reinterpret_cast<HANDLE>(child->output);
    char buffer[4096];
    DWORD got = 0;
    // Ends with ERROR_BROKEN_PIPE once the child (and nobody else) holds the write end.
    while (ReadFile(output, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) text.append(buffer, got);
    CloseHandle(output);
    child->output = -1;
    return text;
}

int wait_child(child_process* child) {
    HANDLE process = reinterpret_cast<HANDLE>(child->process);
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 || GetExitCodeProcess(process, &code) == 0) {
        code = static_cast<DWORD>(-1);
    }
    CloseHandle(process);
    child->process = -1;
    return static_cast<int>(code);
}

void catch_stop_signals() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool stop_requested() { return InterlockedCompareExchange(&stop_signal, 0, 0) != 0; }

// In short steps, since a console event arrives on a thread of its own and wakes no Sleep.
void sleep_unless_stopped(uint32_t milliseconds) {
    constexpr uint32_t step_ms = 20;
    for (uint32_t left = milliseconds; left > 0 && !stop_requested();) {
        const uint32_t now = left < step_ms ? left : step_ms;
        Sleep(now);
        left -= now;
    }
}

bool interactive() { return _isatty(_fileno(stdout)) != 0 && _isatty(_fileno(stdin)) != 0; }

size_t terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (_isatty(_fileno(stdout)) == 0 ||
        GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) == 0) {
        return 0;
    }
    return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

}  // namespace orvictl::tool_host
