// Helper process for the host platform tests. It attaches at load to the device that
// ORVI_SYSTEM names, like any process of the library, and then runs one command:
//   peek PHYS FLAG [VALUE]  maps 4 bytes at PHYS, prints "VIRT OLD" (hex), then stores VALUE
//   count N                 waits for the start signal, then N times: takes the task lock two
//                           deep, reads the counter, leaves the inner level, writes the counter
//                           plus 1, leaves the outer level
//   hold                    takes the task lock, prints "held", and waits to be killed
//   take                    takes the task lock, however long that takes, and gives it back
//   busy MS                 waits for the start signal, then takes and gives back the task
//                           lock, again and again, for MS milliseconds
//   lines TAG N             waits for the start signal, then writes N debug lines tagged TAG
//   race DEVICE             waits for the start signal, attaches to DEVICE, adds 1 atomically to
//                           the last word of its shared section and prints the value it found
// The start signal lets processes that were started one after another begin at the same moment:
// each adds 1 to the ready word, then waits for the test to set the go word. The three words
// (counter, go, ready) are the first of HEAP1, shared by every process of the device.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "heap_manager/shared_state.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace {

uint32_t hex_arg(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 16)); }

volatile uint32_t* heap1_word(uint32_t index) {
    return reinterpret_cast<volatile uint32_t*>(
               static_cast<uintptr_t>(get_virtual_address(host::memory_banks[0].phys, 16, 0))) +
           index;
}

void wait_for_start() {
    __atomic_fetch_add(heap1_word(2), 1u, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(heap1_word(1), __ATOMIC_SEQ_CST) == 0) sched_yield();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string command = argv[1];
    if (command == "peek" && argc >= 4) {
        const uint32_t virt = get_virtual_address(hex_arg(argv[2]), 4, hex_arg(argv[3]));
        if (virt == 0) {
            std::printf("0 0\n");
            return 1;
        }
        volatile uint32_t* word = reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(virt));
        std::printf("%x %x\n", virt, *word);
        if (argc >= 5) *word = hex_arg(argv[4]);
        return 0;
    }
    if (command == "count" && argc >= 3) {
        const long rounds = std::strtol(argv[2], nullptr, 10);
        volatile uint32_t* word = heap1_word(0);
        wait_for_start();
        for (long i = 0; i < rounds; ++i) {
            zik_task_lock();
            zik_task_lock();
            const uint32_t value = *word;
            zik_task_free();  // the outer level still holds the lock
            sched_yield();    // invites another process into the window the lock must close
            *word = value + 1;
            zik_task_free();
        }
        return host::task_lock_depth() == 0 ? 0 : 3;
    }
    if (command == "hold") {
        zik_task_lock();
        std::printf("held\n");
        std::fflush(stdout);
        for (;;) pause();
    }
    if (command == "take") {
        zik_task_lock();
        zik_task_free();
        return 0;
    }
    if (command == "busy" && argc >= 3) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(std::strtol(argv[2], nullptr, 10));
        wait_for_start();
        while (std::chrono::steady_clock::now() < until) {
            zik_task_lock();
            zik_task_free();
        }
        return 0;
    }
    if (command == "lines" && argc >= 4) {
        const long count = std::strtol(argv[3], nullptr, 10);
        wait_for_start();
        for (long i = 0; i < count; ++i) {
            os_debug_print(u"[ORVI_DEBUG] %hs line %d: the quick brown fox jumps over the lazy dog, "
                           u"again and again, to make the line long enough to matter\r\n",
                           argv[2], static_cast<int32_t>(i));
        }
        return 0;
    }
    if (command == "race" && argc >= 3) {
        wait_for_start();
        if (!host::attach(argv[2])) return 4;
        auto* block = static_cast<uint8_t*>(os_shared_section(nullptr, 0, 0));
        if (block == nullptr) return 5;
        auto* last = reinterpret_cast<uint32_t*>(block + sizeof(shared_state) - 4);
        std::printf("%u\n", __atomic_fetch_add(last, 1u, __ATOMIC_SEQ_CST));
        return 0;
    }
    return 2;
}
