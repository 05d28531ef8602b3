// watch_cost: what a live view costs the clients it watches. The churn of churn/orvi (a ring of
// 64 buffers of 1 KB to 64 KB on HEAP1's general heap) runs alone, and while `orvictl watch`
// watches the same device from a process of its own: every 250 ms (its default) and every
// 10 ms (its shortest interval). Each frame of the watcher takes the task lock that every
// allocation and release of the churn takes too, for as long as its copy of the device lasts.
//
// The watcher prints plain lines into a file; the run starts the churn only after its first
// frame, stops it with SIGTERM, and counts its frames and the time each frame held the lock.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "bench_support.h"

extern char** environ;

namespace orvi_bench {

namespace {

constexpr int64_t watch_intervals_ms[] = {250, 10};
const char* const orvictl_path = ORVI_BENCH_ORVICTL_PATH;  // empty when the build has no tools

std::string file_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// An orvictl watch process on the current device, its frames going to a file of its own.
class Watcher {
public:
    Watcher() : output_(format("/tmp/orvi_bench_watch_%d.txt", static_cast<int>(getpid()))) {}
    ~Watcher() {
        stop();
        std::remove(output_.c_str());
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Starts it and waits (5 s at most) until it has printed its first whole frame.
    bool start(int64_t interval_ms) {
        const std::string interval = std::to_string(interval_ms);
        const std::string system = device();
        std::vector<const char*> argv{orvictl_path, "--system", system.c_str(), "watch", "--interval",
                                      interval.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const int error = posix_spawn(&pid_, orvictl_path, &actions, nullptr,
                                      const_cast<char* const*>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            pid_ = -1;
            return false;
        }
        for (int tries = 0; tries < 500; ++tries) {
            if (file_text(output_).find("Top clients") != std::string::npos) return true;
            usleep(10 * 1000);
        }
        return false;
    }

    // Ends it with SIGTERM, as Ctrl-C would; true when it exited 0.
    bool stop() {
        if (pid_ < 0) return true;
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // How long each frame it printed held the task lock, in microseconds, in frame order.
    std::vector<double> lock_holds_us() const {
        const std::string text = file_text(output_);
        static const std::regex held("task lock held ([0-9]+) us");
        std::vector<double> holds;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), held); it != std::sregex_iterator(); ++it) {
            holds.push_back(std::stod((*it)[1]));
        }
        return holds;
    }

private:
    std::string output_;
    pid_t pid_ = -1;
};

// interval_ms 0: the churn alone.
void watched_churn(benchmark::State& state, int64_t interval_ms) {
    const Allocator& ours = orvi();
    if (!ours.prepare()) {
        state.SkipWithError("no fresh device");
        return;
    }
    Watcher watcher;
    if (interval_ms != 0 && !watcher.start(interval_ms)) {
        state.SkipWithError("orvictl watch did not draw its first frame");
        return;
    }
    if (!churn_ring(state, ours, churn_sizes(), churn_live)) return;
    if (interval_ms != 0) {
        if (!watcher.stop()) state.SkipWithError("orvictl watch did not end cleanly on SIGTERM");
        std::vector<double> holds = watcher.lock_holds_us();
        state.counters["frames"] = static_cast<double>(holds.size());
        if (!holds.empty()) {
            std::sort(holds.begin(), holds.end());
            state.counters["lock_us_median"] = holds[holds.size() / 2];
            state.counters["lock_us_max"] = holds.back();
        }
    }
    verify_after(state, ours);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

void register_watch_cost() {
    if (*orvictl_path == 0) return;
    benchmark::RegisterBenchmark("watch_cost/alone", watched_churn, int64_t{0})->Unit(benchmark::kNanosecond);
    for (const int64_t interval : watch_intervals_ms) {
        benchmark::RegisterBenchmark(format("watch_cost/watched/%lld", static_cast<long long>(interval)).c_str(),
                                     watched_churn, interval)
            ->Unit(benchmark::kNanosecond);
    }
}

void summarize_watch_cost(Summary& summary) {
    if (*orvictl_path == 0) {
        summary.line("watch_cost: not measured, this build has no orvictl (ORVI_BUILD_TOOLS=OFF)");
        return;
    }
    const RunResult* alone = summary.find("watch_cost/alone");
    if (alone == nullptr) return;
    std::string text = format("watch_cost (the churn while orvictl watch watches its device): alone %.1f ns/pair",
                              alone->ns_per_iteration);
    for (const int64_t interval : watch_intervals_ms) {
        const std::string name = format("watch_cost/watched/%lld", static_cast<long long>(interval));
        const RunResult* watched = summary.find(name);
        if (watched == nullptr) continue;
        double frames = 0;
        double median = 0;
        double longest = 0;
        summary.counter(name, "frames", frames);
        summary.counter(name, "lock_us_median", median);
        summary.counter(name, "lock_us_max", longest);
        text += format(", every %lld ms %.1f ns/pair, watched/alone %.2f (%.0f frames, each holding the "
                       "task lock %.0f us, at most %.0f)",
                       static_cast<long long>(interval), watched->ns_per_iteration,
                       watched->ns_per_iteration / alone->ns_per_iteration, frames, median, longest);
    }
    summary.line("%s", text.c_str());
}

}  // namespace orvi_bench
