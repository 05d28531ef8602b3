// Time and place of the calling thread (os_stamp_now). The ids are asked of the kernel once per
// thread; the time is the kernel's tick, which the vDSO reads without a system call in a few
// nanoseconds (the precise clock costs five times as much, as much as the rest of the record).
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

[[gnu::tls_model("initial-exec")]] thread_local uint32_t own_process = 0;
[[gnu::tls_model("initial-exec")]] thread_local uint32_t own_thread = 0;

// The child of a fork is another process and another thread.
void forget_ids_after_fork() {
    own_process = 0;
    own_thread = 0;
}

[[gnu::noinline]] void learn_ids() {
    static const bool fork_handler_set = pthread_atfork(nullptr, nullptr, forget_ids_after_fork) == 0;
    (void)fork_handler_set;
    own_process = static_cast<uint32_t>(getpid());
    own_thread = static_cast<uint32_t>(syscall(SYS_gettid));
}

}  // namespace

os_stamp os_stamp_now() {
    if (own_thread == 0) learn_ids();
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return {static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u,
            own_process, own_thread};
}
