// ORVI_DEBUG=debugger: each debug line goes to OutputDebugStringW, as the device's kernel debug
// print goes to its debugger. This test is the debugger: it starts a client of wce_orvi.dll
// under debugging, on a fresh device, and takes the lines from the debug events, whole and in
// order; nothing of them reaches the client's standard error.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host.h"
#include "spine/spine_support.h"
#include "support/device.h"

namespace {

struct debugged_run {
    std::vector<std::string> lines;  // the debug strings, each as the client sent it
    DWORD exit_code = ~DWORD{0};
};

// Runs `command_line` with `device` and ORVI_DEBUG=debugger, as its debugger.
debugged_run run_debugged(std::string command_line, const std::string& device) {
    SetEnvironmentVariableA("ORVI_SYSTEM", device.c_str());
    SetEnvironmentVariableA("ORVI_DEBUG", "debugger");
    SetEnvironmentVariableA("PATH", (std::string(ORVI_LIBRARY_DIR) + ";" + std::getenv("PATH")).c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    debugged_run run;
    const BOOL created = CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                                        DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableA("ORVI_DEBUG", nullptr);
    if (created == 0) {
        ADD_FAILURE() << "cannot start " << command_line << ": error " << GetLastError();
        return run;
    }
    for (bool running = true; running;) {
        DEBUG_EVENT event{};
        if (WaitForDebugEvent(&event, 60000) == 0) {
            ADD_FAILURE() << "no debug event within a minute";
            TerminateProcess(process.hProcess, 1);
            break;
        }
        if (event.dwDebugEventCode == OUTPUT_DEBUG_STRING_EVENT) {
            const OUTPUT_DEBUG_STRING_INFO& info = event.u.DebugString;
            const size_t unit = info.fUnicode ? 2 : 1;
            std::vector<char> bytes(info.nDebugStringLength * unit);
            SIZE_T got = 0;
            ReadProcessMemory(process.hProcess, info.lpDebugStringData, bytes.data(), bytes.size(), &got);
            std::string text;
            for (size_t i = 0; i + unit <= got; i += unit) {
                if (bytes[i] == 0 && (unit == 1 || bytes[i + 1] == 0)) break;
                text += bytes[i];  // the library's lines are ASCII
            }
            run.lines.push_back(text);
        } else if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
            if (event.u.CreateProcessInfo.hFile != nullptr) CloseHandle(event.u.CreateProcessInfo.hFile);
        } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
            if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        } else if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
            run.exit_code = event.u.ExitProcess.dwExitCode;
            running = false;
        }
        const DWORD answer = event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
                                     event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT
                                 ? DBG_EXCEPTION_NOT_HANDLED
                                 : DBG_CONTINUE;
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return run;
}

TEST(DebuggerSink, EachLineOfTheStartUpReachesTheDebuggerWhole) {
    const std::string device = orvi_test::unique_device_name("dbg");
    host::power_cycle(device);
    const debugged_run run = run_debugged(
        "\"" + std::string(ORVI_TEST_HELPER_DIR) + "/spine_client_dyn.exe\" boot", device);
    EXPECT_EQ(run.exit_code, 0u);
    std::string startup;
    for (const std::string& line : run.lines) {
        if (line.find("HEAP") != std::string::npos) startup += line;
    }
    EXPECT_EQ(startup, spine::first_startup_output);
    for (const std::string& line : run.lines) {
        EXPECT_EQ(line.rfind("[ORVI_DEBUG] ", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << line;
    }
    host::power_cycle(device);
}

}  // namespace
