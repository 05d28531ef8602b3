// Helper process for the exclusive-region tests. It attaches at load to the device that
// ORVI_SYSTEM names, runs its arguments as commands in order and prints one line per command
// (numbers in hex):
//   take:ID:SIZE        orvi_malloc(SIZE, ID), ID decimal; prints the address
//   free:ADDR           orvi_free(ADDR); prints "ok"
//   cycle:ID:SIZE:COUNT COUNT times orvi_malloc(SIZE, ID) and orvi_free of what it gave;
//                       prints how many were served
//   race:REGION:THREADS:ROUNDS:START
//                       THREADS threads each take REGION ROUNDS times (graphics, carve, imem,
//                       or mixed: thread i takes region i mod 3), all beginning at START
//                       (milliseconds of the system clock), so that the processes overlap. Every holder checks that
//                       it is alone: it counts itself in (support/holder_count.h), leaves its
//                       token at the region's base, and checks both before it gives the buffer
//                       back. After every
//                       request the registry is looked at under the task lock. Prints
//                       "grants=G violations=V observations=O"; exits with 1 on a violation.
//   report:FILE:COUNT:START
//                       at START (milliseconds of the system clock) hands the error device
//                       COUNT fatal reports, FILE line 0 to COUNT - 1; prints "reported COUNT"
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "error_report/fatal_report.h"
#include "heap_manager/shared_state.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "wce_orvi.h"
#include "../support/holder_count.h"
#include "../support/text.h"

namespace {

using orvi_test::parse_hex;
using orvi_test::split;

struct region_target {
    uint32_t id;
    uint32_t small_size;
    uint32_t large_size;  // every other request asks this much
    uint32_t base;
    bool marker;  // the base can be written by the holder
};

region_target target_for(const std::string& name) {
    const shared_state& s = state();
    if (name == "graphics") return {3, 0x100000, 0xA00000, s.heap2_base, true};
    if (name == "carve") return {2, 0x100000, 0x200000, s.heap1_base + s.heap1_size - 0x200000, true};
    return {16, 0x1000, 0x40000, 0x80000000, host::internal_memory_mappable};
}

std::atomic<uint32_t> grants{0};
std::atomic<uint32_t> violations{0};
std::atomic<uint32_t> observations{0};

void violation(const char* what, uint32_t value) {
    violations.fetch_add(1);
    std::fprintf(stderr, "region_client %d: %s (0x%x)\n", static_cast<int>(getpid()), what, value);
}

// The registry as the regions must leave it between operations.
void observe() {
    zik_task_lock();
    const shared_state& s = state();
    uint32_t carve_entries = 0;
    uint32_t heap_4mb_entries = 0;
    const region_rec& carve = s.plan[plan_carve];
    const region_rec& graphics = s.plan[plan_graphics];
    const region_rec& heap_4mb = s.plan[plan_4mb];
    for (const heap_entry& entry : s.registry) {
        if (entry.size == 0) continue;
        if (entry.attr == 2) {
            ++carve_entries;
            if (entry.start != carve.base || carve.size != 0x200000) violation("carve entry", entry.start);
        }
        if (entry.start == heap_4mb.base && entry.attr == 16) ++heap_4mb_entries;
    }
    if (carve_entries > 1) violation("carve-out registered more than once", carve_entries);
    if (carve_entries == 1 && s.registry[0].end != carve.base) {
        violation("HEAP1's general heap overlaps the carve-out", s.registry[0].end);
    }
    if (graphics.size + heap_4mb.size != 0xD00000 || s.registry[1].size != graphics.size) {
        violation("graphics and 4 MB heap sizes", graphics.size);
    }
    if (heap_4mb_entries != (heap_4mb.size != 0 ? 1u : 0u)) {
        violation("4 MB heap entries", heap_4mb_entries);
    }
    // The switch runs without the lock: a look may find it switching, with nothing lent.
    if ((s.imem.imem_enabled == imem_on) != (s.plan[plan_imem].used_bytes != 0) ||
        s.imem.imem_enabled > imem_switching_off) {
        violation("internal memory switched on without a holder", s.imem.imem_enabled);
    }
    zik_task_free();
    observations.fetch_add(1);
}

void hold(const region_target& target, uint32_t token) {
    if (!target.marker) {
        sched_yield();
        return;
    }
    auto* words = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(target.base));
    std::atomic_ref<uint32_t> owner(words[0]);
    std::atomic_ref<uint32_t> holders = orvi_test::holder_count(target.id);
    if (holders.fetch_add(1) != 0) violation("a second holder", target.base);
    owner.store(token);
    // Long enough for a second holder, if there were one, to arrive meanwhile.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (owner.load() != token) violation("the marker was overwritten", owner.load());
    holders.fetch_sub(1);
}

