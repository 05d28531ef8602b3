// The Win32 host's stop at a test point (platform/test_point_arming.h says how a point is armed),
// built only into the objects the tests link. Stopping is suspending the thread (as a debugger
// would): the process keeps the task lock, and the test that started it terminates it
// (TerminateProcess, or a kill of its process from the Linux side) to play a client that died
// there, or lets it go on (ResumeThread).
#if defined(ORVI_TEST_POINTS)

#include <windows.h>

#include <cstdlib>

#include "platform/host.h"
#include "platform/task_lock.h"
#include "platform/test_point_arming.h"

void test_point_reached(test_point_id id) {
    test_point_stop stop;
    if (!test_point_armed_pass(id, host::task_lock_depth(), &stop)) return;
    if (stop.report_path != nullptr) {
        HANDLE file = CreateFileA(stop.report_path, FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        if (file == INVALID_HANDLE_VALUE ||
            WriteFile(file, stop.report_line, stop.report_length, &written, nullptr) == 0) {
            std::abort();
        }
        CloseHandle(file);
    }
    if (stop.pass_lock_to != 0) task_lock::pass_to(stop.pass_lock_to);
    SuspendThread(GetCurrentThread());
}

void task_lock_host::stop_this_thread() { SuspendThread(GetCurrentThread()); }

#endif
