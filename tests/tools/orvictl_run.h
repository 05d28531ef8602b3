// Runs orvictl, the separate process it is, from a test and collects what it printed.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/device.h"

namespace orvictl_run {

struct tool_run {
    int code = -1;
    std::string out;
    std::string err;
};

inline std::string describe(const tool_run& run) {
    return "exit " + std::to_string(run.code) + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

// Runs orvictl with `args` and waits for it.
inline tool_run orvictl(const std::vector<std::string>& args) {
    static int counter = 0;
    const std::string base = "/tmp/orvictl_run_" + orvi_test::process_tag() + "_" + std::to_string(counter++);
    tool_run run;
    const int pid = orvi_test::start_program(ORVICTL_PATH, args, {}, base + ".out", base + ".err");
    if (pid < 0) return run;
    run.code = orvi_test::wait_helper(pid);
    run.out = orvi_test::read_file(base + ".out");
    run.err = orvi_test::read_file(base + ".err");
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return run;
}

}  // namespace orvictl_run
