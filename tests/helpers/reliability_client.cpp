// Helper process of the reliability tests: a client that dies at a test point, a client that
// comes after it, and the workers of the races. Links the library's objects (with the test
// points). Runs its arguments as commands in order, one output line each:
//   boot                     -> "boot N"
//   alloc SIZE ID            -> "alloc 0xADDR"          ($ stands for this address afterwards)
//   free ADDR                -> "free"
//   fill ADDR BYTE COUNT     -> "fill"
//   check                    -> "check sound MESSAGE" or "check unsound MESSAGE" (the heap check)
//   await PATH               -> waits until PATH exists, then "await"
//   first START EXPORT...      -> one thread per EXPORT makes this process's first call to the
//                               library at START (ms of the system clock): boot, virt (HEAP2's
//                               physical start), phys (HEAP1's virtual start), free0 or
//                               malloc:ID (64 bytes). One line per EXPORT: "first EXPORT RESULT"
//   churn START STEPS SEED ROLE...
//                            -> one thread per ROLE from START: g:ID allocates and releases for
//                               client ID (sizes by its heap; g:ID:big takes 1-2 MB buffers),
//                               each buffer filled with a pattern of its own and checked before
//                               release, and the client's total compared with its own count
//                               after every call; x:graphics, x:carve and x:imem take the region
//                               and check that they hold it alone. Everything is released at the
//                               end. One line per ROLE: "role ROLE ops=N grants=G violations=V"
// Numbers take C notation. Exit status 1 when a check or violation failed, 2 on a bad command.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "address.h"
#include "heap_manager/heap_check.h"
#include "heap_manager/shared_state.h"
#include "wce_orvi.h"

