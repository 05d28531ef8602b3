// The device, our allocator, helper processes and the summary of the benchmark program.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <random>

#include "address.h"
#include "bench_support.h"
#include "heap_manager/heap_check.h"
#include "heap_manager/heap_registry.h"
#include "heap_manager/shared_state.h"
#include "platform/host.h"
#include "wce_orvi.h"

// Gives the benchmark scenarios their common ground and reports their results. fresh_device moves
// the process to a newly named device and starts the library there. Scenarios then allocate
// through the orvi Allocator, whose verify step reads the device's shared state after the buffers
// are released. Work needing another process goes through start_helper, optionally read_line, then
// finish_helper, which must come last because it closes the pipes and reaps the child;
// parse_fields turns the printed text into numbers. The current device, its generation and the
// client id are plain globals without a lock.
extern char** environ;

namespace orvi_bench {

// --- Device -----------------------------------------------------------------------------------

namespace {
std::string current_device;
unsigned generation = 0;
}  // namespace

const std::string& device() { return current_device; }

// The pid keeps names of concurrently running benchmarks apart and the generation those within one
// process: pid 42 yields bench42-1, then bench42-2.
std::string new_device_name() {
    return format("bench%d-%u", static_cast<int>(getpid()), ++generation);
}

void adopt_device(const std::string& name) {
    // Only devices of this run are power-cycled: the first one may be a device of somebody else
    // that the process was attached to at load (see main.cpp).
    const std::string previous = current_device;
    // The trailing dash matters: without it, pid 12 would also claim bench123-1, a device of
    // another process.
    const std::string ours = format("bench%d-", static_cast<int>(getpid()));
    current_device = name;
    if (previous != name && previous.compare(0, ours.size(), ours) == 0) host::power_cycle(previous);
}

// Attaching comes before adopting, because adopting power-cycles the previous device of this run;
// when the attach fails, that device stays current and intact. When only the boot fails, the new
// device is already the current one.
bool fresh_device() {
    const std::string name = new_device_name();
    if (!host::attach(name)) return false;
    adopt_device(name);
    if (orvi_boot_init() != 1) {
        std::fprintf(stderr, "orvi_bench: the library did not start on device %s\n", name.c_str());
        return false;
    }
    return true;
}

uint32_t heap1_general_slot() {
    return static_cast<uint32_t>(containing_heap(state().heap1_base));
}

// --- Our allocator ----------------------------------------------------------------------------

namespace {

// Used for allocations and for the leak check, while orvi_free takes only an address. Changing it
// while buffers are live makes orvi_verify look at the wrong client's total.
uint32_t client = 0;

void* orvi_allocate(uint32_t size) { return addr_ptr<void>(orvi_malloc(size, client)); }
void orvi_release(void* buffer) { orvi_free(ptr_addr(buffer)); }

// A release that did not happen, or a heap left broken, would flatter the timing: once a
// scenario released everything, the client holds nothing and the device passes the heap check.
std::string orvi_verify() {
    if (state().id_total[client] != 0) {
        return format("client %u still holds %u bytes after the drain", client,
                      state().id_total[client]);
    }
    const heap_check_result check = heap_check_device();
    // An empty string means the check passed; verify_after depends on that.
    return check.sound ? std::string() : std::string("heap check: ") + check.message;
}

const Allocator orvi_allocator{"orvi", orvi_allocate, orvi_release, fresh_device, orvi_verify};

}  // namespace

const Allocator& orvi() { return orvi_allocator; }
void set_orvi_client(uint32_t id) { client = id; }
uint32_t orvi_client() { return client; }

// Both ends are inclusive: 1024 to 65536 gives a span of 64513, so a raw draw of 64513 becomes
// 1024 again. The plain remainder keeps the sequence identical across standard libraries, which a
// standard distribution object would not promise. Needs low <= high and less than the full 32-bit
// range.
std::vector<uint32_t> size_sequence(size_t count, uint32_t low, uint32_t high, uint32_t seed) {
    std::mt19937 generator(seed);  // mt19937's output is fixed by the standard
    std::vector<uint32_t> sizes(count);
    const uint32_t span = high - low + 1;
    for (uint32_t& size : sizes) size = low + static_cast<uint32_t>(generator() % span);
    return sizes;
}

void verify_after(benchmark::State& state, const Allocator& allocator) {
    if (allocator.verify == nullptr) return;
    if (const std::string fault = allocator.verify(); !fault.empty()) {
        state.SkipWithError(fault.c_str());
    }
}

// --- Helper processes -------------------------------------------------------------------------

std::string self_path() {
    char path[4096];
    // readlink writes no terminator, so one byte is held back for it. Failure yields an empty
    // path.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    path[length] = 0;
    return path;
}

bool start_helper(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                  Helper& helper, const std::string& other_program) {
    const std::string program = other_program.empty() ? self_path() : other_program;
    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry != nullptr; ++entry) env_strings.emplace_back(*entry);
    for (const std::string& entry : extra_env) env_strings.push_back(entry);
    env_strings.push_back(std::string(helper_marker) + "=1");
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The pointers are taken only once env_strings is complete; a later push_back could move the
    // strings and leave them dangling. All of this is built before the fork, since the child must
    // not allocate.
    for (std::string& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int start[2];
    int output[2];
    // Close-on-exec drops the child's original pipe ends, while the copies dup2 makes survive the
    // exec. A helper that inherited the write end of its own stdin would never see it close.
    if (pipe2(start, O_CLOEXEC) != 0) return false;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(start[0]);
        close(start[1]);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(start[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        execve(program.c_str(), argv.data(), envp.data());
        // A failed exec shows up as exit code 127 in finish_helper. _exit skips the stdio flush,
        // which would print the parent's buffered output a second time.
        _exit(127);
    }
    // The parent must drop the child's ends: while it held output[1] itself, reading the output
    // would never reach end of file.
    close(start[0]);
    close(output[1]);
    if (pid < 0) {
        close(start[1]);
        close(output[0]);
        return false;
    }
    helper.pid = pid;
    helper.start_fd = start[1];
    helper.output_fd = output[0];
    return true;
}

// Reads one byte at a time so that nothing past the newline is consumed and finish_helper still
// gets the rest. At end of file an unterminated last line still counts; false means there was
// nothing left.
bool read_line(Helper& helper, std::string& line) {
    line.clear();
    char c;
    for (;;) {
        const ssize_t got = read(helper.output_fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return !line.empty();
        if (c == '\n') return true;
        line.push_back(c);
    }
}

// The order prevents a deadlock: closing stdin releases a helper waiting for end of file, and
// draining the output before waitpid keeps it from blocking on a full pipe.
int finish_helper(Helper& helper, std::string& rest) {
    if (helper.start_fd >= 0) close(helper.start_fd);
    helper.start_fd = -1;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(helper.output_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        rest.append(buffer, static_cast<size_t>(got));
    }
    close(helper.output_fd);
    helper.output_fd = -1;
    int status = 0;
    while (waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {
    }
    helper.pid = -1;
    // A death by signal is reported the way shells do it: signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// "pairs=100 refused=0" gives two entries. Words without '=' are skipped, a repeated name keeps
// its last value, and strtod stops at a trailing newline.
std::map<std::string, double> parse_fields(const std::string& line) {
    std::map<std::string, double> fields;
    size_t position = 0;
    while (position < line.size()) {
        // For the last word find returns npos, which min cuts to the line's length; position then
        // passes the end and the loop stops.
        const size_t end = std::min(line.find(' ', position), line.size());
        const std::string word = line.substr(position, end - position);
        const size_t equals = word.find('=');
        if (equals != std::string::npos) {
            fields[word.substr(0, equals)] = std::strtod(word.c_str() + equals + 1, nullptr);
        }
        position = end + 1;
    }
    return fields;
}

// --- Summary ----------------------------------------------------------------------------------

std::string format(const char* format, ...) {
    // Longer text is cut to 1023 characters. Summary::line prints straight to the stream and has
    // no such limit.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

const RunResult* Summary::find(const std::string& name) const {
    const auto run = results_.find(name);
    return run == results_.end() ? nullptr : &run->second;
}

// On false, value is left untouched, so callers preset it.
bool Summary::counter(const std::string& name, const std::string& counter, double& value) const {
    const RunResult* run = find(name);
    if (run == nullptr) return false;
    const auto found = run->counters.find(counter);
    if (found == run->counters.end()) return false;
    value = found->second;
    return true;
}

// Looks runs up as scenario/allocator plus suffix and leaves out peers that did not run or have no
// positive time, which also guards the division. A ratio below 1 means orvi took less time.
void Summary::compare_times(const std::string& scenario, const std::string& suffix,
                            const std::string& label) {
    const RunResult* ours = find(scenario + "/orvi" + suffix);
    if (ours == nullptr) return;
    std::string text = format("summary %s%s: orvi %.1f %s", scenario.c_str(), suffix.c_str(),
                              ours->ns_per_iteration, label.c_str());
    for (const char* peer : {"glibc", "jemalloc", "mimalloc"}) {
        const RunResult* theirs = find(scenario + "/" + peer + suffix);
        if (theirs == nullptr || theirs->ns_per_iteration <= 0) continue;
        text += format(", %s %.1f %s, ratio orvi/%s %.2f", peer, theirs->ns_per_iteration,
                       label.c_str(), peer, ours->ns_per_iteration / theirs->ns_per_iteration);
    }
    std::fprintf(out_, "%s\n", text.c_str());
}

void Summary::line(const char* format, ...) {
    std::fputs("summary ", out_);
    va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
    std::fputc('\n', out_);
}

// Verdicts are only collected here and come out together, in the order added, when print_targets
// runs. An unmeasured target ignores both met and value.
void Summary::target(const std::string& what, bool measured, bool met, const std::string& value) {
    const char* verdict = !measured ? "not measured" : met ? "met" : "not met";
    targets_.push_back("target " + what + ": " + verdict + (measured ? " (" + value + ")" : ""));
}

void Summary::print_targets() {
    for (const std::string& text : targets_) std::fprintf(out_, "%s\n", text.c_str());
}

}  // namespace orvi_bench
