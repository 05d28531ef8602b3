// What both hosts' test points share: which pass of which point is armed, read from the
// environment once per process, and the line a stop reports.
//   ORVI_TEST_STOP_AT=NAME[:N]   stop at the N-th time (default 1) this process reaches NAME
//   ORVI_TEST_STOP_REPORT=PATH   first append "NAME N DEPTH\n" to PATH (DEPTH: task lock depth)
//   ORVI_TEST_STOP_AS=ID         after the report, make the task lock name thread ID (the OS's id
//                                of a live thread of another process) with this thread's start
//                                time: once this process is killed, the lock looks as if the OS
//                                had given the dead holder's id to ID (task_lock::pass_to)
// How a host stops and appends is its own (platform/<host>/host_test_points.cpp).
#pragma once

#if defined(ORVI_TEST_POINTS)

#include <cstdint>

#include "platform/test_points.h"

struct test_point_stop {
    const char* report_path;  // null when no report is asked for
    char report_line[96];     // "NAME N DEPTH\n"
    uint32_t report_length;
    uint32_t pass_lock_to;    // ORVI_TEST_STOP_AS, 0 when unset
};

// True when this pass of `id` is the armed one; `stop` then says what to report. Aborts, saying
// why, when ORVI_TEST_STOP_AT names no test point.
bool test_point_armed_pass(test_point_id id, uint32_t lock_depth, test_point_stop* stop);

#endif
