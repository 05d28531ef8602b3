// Helper process of the task lock tests (tests/win32/task_lock_test.cpp and
// tests/reliability/task_lock_storm_test.cpp). Links the library's objects. One command:
//   take          takes the task lock, however long that takes, prints "taken", gives it back
//   hold MS       takes the task lock, prints "held", sleeps MS milliseconds, then allocates and
//                 releases a buffer under it, gives it back and prints "released"
//   hold-when GO DONE  waits until the file GO exists, takes the task lock, prints "held", waits
//                 until the file DONE exists, gives it back and prints "released"
//   take-at PRIO  runs at SCHED_FIFO priority PRIO (0: as started), takes the task lock, prints
//                 "taken NS" (the monotonic clock), holds it 2 ms and gives it back; on Win32 at
//                 thread priority PRIO, printing "taken"
//   inversion CPU (Linux) the priority inversion scene on CPU: L (priority 10) holds the lock, M
//                 (20) spins, H (30) asks for the lock; prints "H first" when H's call returned
//                 while M still spun, "M first" when M was stopped first (after 300 ms), and
//                 "refused" when real-time scheduling is refused
//   storm ID...   one thread per client ID (of HEAP1) that allocates and releases until the
//                 process is killed. Each buffer carries a tag of its own in its first word and
//                 a pattern every 64 bytes and in its last byte, checked before its release: a
//                 buffer lent twice is found when its other holder wrote it. A violation prints
//                 "violation ID ADDRESS WHAT" and ends the process with status 1.
// Every line is flushed at once: the tests kill this process and read what it wrote.
#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <time.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "address.h"
#include "platform/platform.h"
#include "wce_orvi.h"

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

[[noreturn]] void violation(uint32_t id, uint32_t address, const char* what) {
    std::printf("violation %u 0x%x %s\n", id, address, what);
    std::fflush(stdout);
    std::_Exit(1);
}

struct held_buffer {
    uint32_t address;
    uint32_t size;
    uint32_t tag;
    uint8_t pattern;
};

void stamp(const held_buffer& buffer) {
    uint8_t* bytes = addr_ptr(buffer.address);
    std::memset(bytes, buffer.pattern, buffer.size);
    std::memcpy(bytes, &buffer.tag, sizeof buffer.tag);
}

void check(uint32_t id, const held_buffer& buffer) {
    const uint8_t* bytes = addr_ptr(buffer.address);
    uint32_t tag = 0;
    std::memcpy(&tag, bytes, sizeof tag);
    if (tag != buffer.tag) violation(id, buffer.address, "its tag was overwritten");
    for (uint32_t i = 64; i < buffer.size; i += 64) {
        if (bytes[i] != buffer.pattern) violation(id, buffer.address + i, "its pattern changed");
    }
    if (bytes[buffer.size - 1] != buffer.pattern && buffer.size > sizeof tag) {
        violation(id, buffer.address + buffer.size - 1, "its last byte changed");
    }
}

[[noreturn]] void churn(uint32_t id, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<held_buffer> held;
    uint32_t next_tag = random();
    for (;;) {
        if (held.size() < 12 && random() % 3 != 0) {
            const uint32_t size = 4 + random() % 6000;
            const uint32_t address = orvi_malloc(size, id);
            if (address == 0) continue;
            if (address % 1024 != 0) violation(id, address, "off a 1 KB boundary");
            held.push_back({address, size, next_tag++, static_cast<uint8_t>(random())});
            stamp(held.back());
        } else if (!held.empty()) {
            const size_t pick = random() % held.size();
            check(id, held[pick]);
            orvi_free(held[pick].address);
            held.erase(held.begin() + static_cast<long>(pick));
        }
    }
}

