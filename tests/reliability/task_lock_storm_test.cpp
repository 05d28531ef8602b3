// A kill storm: several processes of several threads churn on HEAP1 and are killed at moments
// nobody chose, again and again, inside the library or not, holding the task lock, waiting for
// it or handed it. Every buffer a churner holds carries its own tag and pattern, checked before
// its release, so a buffer lent twice is found. Afterwards every heap is sound, and once the
// dead clients' buffers are released, every block that no live buffer frames is free again.
//
// The storm lasts ORVI_STORM_SECONDS (20 by default; longer runs are for hunting).
#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "heap_engine/block_format.h"
#include "heap_manager/heap_check.h"
#include "heap_manager/heap_frame.h"
#include "heap_manager/shared_state.h"
#include "platform/platform.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace {

constexpr const char* helper = "task_lock_client";
// Two churning threads per process, each a client id of its own among HEAP1's.
const std::vector<std::vector<uint32_t>> process_ids = {{0, 1}, {4, 5}, {6, 7}, {8, 13}};

double storm_seconds() {
    const char* text = std::getenv("ORVI_STORM_SECONDS");
    return text != nullptr ? std::strtod(text, nullptr) : 20.0;
}

class TaskLockStorm : public orvi_test::DeviceTest {
protected:
    struct churner {
        int pid = -1;
        std::string output;
    };

    // Releases the live buffers of `ids` that dead churners left, once whoever came first after
    // a death has repaired what it left half done (the allocation below goes through the lock).
    // A block in use that frames no live buffer is named as a failure.
    void release_left_behind(const std::vector<uint32_t>& ids) {
        orvi_free(orvi_malloc(100, 9));
        std::vector<uint32_t> left;
        zik_task_lock();
        const heap_entry& heap1 = state().registry[0];
        const uint32_t spacer = heap1.heap.start_block;
        for (uint32_t block = spacer; block != spacer + heap1.heap.total_bytes;
             block += block_at(block)->size) {
            if (block == spacer || block_at(block)->free_flag != flag_clear) continue;
            const alloc_header* live = live_buffer(&heap1, block + buffer_offset);
            if (live == nullptr) {
                ADD_FAILURE() << "block 0x" << orvi_test::hex(block) << " in use frames no buffer";
                continue;
            }
            for (uint32_t id : ids) {
                if (live->id == id) left.push_back(block + buffer_offset);
            }
        }
        zik_task_free();
        for (uint32_t buffer : left) orvi_free(buffer);
        for (uint32_t id : ids) EXPECT_EQ(state().id_total[id], 0u) << "id " << id;
    }

    void start(size_t slot, uint32_t incarnation) {
        churner& process = churners_[slot];
        process.output = debug_path() + ".storm" + std::to_string(slot) + "." +
                         std::to_string(incarnation);
        std::vector<std::string> args = {"storm"};
        for (uint32_t id : process_ids[slot]) args.push_back(std::to_string(id));
        process.pid = orvi_test::start_helper(helper, args, device(), {}, process.output);
    }

    void kill(size_t slot) {
        churner& process = churners_[slot];
        orvi_test::kill_helper(process.pid);
        const int status = orvi_test::wait_helper(process.pid);
        process.pid = -1;
        const std::string output = orvi_test::read_file(process.output);
        EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("violation"))) << output;
        EXPECT_EQ(status, 128 + 9) << "a churner ended before it was killed:\n" << output;
        std::remove(process.output.c_str());
    }

    std::vector<churner> churners_ = std::vector<churner>(process_ids.size());
};

TEST_F(TaskLockStorm, ChurnersKilledAtRandomLeaveEveryHeapSoundAndNoBufferLentTwice) {
    ASSERT_EQ(orvi_boot_init(), 1u);
    const mem_heap before = state().registry[0].heap;
    std::mt19937 random(20240607);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(storm_seconds());
    uint32_t kills = 0;
    while (std::chrono::steady_clock::now() < end && !HasFailure()) {
        for (size_t slot = 0; slot < churners_.size(); ++slot) {
            if (churners_[slot].pid >= 0) continue;
            release_left_behind(process_ids[slot]);
            start(slot, kills);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 180));
        kill(random() % churners_.size());
        ++kills;
    }
    for (size_t slot = 0; slot < churners_.size(); ++slot) {
        if (churners_[slot].pid >= 0) kill(slot);
    }
    std::vector<uint32_t> every_id;
    for (const std::vector<uint32_t>& ids : process_ids) every_id.insert(every_id.end(), ids.begin(), ids.end());
    release_left_behind(every_id);

    const heap_check_result check = heap_check_device();
    EXPECT_TRUE(check.sound) << check.message;
    EXPECT_EQ(state().failures.bad_free_count, 0u);
    const mem_heap& after = state().registry[0].heap;
    EXPECT_EQ(after.used_bytes, before.used_bytes) << "bytes still in use after every release";
    uint32_t in_use = 0;
    for (uint32_t block = after.start_block + block_at(after.start_block)->size;
         block != after.start_block + after.total_bytes; block += block_at(block)->size) {
        if (block_at(block)->free_flag == flag_clear) ++in_use;
    }
    EXPECT_EQ(in_use, 0u) << "blocks in use that nobody holds";
    const std::string log = take_debug_output();
    EXPECT_EQ(log.find("without a live frame"), std::string::npos) << log;
    size_t recoveries = 0;
    for (size_t at = log.find("task lock recovered"); at != std::string::npos;
         at = log.find("task lock recovered", at + 1)) {
        ++recoveries;
    }
    std::printf("%u kills in %.0f s, %zu of them took a holder of the task lock\n", kills,
                storm_seconds(), recoveries);
}

}  // namespace