namespace {

std::atomic<uint32_t> violations{0};
thread_local uint32_t role_violations = 0;

void violation(const std::string& role, const char* what, uint32_t value) {
    violations.fetch_add(1);
    role_violations += 1;
    std::fprintf(stderr, "reliability_client %d %s: %s (0x%x)\n", static_cast<int>(getpid()),
                 role.c_str(), what, value);
}

void sleep_until_ms(long long start) {
    std::this_thread::sleep_until(
        std::chrono::system_clock::time_point{std::chrono::milliseconds(start)});
}

// --- first calls ------------------------------------------------------------------------------

uint32_t first_call(const std::string& which) {
    if (which == "boot") return orvi_boot_init();
    if (which == "virt") return orvi_get_virt_addr(0x15A00000);
    if (which == "phys") return orvi_get_phys_addr(0x21000000);
    if (which == "free0") {
        orvi_free(0);
        return 1;
    }
    if (which.rfind("malloc:", 0) == 0) return orvi_malloc(64, std::stoul(which.substr(7)));
    return 0xFFFFFFFF;
}

void run_first(long long start, const std::vector<std::string>& exports) {
    std::vector<uint32_t> results(exports.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < exports.size(); ++i) {
        threads.emplace_back([&, i] {
            sleep_until_ms(start);
            results[i] = first_call(exports[i]);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < exports.size(); ++i) {
        std::printf("first %s 0x%x\n", exports[i].c_str(), results[i]);
    }
}

// --- churn ------------------------------------------------------------------------------------

struct role_outcome {
    uint32_t ops = 0;
    uint32_t grants = 0;
    uint32_t violations = 0;
};

uint32_t general_size(std::mt19937& random, uint32_t id, bool big) {
    if (big) return 0x100000 + random() % 0x100000;
    if (id == 10) return random() % 900;  // the small heap holds 63 KB
    return random() % 6000;
}

// A client id of its own: nobody else changes its total, so it must match this count exactly.
role_outcome churn_general(const std::string& role, uint32_t id, bool big, uint32_t steps,
                           uint32_t seed) {
    struct held_buffer {
        uint32_t address;
        uint32_t size;
        uint8_t pattern;
    };
    std::mt19937 random(seed * 131 + id);
    std::vector<held_buffer> held;
    uint32_t total = 0;
    uint8_t next_pattern = static_cast<uint8_t>(id * 37 + seed);
    role_outcome outcome;
    const size_t most = big ? 8 : 10;
    const auto release = [&](size_t pick) {
        const held_buffer buffer = held[pick];
        // Buffers are whole kilobytes apart, so an overlap covers at least one of every 64
        // bytes; the last byte catches a buffer that another one starts in.
        const uint8_t* bytes = addr_ptr(buffer.address);
        uint32_t wrong = buffer.size;
        for (uint32_t i = 0; i < buffer.size && wrong == buffer.size; i += 64) {
            if (bytes[i] != buffer.pattern) wrong = i;
        }
        if (buffer.size != 0 && bytes[buffer.size - 1] != buffer.pattern) wrong = buffer.size - 1;
        if (wrong != buffer.size) {
            violation(role, "a buffer was written by someone else", buffer.address + wrong);
        }
        orvi_free(buffer.address);
        total -= buffer.size;
        held.erase(held.begin() + static_cast<long>(pick));
    };
    for (uint32_t step = 0; step < steps; ++step, ++outcome.ops) {
        if (held.size() < most && random() % 3 != 0) {
            const uint32_t size = general_size(random, id, big);
            const uint32_t address = orvi_malloc(size, id);
            if (address != 0) {
                if (address % 1024 != 0) violation(role, "a buffer off a 1 KB boundary", address);
                std::memset(addr_ptr(address), next_pattern, size);
                held.push_back({address, size, next_pattern++});
                total += size;
                ++outcome.grants;
            }
        } else if (!held.empty()) {
            release(random() % held.size());
        }
        const uint32_t recorded = state().id_total[id];
        if (recorded != total) violation(role, "the client's total", recorded);
    }
    while (!held.empty()) release(held.size() - 1);
    const uint32_t left = state().id_total[id];
    if (left != 0) violation(role, "a total left after release", left);
    return outcome;
}

struct region_target {
    uint32_t id;
    uint32_t small_size;
    uint32_t large_size;
    bool writable;  // the internal memory is not mapped under AddressSanitizer on x86_64
};

region_target target_for(const std::string& region) {
    if (region == "graphics") return {3, 0x100000, 0xA00000, true};
    if (region == "carve") return {2, 0x100000, 0x200000, true};
    return {16, 0x1000, 0x40000, false};
}

// Whoever holds the region leaves a token at its base and counts itself in; a second holder,
// in this process or another, finds the count taken or its token overwritten.
role_outcome churn_region(const std::string& role, const std::string& region, uint32_t steps,
                          uint32_t index) {
    const region_target target = target_for(region);
    const uint32_t token = (static_cast<uint32_t>(getpid()) << 8) | index;
    role_outcome outcome;
    for (uint32_t step = 0; step < steps; ++step, ++outcome.ops) {
        const uint32_t size = step % 2 == 0 ? target.small_size : target.large_size;
        const uint32_t address = orvi_malloc(size, target.id);
        if (address == 0) continue;
        ++outcome.grants;
        if (target.writable) {
            uint32_t* words = addr_ptr<uint32_t>(address);
            std::atomic_ref<uint32_t> holders(words[0]);
            std::atomic_ref<uint32_t> owner(words[1]);
            if (holders.fetch_add(1) != 0) violation(role, "a second holder", address);
            owner.store(token);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            if (owner.load() != token) violation(role, "the token was overwritten", address);
            holders.fetch_sub(1);
        }
        orvi_free(address);
    }
    return outcome;
}

void run_churn(long long start, uint32_t steps, uint32_t seed,
               const std::vector<std::string>& roles) {
    std::vector<role_outcome> outcomes(roles.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < roles.size(); ++i) {
        threads.emplace_back([&, i] {
            sleep_until_ms(start);
            const std::string& role = roles[i];
            if (role.rfind("g:", 0) == 0) {
                const uint32_t id = static_cast<uint32_t>(std::stoul(role.substr(2)));
                const bool big = role.size() > 4 && role.substr(role.size() - 4) == ":big";
                outcomes[i] = churn_general(role, id, big, steps, seed);
            } else if (role.rfind("x:", 0) == 0) {
                outcomes[i] = churn_region(role, role.substr(2), steps, static_cast<uint32_t>(i));
            } else {
                violation(role, "unknown role", 0);
            }
            outcomes[i].violations = role_violations;
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < roles.size(); ++i) {
        std::printf("role %s ops=%u grants=%u violations=%u\n", roles[i].c_str(), outcomes[i].ops,
                    outcomes[i].grants, outcomes[i].violations);
    }
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t last = 0;
    int i = 1;
    bool ok = true;
    const auto word = [&]() -> std::string {
        if (i >= argc) {
            ok = false;
            return "";
        }
        return argv[i++];
    };
    const auto number = [&]() -> uint32_t {
        const std::string text = word();
        if (text == "$") return last;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
        if (text.empty() || *end != '\0') ok = false;
        return static_cast<uint32_t>(value);
    };
    int status = 0;
    while (ok && i < argc) {
        const std::string command = word();
        if (command == "boot") {
            std::printf("boot %u\n", orvi_boot_init());
        } else if (command == "alloc") {
            const uint32_t size = number();
            const uint32_t id = number();
            last = orvi_malloc(size, id);
            std::printf("alloc 0x%x\n", last);
        } else if (command == "free") {
            orvi_free(number());
            std::printf("free\n");
        } else if (command == "fill") {
            const uint32_t address = number();
            const uint32_t value = number();
            const uint32_t count = number();
            std::memset(addr_ptr(address), static_cast<int>(value), count);
            std::printf("fill\n");
        } else if (command == "check") {
            const heap_check_result result = heap_check_device();
            std::printf("check %s %s\n", result.sound ? "sound" : "unsound", result.message);
        } else if (command == "await") {
            const std::string path = word();
            struct stat info;
            while (ok && stat(path.c_str(), &info) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::printf("await\n");
        } else if (command == "first" || command == "churn") {
            const long long start = std::stoll(word());
            const uint32_t steps = command == "churn" ? number() : 0;
            const uint32_t seed = command == "churn" ? number() : 0;
            std::vector<std::string> rest(argv + i, argv + argc);
            i = argc;
            if (command == "first")
                run_first(start, rest);
            else
                run_churn(start, steps, seed, rest);
        } else {
            ok = false;
        }
        std::fflush(stdout);
    }
    if (!ok) {
        std::fprintf(stderr, "reliability_client: bad command line\n");
        return 2;
    }
    if (violations.load() != 0) status = 1;
    return status;
}
