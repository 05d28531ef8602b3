// The task lock's controls (platform/host.h), the same on every host: what the lock's record
// shows, with the lock word's ids turned into the OS's.
#include "platform/host.h"
#include "platform/task_lock.h"

namespace host {

uint32_t task_lock_depth() { return task_lock_host::depth(); }

uint32_t task_lock_next_holder() {
    const uint32_t next = task_lock::state().next;
    return next == 0 ? 0 : task_lock_host::os_thread_id(next);
}

uint32_t task_lock_queued_waiters() { return task_lock::state().queued; }

task_lock_word task_lock_holder() {
    const task_lock::word_state word = task_lock::state();
    return {word.thread == 0 ? 0 : task_lock_host::os_thread_id(word.thread), word.handed,
            word.waited_for};
}

}  // namespace host
