// orvictl's OS needs on Linux: POSIX calls, fork and exec for the demo's clients.
#include <dirent.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tool_host.h"

namespace orvictl::tool_host {

const char* const host_name = "linux";

uint32_t process_id() { return static_cast<uint32_t>(getpid()); }

// The 1 replaces a value already set, which the redirections of ORVI_SYSTEM and ORVI_DEBUG need.
// An empty value leaves the variable set but empty; removing it takes unset_environment.
void set_environment(const char* name, const char* value) { setenv(name, value, 1); }

void unset_environment(const char* name) { unsetenv(name); }

// mprotect works on whole pages, so the range is widened to page bounds at both ends. With
// 4096-byte pages, address 0x1234 and length 0x100 give start 0x1000 and span 0x1000. Whatever
// else shares those pages becomes read-only too.
bool protect_read_only(uintptr_t address, size_t length, std::string* why) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = address & ~(page - 1);
    const size_t span = (address + length + page - 1) / page * page - start;
    if (mprotect(reinterpret_cast<void*>(start), span, PROT_READ) == 0) return true;
    *why = std::strerror(errno);
    return false;
}

// Faults the pages in for writing ahead of use, with the same rounding as protect_read_only. It is
// only a help: a failure is ignored, and without MADV_POPULATE_WRITE nothing happens.
void populate_for_writing(uintptr_t address, size_t length) {
#ifdef MADV_POPULATE_WRITE
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = address & ~(page - 1);
    const size_t span = (address + length + page - 1) / page * page - start;
    (void)madvise(reinterpret_cast<void*>(start), span, MADV_POPULATE_WRITE);
#else
    (void)address;
    (void)length;
#endif
}

int processes_on_device(const std::string& device) {
    // A device's objects are /dev/shm/orvi.NAME.*; a process that maps any of them is on it.
    const std::string prefix = "/dev/shm/orvi." + device + ".";
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return -1;
    int count = 0;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Keeps only the numeric entries of /proc, which are processes, and leaves out this one.
        // For a name such as "meminfo", strtol stops at the first letter and *end is not 0.
        if (*end != 0 || pid <= 0 || pid == self) continue;
        // A process that has ended meanwhile, or whose maps may not be read, yields no lines and
        // is not counted, so the result can be too low.
        std::ifstream maps("/proc/" + std::string(entry->d_name) + "/maps");
        for (std::string line; std::getline(maps, line);) {
            if (line.find(prefix) != std::string::npos) {
                count += 1;
                // One process usually maps several objects of the device; stopping at the first
                // match counts it once.
                break;
            }
        }
    }
    closedir(processes);
    return count;
}

std::string program_path() {
    char path[PATH_MAX];
    // readlink writes no terminating 0, so one byte is held back for it.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    path[length] = 0;
    return path;
}

const char library_path_separator = ':';

// mkstemp creates the file as well as choosing its name, so the name is already taken when it is
// returned. Removing the file is up to the caller, as run_report does.
std::string make_temporary_file(std::string* why) {
    char path[] = "/tmp/orvictl-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        *why = std::strerror(errno);
        return "";
    }
    close(fd);
    return path;
}

// True means only that the fork worked. If the program cannot be executed, the child exits with
// 127, which shows up later in wait_child. The first of the arguments is the program's own name,
// as in argv.
bool start_child(const std::string& program, const std::vector<std::string>& arguments,
                 child_process* child, std::string* why) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        *why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("cannot fork: ") + std::strerror(errno);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return false;
    }
    if (pid == 0) {
        // Standard output becomes the pipe. Both original descriptors are then closed, leaving the
        // child's standard output as its one hold on the write end.
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        std::vector<std::string> text = arguments;
        std::vector<char*> argv;
        for (std::string& word : text) argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
#ifdef ORVICTL_EMULATOR
        // A cross build run under a user-mode emulator: the host cannot run this program itself.
        std::istringstream words(ORVICTL_EMULATOR);
        std::vector<std::string> command;
        for (std::string word; words >> word;) command.push_back(word);
        command.push_back(program);
        // Skips the first argument, since program now stands in its place after the emulator's
        // words.
        command.insert(command.end(), text.begin() + 1, text.end());
        std::vector<char*> emulated;
        for (std::string& word : command) emulated.push_back(word.data());
        emulated.push_back(nullptr);
        execvp(emulated[0], emulated.data());
#endif
        // _exit, not exit: the child must not run the parent's exit handlers or flush its copies
        // of the parent's buffers.
        _exit(127);
    }
    // While the parent held a write end itself, read_child_output would never see the end of the
    // output.
    close(pipe_ends[1]);
    *child = child_process{pid, pid, pipe_ends[0]};
    return true;
}

// Reads until the write end is closed everywhere, retrying after a signal. Call it before
// wait_child: a child that fills the pipe blocks until someone reads. A second call returns empty
// text, as output is then -1.
std::string read_child_output(child_process* child) {
    std::string text;
    if (child->output < 0) return text;
    const int fd = static_cast<int>(child->output);
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    child->output = -1;
    return text;
}

int wait_child(child_process* child) {
    int status = 0;
    while (waitpid(static_cast<pid_t>(child->process), &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child killed by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// A type that a signal handler may write; the handler does nothing else, and the loops poll it
// through stop_requested.
volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int) { stop_signal = 1; }

}  // namespace

// Without SA_RESTART, so that a wait for a key or for the next frame ends at once.
void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() { return stop_signal != 0; }

void sleep_unless_stopped(uint32_t milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // On an interruption nanosleep stores the remaining time in left, so a signal other than a
    // stop resumes the wait without lengthening it. 2500 ms starts as 2 s and 500000000 ns.
    while (!stop_requested() && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool interactive() { return isatty(STDOUT_FILENO) && isatty(STDIN_FILENO); }

// 0 means that the width is unknown, for instance when the output goes to a file or a pipe.
size_t terminal_columns() {
    winsize size{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
    return 0;
}

}  // namespace orvictl::tool_host
