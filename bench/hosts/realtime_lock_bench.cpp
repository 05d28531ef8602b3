// The task lock as a real-time device sees it, on Linux, each figure beside peers measured in the
// same run. On the device ORVI_SYSTEM names, attached at load (run it under a device of its own).
//
//   orvi_realtime_lock_bench inversion [ROUNDS]
//       One CPU, three SCHED_FIFO threads: L (10) churns an allocation and release under the
//       lock, M (20) wakes and spins for 300 ms (bounded), H (30) wakes 10 ms into the spin and
//       asks for the lock once. H's wait per round, for the task lock (around orvi_malloc and
//       orvi_free), a PTHREAD_PRIO_INHERIT mutex and a plain mutex around the same calls:
//       "inversion LOCK rounds_over_1ms N worst_us W median_us M"
//   orvi_realtime_lock_bench churn [PROCESSES] [MS]
//       PROCESSES processes (8), each pinned to a CPU of its own, churn free + malloc pairs on a
//       ring of 16 live buffers for MS milliseconds (1000), the clock read around every call:
//       once on HEAP1 of the device, once on a block heap of their own in shared memory behind a
//       process-shared robust mutex. "churn LOCK processes N pairs_per_s T p50_ns .. max_ns .."
//       And one process alone on each: the same lines with processes 1.
//   orvi_realtime_lock_bench sections
//       The calls that hold the lock longest, each alone on a fresh device, the longest of 20
//       runs: "section CALL max_us M" (a call alone holds the lock for about its whole length).
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "heap_engine/block_heap.h"
#include "heap_manager/heap_check.h"
#include "platform/platform.h"
#include "platform/task_lock.h"
#include "wce_orvi.h"

namespace {

uint64_t now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void pin_to(int cpu) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(cpu, &cpus);
    sched_setaffinity(0, sizeof cpus, &cpus);
}

std::vector<int> usable_cpus() {
    cpu_set_t cpus;
    sched_getaffinity(0, sizeof cpus, &cpus);
    std::vector<int> list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) list.push_back(cpu);
    }
    return list;
}

// ---- the priority inversion scene ----

enum class guard_kind { task_lock, inheriting_mutex, plain_mutex };
const char* const guard_names[] = {"task_lock", "pi_mutex", "plain_mutex"};

pthread_mutex_t scene_mutex;
guard_kind scene_guard;
std::atomic<bool> low_stop, middle_go, high_go, scene_over;
std::atomic<uint64_t> high_waited_ns;

// One allocation and release of HEAP1 under the guard: under the task lock that is the call's own
// lock; under a mutex, the mutex around the call.
void guarded_call() {
    if (scene_guard != guard_kind::task_lock) pthread_mutex_lock(&scene_mutex);
    orvi_free(orvi_malloc(1000, 0));
    if (scene_guard != guard_kind::task_lock) pthread_mutex_unlock(&scene_mutex);
}

void* low_body(void*) {
    while (!low_stop) guarded_call();
    return nullptr;
}

void* middle_body(void*) {
    while (!middle_go) usleep(100);
    const uint64_t until = now_ns() + 300000000u;  // the spinner's bound
    while (now_ns() < until && !scene_over) {
    }
    return nullptr;
}

void* high_body(void*) {
    // A task of the device lives long: it has its lock identity (on this host read once from
    // /proc, tens of microseconds) before the scene, as it would from any earlier call.
    task_lock_host::this_thread();
    while (!high_go) usleep(100);
    const uint64_t asked = now_ns();
    if (scene_guard != guard_kind::task_lock) pthread_mutex_lock(&scene_mutex);
    else zik_task_lock();
    high_waited_ns = now_ns() - asked;
    orvi_free(orvi_malloc(1000, 0));
    if (scene_guard != guard_kind::task_lock) pthread_mutex_unlock(&scene_mutex);
    else zik_task_free();
    return nullptr;
}