void race_thread(const std::string& region, uint32_t index, uint32_t rounds,
                 std::chrono::system_clock::time_point start) {
    static const char* const mixed[] = {"graphics", "carve", "imem"};
    const region_target target = target_for(region == "mixed" ? mixed[index % 3] : region);
    const uint32_t token = (static_cast<uint32_t>(getpid()) << 8) | index;
    std::this_thread::sleep_until(start);
    // ROUNDS grants per thread; the attempts are bounded too, for a region that never grants.
    uint32_t granted = 0;
    for (uint32_t attempt = 0; granted < rounds && attempt < rounds * 1000; ++attempt) {
        const uint32_t size = (attempt + index) % 2 == 0 ? target.small_size : target.large_size;
        const uint32_t address = orvi_malloc(size, target.id);
        if (address == 0) {
            // Straight on to the next request, so that requests pile up at the region's door;
            // a look at the registry now and then only.
            if (attempt % 8 == 0) observe();
            continue;
        }
        observe();
        if (address != target.base) violation("a buffer away from the base", address);
        ++granted;
        grants.fetch_add(1);
        hold(target, token);
        orvi_free(address);
        observe();
    }
}

bool race(const std::vector<std::string>& parts) {
    if (parts.size() != 5) return false;
    const uint32_t threads = static_cast<uint32_t>(std::stoul(parts[2]));
    const uint32_t rounds = static_cast<uint32_t>(std::stoul(parts[3]));
    const std::chrono::system_clock::time_point start{std::chrono::milliseconds(std::stoll(parts[4]))};
    if (orvi_boot_init() != 1) return false;
    std::vector<std::thread> workers;
    for (uint32_t i = 0; i < threads; ++i) {
        workers.emplace_back(race_thread, parts[1], i, rounds, start);
    }
    for (std::thread& worker : workers) worker.join();
    std::printf("grants=%u violations=%u observations=%u\n", grants.load(), violations.load(),
                observations.load());
    return true;
}

void report(const std::vector<std::string>& parts) {
    const int32_t count = std::stoi(parts[2]);
    std::this_thread::sleep_until(
        std::chrono::system_clock::time_point{std::chrono::milliseconds(std::stoll(parts[3]))});
    for (int32_t line = 0; line < count; ++line) fatal_report(parts[1].c_str(), line);
    std::printf("reported %d\n", count);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::vector<std::string> parts = split(argv[i], ':');
        if (parts.empty()) return 2;
        if (parts[0] == "take" && parts.size() == 3) {
            std::printf("%x\n", orvi_malloc(parse_hex(parts[2]), static_cast<uint32_t>(std::stoul(parts[1]))));
        } else if (parts[0] == "free" && parts.size() == 2) {
            orvi_free(parse_hex(parts[1]));
            std::printf("ok\n");
        } else if (parts[0] == "cycle" && parts.size() == 4) {
            const uint32_t id = static_cast<uint32_t>(std::stoul(parts[1]));
            const uint32_t count = static_cast<uint32_t>(std::stoul(parts[3]));
            uint32_t served = 0;
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t address = orvi_malloc(parse_hex(parts[2]), id);
                if (address == 0) continue;
                ++served;
                orvi_free(address);
            }
            std::printf("%u\n", served);
        } else if (parts[0] == "race") {
            if (!race(parts)) return 2;
        } else if (parts[0] == "report" && parts.size() == 4) {
            report(parts);
        } else {
            std::fprintf(stderr, "region_client: unknown command %s\n", argv[i]);
            return 2;
        }
        std::fflush(stdout);
    }
    return violations.load() == 0 ? 0 : 1;
}
