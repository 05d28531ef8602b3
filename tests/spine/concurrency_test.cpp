// Threads of one process: concurrent first calls run start-up once, and many threads allocating
// and releasing with client ids of their own leave every total exact.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "spine/spine_support.h"

namespace {

using namespace spine;

class ConcurrencyTest : public orvi_test::DeviceTest {};

// The twelve threads take four roles by t % 4, three threads each: boot, allocate, look up,
// release null. Whichever call arrives first has to run start-up, and the rest must get answers as
// if it had already finished.
TEST_F(ConcurrencyTest, ConcurrentFirstCallsRunStartUpOnce) {
    constexpr int threads = 12;
    const uint32_t ids[] = {0, 1, 4, 5, 6, 7, 8, 9, 10, 13, 14, 15};
    // Each thread counts itself down once it runs, and the main thread opens the gate only at
    // zero. Without this, the first threads could finish start-up before the last ones existed,
    // and nothing would race.
    std::atomic<int> waiting{threads};
    std::atomic<bool> go{false};
    // Sized before the threads start, so each one writes only its own element, the vector never
    // reallocates, and no lock is needed. The values are read after the joins.
    std::vector<uint32_t> results(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            switch (t % 4) {
                case 0: results[t] = orvi_boot_init(); break;
                case 1: results[t] = orvi_malloc(64, ids[t]); break;
                case 2: results[t] = orvi_get_virt_addr(0x15A00000); break;
                // The release gives no result, so the 1 is only a filler; its effect is checked
                // through null_free_count below.
                default: orvi_free(0); results[t] = 1; break;
            }
        });
    }
    while (waiting.load() != 0) std::this_thread::yield();
    go.store(true, std::memory_order_release);
    for (std::thread& thread : pool) thread.join();

    const std::string output = take_debug_output();
    std::string startup;
    // The lines are joined into one text and compared whole, so a second start-up run would repeat
    // them and break the equality.
    for (const std::string& line : lines_with(output, "HEAP")) startup += line + "\r\n";
    EXPECT_EQ(startup, first_startup_output);
    EXPECT_EQ(state().initialised, 1);
    expect_plan_registered();
    for (int t = 0; t < threads; ++t) {
        if (t % 4 == 0) {
            EXPECT_EQ(results[t], 1u);
        }
        if (t % 4 == 1) {
            EXPECT_NE(results[t], 0u) << "id " << ids[t];
        }
        if (t % 4 == 2) {
            EXPECT_EQ(results[t], heap2_start);
        }
    }
    // Threads 3, 7 and 11 release null and threads 1, 5 and 9 allocate, which gives three of each.
    // A lower count would mean an update or an output line was lost.
    EXPECT_EQ(state().failures.null_free_count, 3u);
    EXPECT_EQ(lines_with(output, "mem_malloc return").size(), 3u);
}

// No two threads share an id, so each thread can predict its id's total and peak from its own
// calls alone. With a shared id the peak would depend on how the threads interleave.
TEST_F(ConcurrencyTest, ThreadsWithClientIdsOfTheirOwnLeaveEveryTotalExact) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    // Attributes 1, 16 and 32: HEAP1, the big heap and the small heap all see traffic.
    const uint32_t ids[] = {0, 1, 4, 5, 6, 7, 8, 13, 9, 14, 15, 10};
    constexpr int threads = sizeof ids / sizeof ids[0];
    constexpr int steps = 400;
    struct outcome {
        uint32_t total = 0;
        uint32_t peak = 0;
        uint32_t failures = 0;
        std::vector<std::pair<uint32_t, uint32_t>> held;  // buffer, size
    };
    std::vector<outcome> outcomes(threads);
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const uint32_t id = ids[t];
            // Thread 0 writes 0x11 and thread 11 writes 0xCC, so all twelve patterns differ and a
            // foreign byte is recognised.
            const uint8_t pattern = static_cast<uint8_t>(0x11 * (t + 1));
            const uint32_t max_size = id == 10 ? 900 : 6000;  // the small heap holds 63 KB
            // Seeding with the thread number gives each thread the same choices on every run; only
            // the interleaving changes.
            std::mt19937 random(t);
            outcome& out = outcomes[t];
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (int step = 0; step < steps; ++step) {
                // Below twelve held buffers, two steps in three allocate on average. At twelve the
                // first test fails and the step releases instead. A step that chooses release
                // while nothing is held does nothing.
                if (out.held.size() < 12 && random() % 3 != 0) {
                    // The size can be 0, and even then a null buffer counts as a failure.
                    const uint32_t size = random() % max_size;
                    const uint32_t buffer = orvi_malloc(size, id);
                    if (buffer == 0) {
                        ++out.failures;
                        continue;
                    }
                    std::memset(addr_ptr(buffer), pattern, size);
                    out.held.emplace_back(buffer, size);
                    out.total += size;
                    out.peak = std::max(out.peak, out.total);
                } else if (!out.held.empty()) {
                    const size_t pick = random() % out.held.size();
                    const auto [buffer, size] = out.held[pick];
                    // The check has to come before the release, because afterwards another thread
                    // may be given the same memory.
                    for (uint32_t i = 0; i < size; ++i) {
                        if (addr_ptr(buffer)[i] != pattern) {
                            ++out.failures;  // another thread wrote into this buffer
                            break;
                        }
                    }
                    orvi_free(buffer);
                    out.total -= size;
                    out.held.erase(out.held.begin() + static_cast<long>(pick));
                }
            }
        });
    }
    go.store(true, std::memory_order_release);
    for (std::thread& thread : pool) thread.join();

    const shared_state& s = state();
    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE("id " + std::to_string(ids[t]));
        EXPECT_EQ(outcomes[t].failures, 0u);
        EXPECT_EQ(s.id_total[ids[t]], outcomes[t].total);
        EXPECT_EQ(s.id_max[ids[t]], outcomes[t].peak);
    }
    EXPECT_EQ(s.failures.bad_free_count, 0u);
    EXPECT_EQ(s.failures.alloc_fail_count, 0u);
    for (uint32_t slot : {0u, 2u, 3u, 4u}) expect_chain_sound(s.registry[slot]);

    // Releasing the leftovers from the main thread also shows that a total falls for the id that
    // allocated, whichever thread releases.
    for (const outcome& out : outcomes) {
        for (const auto& [buffer, size] : out.held) orvi_free(buffer);
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(s.id_total[ids[t]], 0u);
    EXPECT_EQ(s.failures.bad_free_count, 0u);
}

}  // namespace
