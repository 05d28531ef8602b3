// The Linux host's stop at a test point (platform/test_point_arming.h says how a point is armed),
// built only into the objects the tests link. Stopping is SIGSTOP: the process keeps the task
// lock, and the test that started it kills it (SIGKILL) to play a client that died there, or lets
// it go on (SIGCONT).
#if defined(ORVI_TEST_POINTS)

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "platform/host.h"
#include "platform/task_lock.h"
#include "platform/test_point_arming.h"

void test_point_reached(test_point_id id) {
    test_point_stop stop;
    if (!test_point_armed_pass(id, host::task_lock_depth(), &stop)) return;
    if (stop.report_path != nullptr) {
        const int fd = open(stop.report_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            const ssize_t length = static_cast<ssize_t>(stop.report_length);
            if (write(fd, stop.report_line, stop.report_length) != length) std::abort();
            close(fd);
        }
    }
    if (stop.pass_lock_to != 0) task_lock::pass_to(stop.pass_lock_to);
    raise(SIGSTOP);
}

void task_lock_host::stop_this_thread() { raise(SIGSTOP); }

#endif
