// Claims (platform.h): one shared-memory object per claim and device, "/orvi.<system>.claimN",
// and an exclusive flock on an open file description of it that the holder opened for itself.
// The kernel lets go of the flock when the last descriptor of that description closes, which the
// end of the holder's process does however it ends; no thread id is kept or asked after. Another
// thread, in this process or any other, opens a description of its own and so finds the claim
// held. flock needs nothing of the kernel's robust lists, so it also works under qemu's user mode.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/host.h"
#include "platform/platform.h"

namespace {

// The description through which this process holds each claim, -1 when it holds none. Written
// only by the thread that takes or frees the claim.
struct held_claim {
    std::atomic<int> fd{-1};
};
held_claim held[zik_claims];

// The child of a fork shares its parent's descriptions: it drops its copies, so that the claim
// stays its parent's (and goes when the parent ends) and the child holds none.
void forget_claims_after_fork() {
    for (held_claim& claim : held) {
        const int fd = claim.fd.exchange(-1);
        if (fd >= 0) close(fd);
    }
}

}  // namespace

uint32_t zik_claim_take(uint32_t claim) {
    static const bool fork_handler_set =
        pthread_atfork(nullptr, nullptr, forget_claims_after_fork) == 0;
    (void)fork_handler_set;
    const std::string& system = host::system_name();
    if (claim >= zik_claims || system.empty()) return 0;
    char name[128];
    const int length = std::snprintf(name, sizeof name, "/orvi.%s.claim%u", system.c_str(), claim);
    if (length < 0 || static_cast<size_t>(length) >= sizeof name) return 0;
    const int fd = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return 0;
    }
    held[claim].fd.store(fd);
    return 1;
}

void zik_claim_free(uint32_t claim) {
    if (claim >= zik_claims) return;
    // The flock goes with the last descriptor of its description.
    const int fd = held[claim].fd.exchange(-1);
    if (fd >= 0) close(fd);
}