void await_file(const char* path) {
    while (!std::filesystem::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

#if !defined(_WIN32)
uint64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// A thread at SCHED_FIFO `priority` on `cpu`; false when the OS refuses it.
bool start_fifo(pthread_t* thread, int cpu, int priority, void* (*body)(void*)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    const sched_param param{priority};
    pthread_attr_setschedparam(&attr, &param);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(cpu, &cpus);
    pthread_attr_setaffinity_np(&attr, sizeof cpus, &cpus);
    const bool started = pthread_create(thread, &attr, body, nullptr) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

struct inversion_scene {
    std::atomic<bool> low_holds{false}, low_may_release{false}, spinning{false}, stop_spin{false};
    std::atomic<bool> high_returned{false};
} scene;

void* low(void*) {
    zik_task_lock();
    scene.low_holds = true;
    while (!scene.low_may_release) {
    }
    zik_task_free();
    return nullptr;
}

void* middle(void*) {
    // Bounded: stopped by the scene, and by itself after 300 ms whatever happens.
    const uint64_t until = monotonic_ns() + 300000000u;
    scene.spinning = true;
    while (!scene.stop_spin && monotonic_ns() < until) {
    }
    return nullptr;
}

void* high(void*) {
    zik_task_lock();
    scene.high_returned = true;
    zik_task_free();
    return nullptr;
}

int inversion(int cpu) {
    // The scene's director runs above the three on their CPU, asleep but for its looks.
    pthread_t threads[3];
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(cpu, &cpus);
    const sched_param director{40};
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0 ||
        sched_setscheduler(0, SCHED_FIFO, &director) != 0 ||
        !start_fifo(&threads[0], cpu, 10, low)) {
        say("refused");
        return 0;
    }
    const auto look = [] { std::this_thread::sleep_for(std::chrono::microseconds(500)); };
    while (!scene.low_holds) look();
    if (!start_fifo(&threads[1], cpu, 20, middle)) return 3;
    while (!scene.spinning) look();
    // From here L may give the lock back, if it ever runs again before M stops.
    scene.low_may_release = true;
    if (!start_fifo(&threads[2], cpu, 30, high)) return 3;
    bool high_first = false;
    for (int looks = 0; looks < 400 && !high_first; ++looks) {
        look();
        high_first = scene.high_returned;
    }
    scene.stop_spin = true;
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    say(high_first ? "H first" : "M first");
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "take") {
        zik_task_lock();
        say("taken");
        zik_task_free();
        return 0;
    }
    if (command == "hold" && argc > 2) {
        zik_task_lock();
        say("held");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(argv[2], nullptr, 10)));
        orvi_free(orvi_malloc(1000, 0));
        zik_task_free();
        say("released");
        return 0;
    }
    if (command == "hold-when" && argc > 3) {
        await_file(argv[2]);
        zik_task_lock();
        say("held");
        await_file(argv[3]);
        zik_task_free();
        say("released");
        return 0;
    }
#if defined(_WIN32)
    if (command == "take-at" && argc > 2) {
        if (SetThreadPriority(GetCurrentThread(), std::atoi(argv[2])) == 0) {
            say("refused");
            return 0;
        }
        zik_task_lock();
        say("taken");
        zik_task_free();
        return 0;
    }
#else
    if (command == "take-at" && argc > 2) {
        const sched_param param{static_cast<int>(std::strtol(argv[2], nullptr, 10))};
        if (param.sched_priority > 0 && sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
            say("refused");
            return 0;
        }
        zik_task_lock();
        std::printf("taken %llu\n", static_cast<unsigned long long>(monotonic_ns()));
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        zik_task_free();
        return 0;
    }
    if (command == "inversion" && argc > 2) return inversion(std::atoi(argv[2]));
#endif
    if (command == "storm" && argc > 2) {
        // A seed of this process's own, so that processes that follow each other differ.
        const uint32_t seed = std::random_device{}() ^
                              static_cast<uint32_t>(
                                  std::chrono::steady_clock::now().time_since_epoch().count());
        std::vector<std::thread> threads;
        for (int i = 2; i < argc; ++i) {
            const uint32_t id = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10));
            threads.emplace_back([id, seed, i] { churn(id, seed * 31 + static_cast<uint32_t>(i)); });
        }
        say("storming");
        for (std::thread& thread : threads) thread.join();
        return 0;
    }
    std::fprintf(stderr, "task_lock_client: bad command\n");
    return 2;
}
