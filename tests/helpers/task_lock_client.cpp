// Helper process of the task lock tests (tests/win32/task_lock_test.cpp and
// tests/reliability/task_lock_storm_test.cpp). Links the library's objects. One command:
//   take          takes the task lock, however long that takes, prints "taken", gives it back
//   hold MS       takes the task lock, prints "held", sleeps MS milliseconds, then allocates and
//                 releases a buffer under it, gives it back and prints "released"
//   storm ID...   one thread per client ID (of HEAP1) that allocates and releases until the
//                 process is killed. Each buffer carries a tag of its own in its first word and
//                 a pattern every 64 bytes and in its last byte, checked before its release: a
//                 buffer lent twice is found when its other holder wrote it. A violation prints
//                 "violation ID ADDRESS WHAT" and ends the process with status 1.
// Every line is flushed at once: the tests kill this process and read what it wrote.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
