// The Linux side of the test support: memory below 4 GiB, and helper processes started with
// posix_spawn (through the emulator of a cross build), stopped with SIGSTOP and reaped with
// waitpid.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <sstream>

#include "support/device.h"

extern char** environ;

namespace orvi_test {

LowMemory::LowMemory(uint32_t size) : size_(size) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(__x86_64__)
    // Asks the kernel for an address in the low 2 GiB; without the flag a 64-bit process is
    // normally given a much higher one.
    flags |= MAP_32BIT;  // the block heap works on 32-bit addresses
#endif
    // The sum below is made in 64 bits so that it cannot wrap. A block may end exactly at 4 GiB:
    // 0xFFFFF000 + 0x1000 is 0x100000000, which is not above the limit.
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (memory == MAP_FAILED ||
        uint64_t{reinterpret_cast<uintptr_t>(memory)} + size > (uint64_t{1} << 32)) {
        ADD_FAILURE() << "no memory below 4 GiB for the test";
        if (memory != MAP_FAILED) munmap(memory, size);
        // address_ stays 0 here, which tells the destructor that there is nothing to unmap.
        return;
    }
    address_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(memory));
}

LowMemory::~LowMemory() {
    if (address_ != 0) munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(address_)), size_);
}

namespace {

// This process's environment with `changes` made; an empty value removes the variable when
// `empty_removes`, and is set empty otherwise.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& changes,
                                           bool empty_removes) {
    // A map leaves one entry for each name, so a change replaces the inherited value instead of
    // standing beside it.
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        // Split at the first '=', since a value may hold more of them: "A=b=c" is name "A" with
        // value "b=c".
        if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [key, value] : changes) {
        if (value.empty() && empty_removes) values.erase(key);
        else values[key] = value;
    }
    std::vector<std::string> result;
    for (const auto& [key, value] : values) result.push_back(key + "=" + value);
    return result;
}

// Starts the target command for `path` and returns its pid, or -1 with a test failure recorded. A
// negative descriptor leaves the child with this process's own stream; the caller keeps ownership
// of both descriptors.
int spawn(const std::string& path, const std::vector<std::string>& args,
          std::vector<std::string> env_text, int output_fd, int error_fd) {
    std::vector<std::string> argv_text = target_command(path);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of argv_text, which must not grow or change until the
    // spawn call is done.
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    if (error_fd >= 0) posix_spawn_file_actions_adddup2(&actions, error_fd, STDERR_FILENO);
    pid_t pid = -1;
    // argv[0] is the emulator when there is one, hence the search on PATH. The call returns its
    // error number rather than setting errno.
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << path << ": error " << error;
        return -1;
    }
    return pid;
}

}  // namespace

std::vector<std::string> target_command(const std::string& program) {
    std::vector<std::string> command;
#ifdef ORVI_TEST_EMULATOR
    // Without a binfmt handler the host kernel cannot run a target program itself.
    std::istringstream words(ORVI_TEST_EMULATOR);
    // The emulator setting may carry options: it is cut at white space, and each word becomes an
    // argument ahead of the program.
    for (std::string word; words >> word;) command.push_back(word);
#endif
    command.push_back(program);
    return command;
}

int start_helper(const std::string& name, const std::vector<std::string>& args,
                 const std::string& device, const std::map<std::string, std::string>& extra_env,
                 const std::string& output_path) {
    int fd = -1;
    if (!output_path.empty()) fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::map<std::string, std::string> changes = extra_env;
    // emplace keeps an entry that is already there, so an ORVI_SYSTEM in extra_env wins over
    // `device`.
    changes.emplace("ORVI_SYSTEM", device);
    const int pid = spawn(helper_path(name), args, child_environment(changes, false), fd, -1);
    // The child has its own duplicate by now; keeping this one would leak a descriptor with each
    // helper started.
    if (fd >= 0) close(fd);
    return pid;
}

int start_program(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env_changes,
                  const std::string& output_path, const std::string& error_path) {
    const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int pid = spawn(program, args, child_environment(env_changes, true), out, err);
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    return pid;
}

int wait_helper(int pid) {
    if (pid < 0) return -1;
    int status = 0;
    // This collects the child, so a second wait for the same pid gives -1. A wait broken off by a
    // signal handler is simply taken up again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A helper ended by kill_helper gives 128 + 9 = 137, which is killed_status.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

namespace {

// Whether the helper is in `state` now (1), not (0), or is no child to be waited for (-1). The
// look leaves the state to be waited for (WNOWAIT): a stop stays seen for as long as it lasts.
int helper_in_state(int pid, int state) {
    if (pid <= 0) return -1;
    // Zeroed because waitid also succeeds when WNOHANG finds nothing to report; si_pid is then 0
    // and not the pid asked for.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, state | WNOHANG | WNOWAIT) < 0) {
        if (errno != EINTR) return -1;
    }
    return info.si_pid == pid ? 1 : 0;
}

}  // namespace

// An exit not yet reported means running. The -1 for a pid that is no child counts as not running,
// so wait_helper_stopped gives up on it at once.
bool helper_running(int pid) { return helper_in_state(pid, WEXITED) == 0; }

bool helper_stopped(int pid) { return helper_in_state(pid, WSTOPPED) == 1; }

void stop_helper(int pid) {
    // The check matters in each function here that sends a signal: kill takes 0 as the caller's
    // own process group and -1, which a failed start returns, as every process it may signal.
    if (pid > 0) kill(pid, SIGSTOP);
}

void resume_helper(int pid) {
    if (pid > 0) kill(pid, SIGCONT);
}

std::string helper_path(const std::string& name) {
    return std::string(ORVI_TEST_HELPER_DIR) + "/" + name;
}

std::string process_tag() { return std::to_string(getpid()); }

size_t open_handle_count() {
    size_t count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (readdir(folder) != nullptr) ++count;
        closedir(folder);
    }
    return count;
}

void kill_helper(int pid) {
    // The ended child stays in the process table until wait_helper collects it.
    if (pid > 0) kill(pid, SIGKILL);
}

// True says that the signal was sent, not that the program has ended; it may handle SIGINT and
// take its time.
bool interrupt_program(int pid) { return pid > 0 && kill(pid, SIGINT) == 0; }

}  // namespace orvi_test