bool start_fifo(pthread_t* thread, int priority, void* (*body)(void*)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    const sched_param param{priority};
    pthread_attr_setschedparam(&attr, &param);
    const bool started = pthread_create(thread, &attr, body, nullptr) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

// One round: H's wait in ns, or ~0 when real-time threads are refused.
uint64_t inversion_round(guard_kind guard) {
    scene_guard = guard;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (guard == guard_kind::inheriting_mutex) pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&scene_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    low_stop = middle_go = high_go = scene_over = false;
    pthread_t low, middle, high;
    if (!start_fifo(&low, 10, low_body)) return ~uint64_t{0};
    start_fifo(&middle, 20, middle_body);
    start_fifo(&high, 30, high_body);
    usleep(5000);
    middle_go = true;
    usleep(10000);
    high_go = true;
    // The director (priority 40) looks every 5 ms until H has its answer or the spin is over.
    for (int look = 0; look < 70 && high_waited_ns == 0; ++look) usleep(5000);
    scene_over = true;
    low_stop = true;
    pthread_join(high, nullptr);
    pthread_join(middle, nullptr);
    pthread_join(low, nullptr);
    pthread_mutex_destroy(&scene_mutex);
    const uint64_t waited = high_waited_ns.exchange(0);
    return waited;
}

int inversion(int rounds) {
    const std::vector<int> cpus = usable_cpus();
    pin_to(cpus.back());
    const sched_param director{40};
    if (sched_setscheduler(0, SCHED_FIFO, &director) != 0) {
        std::printf("inversion refused: no SCHED_FIFO here (%s)\n", std::strerror(errno));
        return 0;
    }
    if (orvi_boot_init() != 1) return 1;
    std::vector<uint64_t> waits[3];
    // The three locks take turns round by round, so that the machine's moods fall on all alike.
    for (int round = 0; round < rounds; ++round) {
        for (int guard = 0; guard < 3; ++guard) {
            const uint64_t waited = inversion_round(static_cast<guard_kind>(guard));
            if (waited == ~uint64_t{0}) {
                std::printf("inversion refused: no SCHED_FIFO threads here\n");
                return 0;
            }
            waits[guard].push_back(waited);
        }
    }
    for (int guard = 0; guard < 3; ++guard) {
        std::vector<uint64_t>& w = waits[guard];
        std::sort(w.begin(), w.end());
        const long over = std::count_if(w.begin(), w.end(), [](uint64_t ns) { return ns >= 1000000; });
        std::printf("inversion %s rounds %d rounds_over_1ms %ld worst_us %.1f median_us %.1f\n",
                    guard_names[guard], rounds, over, w.back() / 1e3, w[w.size() / 2] / 1e3);
    }
    return 0;
}

// ---- the churn ----

#if defined(MAP_32BIT)
constexpr int below_4gib = MAP_32BIT;
#else
constexpr int below_4gib = 0;  // a 32-bit target: every address lies below 4 GiB
#endif

constexpr uint32_t live = 16;
constexpr uint32_t peer_heap_size = 8u << 20;
constexpr size_t samples_per_worker = 1u << 23;

struct peer_heap {
    pthread_mutex_t mutex;
    mem_heap heap;
};

struct churn_sheet {
    std::atomic<uint32_t> ready;
    std::atomic<uint32_t> go;
    uint64_t pairs[64];
    uint64_t elapsed_ns[64];
};

uint32_t ring_size(uint32_t step) { return 1024u << ((step * 7u + 3u) % 7u); }

// A worker: PAIRS of free + malloc for `ms`, each call timed into `samples`.
template <typename Malloc, typename Free>
void churn_worker(churn_sheet* sheet, int index, uint32_t ms, uint32_t* samples, Malloc take,
                  Free give) {
    uint32_t ring[live];
    for (uint32_t i = 0; i < live; ++i) ring[i] = take(ring_size(i));
    sheet->ready.fetch_add(1);
    while (sheet->go.load() == 0) {
    }
    const uint64_t began = now_ns();
    const uint64_t until = began + uint64_t{ms} * 1000000u;
    uint64_t pairs = 0;
    size_t sample = 0;
    uint64_t before = now_ns();
    for (uint32_t step = live; before < until; ++step) {
        const uint32_t slot = step % live;
        give(ring[slot]);
        const uint64_t between = now_ns();
        ring[slot] = take(ring_size(step));
        const uint64_t after = now_ns();
        if (sample + 2 <= samples_per_worker) {
            samples[sample++] = static_cast<uint32_t>(std::min<uint64_t>(between - before, ~0u));
            samples[sample++] = static_cast<uint32_t>(std::min<uint64_t>(after - between, ~0u));
        }
        before = after;
        ++pairs;
    }
    sheet->pairs[index] = pairs;
    sheet->elapsed_ns[index] = before - began;
    for (uint32_t i = 0; i < live; ++i) give(ring[i]);
}

template <typename Malloc, typename Free>
void churn_run(const char* name, int processes, uint32_t ms, Malloc take, Free give) {
    const std::vector<int> cpus = usable_cpus();
    auto* sheet = static_cast<churn_sheet*>(mmap(nullptr, sizeof(churn_sheet), PROT_READ | PROT_WRITE,
                                                 MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    const size_t sample_bytes = samples_per_worker * sizeof(uint32_t) * static_cast<size_t>(processes);
    auto* samples = static_cast<uint32_t*>(mmap(nullptr, sample_bytes, PROT_READ | PROT_WRITE,
                                                MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    std::memset(static_cast<void*>(sheet), 0, sizeof *sheet);
    std::vector<pid_t> pids;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            pin_to(cpus[static_cast<size_t>(i) % cpus.size()]);
            churn_worker(sheet, i, ms, samples + samples_per_worker * static_cast<size_t>(i), take, give);
            _exit(0);
        }
        pids.push_back(pid);
    }
    while (sheet->ready.load() < static_cast<uint32_t>(processes)) usleep(100);
    sheet->go = 1;
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    std::vector<uint32_t> all;
    double throughput = 0;
    for (int i = 0; i < processes; ++i) {
        const uint32_t* mine = samples + samples_per_worker * static_cast<size_t>(i);
        const size_t count = std::min<size_t>(sheet->pairs[i] * 2, samples_per_worker);
        all.insert(all.end(), mine, mine + count);
        throughput += sheet->pairs[i] * 1e9 / static_cast<double>(sheet->elapsed_ns[i]);
    }
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
    std::printf("churn %s processes %d pairs_per_s %.0f p50_ns %u p99_ns %u p999_ns %u max_ns %u\n",
                name, processes, throughput, at(0.5), at(0.99), at(0.999), all.back());
    munmap(samples, sample_bytes);
    munmap(sheet, sizeof *sheet);
}

int churn(int processes, uint32_t ms) {
    if (orvi_boot_init() != 1) return 1;
    // The peer: a block heap of its own in shared memory below 4 GiB, behind a robust mutex.
    auto* peer = static_cast<peer_heap*>(mmap(nullptr, sizeof(peer_heap) + peer_heap_size,
                                              PROT_READ | PROT_WRITE,
                                              MAP_SHARED | MAP_ANONYMOUS | below_4gib, -1, 0));
    if (peer == MAP_FAILED) return 1;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&peer->mutex, &attr);
    mem_heap_init(&peer->heap, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(peer + 1)),
                  peer_heap_size);
    const auto peer_lock = [peer] {
        if (pthread_mutex_lock(&peer->mutex) == EOWNERDEAD) pthread_mutex_consistent(&peer->mutex);
    };
    const auto ours_take = [](uint32_t size) { return orvi_malloc(size, 0); };
    const auto ours_give = [](uint32_t address) { orvi_free(address); };
    const auto peer_take = [peer, peer_lock](uint32_t size) {
        peer_lock();
        const uint32_t address = mem_malloc_under_lock(&peer->heap, size, 0, 0, nullptr);
        pthread_mutex_unlock(&peer->mutex);
        return address;
    };
    const auto peer_give = [peer, peer_lock](uint32_t address) {
        peer_lock();
        mem_free_under_lock(&peer->heap, address, 0, 0);
        pthread_mutex_unlock(&peer->mutex);
    };
    churn_run("task_lock", processes, ms, ours_take, ours_give);
    churn_run("robust_mutex", processes, ms, peer_take, peer_give);
    churn_run("task_lock", 1, ms, ours_take, ours_give);
    churn_run("robust_mutex", 1, ms, peer_take, peer_give);
    return 0;
}

// ---- the longest critical sections ----

template <typename Call>
void time_section(const char* name, Call call) {
    uint64_t longest = 0;
    for (int run = 0; run < 20; ++run) {
        const uint64_t began = now_ns();
        call();
        longest = std::max(longest, now_ns() - began);
    }
    std::printf("section %s max_us %.1f\n", name, longest / 1e3);
}

int sections() {
    if (orvi_boot_init() != 1) return 1;
    time_section("malloc_free_1KB", [] { orvi_free(orvi_malloc(1024, 0)); });
    // Fill HEAP1 with 1 KB buffers, so that a far request walks a long chain.
    std::vector<uint32_t> held;
    for (uint32_t address; (address = orvi_malloc(1024, 0)) != 0 && held.size() < 4000;) held.push_back(address);
    for (size_t i = 0; i < held.size(); i += 2) orvi_free(held[i]);
    time_section("malloc_free_64KB_fragmented", [] { orvi_free(orvi_malloc(65536, 0)); });
    time_section("heap_check_device_fragmented", [] {
        zik_task_lock();
        heap_check_device();
        zik_task_free();
    });
    for (size_t i = 1; i < held.size(); i += 2) orvi_free(held[i]);
    time_section("graphics_grow_and_shrink", [] { orvi_free(orvi_malloc(0xA00000, 3)); });
    time_section("carve_out_take_and_give_back", [] { orvi_free(orvi_malloc(0x100000, 2)); });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "inversion") return inversion(argc > 2 ? std::atoi(argv[2]) : 20);
    if (mode == "churn") {
        return churn(argc > 2 ? std::atoi(argv[2]) : 8,
                     argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 1000);
    }
    if (mode == "sections") return sections();
    std::fprintf(stderr,
                 "usage: orvi_realtime_lock_bench inversion [ROUNDS] | churn [PROCESSES] [MS] | sections\n");
    return 2;
}
