// image_read: every reading command of orvictl on a saved image against the same command on the
// live device it was saved from, in the same run. The device holds a few hundred buffers of
// this process's in every general heap, and a record of some thousand decisions; the image is
// saved once, without data. Each iteration is one orvictl process, its output thrown away: on
// an image it makes the image a scratch device of its own first, which is what is weighed.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "bench_support.h"
#include "wce_orvi.h"

extern char** environ;

namespace orvi_bench {

namespace {

const char* const orvictl_path = ORVI_BENCH_ORVICTL_PATH;  // empty when the build has no tools

const std::vector<std::vector<std::string>> read_commands = {
    {"status"}, {"map"}, {"check"}, {"log"}, {"watch", "--once"},
};

std::string image_path() { return format("/tmp/orvi_bench_image_%d.img", static_cast<int>(getpid())); }

// Runs orvictl with `args`, output to /dev/null; its exit code, or -1.
int run_orvictl(const std::vector<std::string>& args) {
    std::vector<const char*> argv{orvictl_path};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, orvictl_path, &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh device with buffers in every general heap and a record of some thousand decisions,
// and its image; false when either cannot be made.
bool prepare_device_and_image() {
    static std::string prepared;  // the device the image is of
    if (!prepared.empty() && prepared == device()) return true;
    if (!fresh_device()) return false;
    const uint32_t clients[] = {0, 10, 9, 1};  // HEAP1, small heap, big heap, HEAP1 again
    const std::vector<uint32_t> sizes = size_sequence(400, 64, 16384, 20270103);
    for (size_t i = 0; i < sizes.size(); ++i) {
        const uint32_t buffer = orvi_malloc(sizes[i], clients[i % 4]);
        if (buffer != 0 && i % 3 == 0) orvi_free(buffer);  // holes, and releases in the record
    }
    if (run_orvictl({"--system", device(), "save", image_path()}) != 0) return false;
    prepared = device();
    return true;
}

void read_command(benchmark::State& state, std::vector<std::string> command, bool from_image) {
    if (!prepare_device_and_image()) {
        state.SkipWithError("no device or no image");
        return;
    }
    std::vector<std::string> args = from_image ? std::vector<std::string>{"--image", image_path()}
                                               : std::vector<std::string>{"--system", device()};
    args.insert(args.end(), command.begin(), command.end());
    for (auto _ : state) {
        const int code = run_orvictl(args);
        if (code != 0) {
            state.SkipWithError(format("orvictl %s exited %d", command[0].c_str(), code).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

void register_image_read() {
    if (*orvictl_path == 0) return;
    for (const std::vector<std::string>& command : read_commands) {
        for (const bool from_image : {false, true}) {
            benchmark::RegisterBenchmark(
                format("image_read/%s/%s", from_image ? "image" : "live", command[0].c_str()).c_str(), read_command,
                command, from_image)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
        }
    }
}

void summarize_image_read(Summary& summary) {
    std::remove(image_path().c_str());
    if (*orvictl_path == 0) {
        summary.line("image_read: not measured, this build has no orvictl (ORVI_BUILD_TOOLS=OFF)");
        return;
    }
    std::string text = "image_read (each orvictl command on an image / on the live device, ms per run):";
    for (const std::vector<std::string>& command : read_commands) {
        const RunResult* live = summary.find("image_read/live/" + command[0]);
        const RunResult* image = summary.find("image_read/image/" + command[0]);
        if (live == nullptr || image == nullptr) continue;
        text += format(" %s %.2f/%.2f = %.2f;", command[0].c_str(), image->ns_per_iteration / 1e6,
                       live->ns_per_iteration / 1e6, image->ns_per_iteration / live->ns_per_iteration);
    }
    summary.line("%s", text.c_str());
}

}  // namespace orvi_bench
