// Heap resizing on the memory plan of a started device: HEAP1's general heap shrinks and grows
// at its tail (the carve-out region's moves), the coalescing pass runs first and stays, and the
// exclusive heaps without a resize operation refuse.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"
#include "regions/exclusive_regions.h"
#include "reshape/reshape_support.h"

namespace {

using namespace reshape_test;

class HeapResizeTest : public StartedDevice {};

mem_heap& heap1() { return slot(slot_heap1).heap; }
uint32_t heap1_start() { return slot(slot_heap1).start; }
constexpr uint32_t heap1_length = 8 * mib;

const block_view& last_block(const std::vector<block_view>& blocks) { return blocks.back(); }

// Behind HEAP1's spacer, 1 KB blocks leave a tail of 32 bytes more than a multiple of 1 KB.
// Trims HEAP1 by `trim` bytes first, so that the tail can be any multiple of 16, then leaves it
// a free tail run of exactly `tail` bytes (at least 2 KB): a filler buffer in front, then two
// released 1 KB blocks and the rest of the run, unmerged. Returns the run's first block.
uint32_t shape_heap1_tail(uint32_t trim, uint32_t tail) {
    if (trim != 0) {
        EXPECT_EQ(heap_resize(heap1_start(), heap1_length - trim), 0);
    }
    const uint32_t room = heap1().total_bytes - spacer_block;
    EXPECT_GE(room, tail);
    EXPECT_EQ((room - tail) % kib, 0u) << "a tail that 1 KB blocks cannot leave";
    if (room > tail) {
        EXPECT_NE(alloc_block(room - tail), 0u);
    }
    const uint32_t a = alloc_block(kib);
    const uint32_t b = alloc_block(kib);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    orvi_free(a);
    orvi_free(b);
    EXPECT_TRUE(has_adjacent_free_blocks(heap1()));
    return a - 32;
}

// Fills HEAP1, trimmed by 32 bytes so that 1 KB blocks end exactly at its end, with two released
// 1 KB blocks and one buffer in use up to the end. Returns that buffer.
uint32_t fill_heap1_to_its_end() {
    EXPECT_EQ(heap_resize(heap1_start(), heap1_length - 32), 0);
    const uint32_t a = alloc_block(kib);
    const uint32_t b = alloc_block(kib);
    const uint32_t last = alloc_block(heap1().total_bytes - spacer_block - 2 * kib);
    EXPECT_NE(last, 0u);
    orvi_free(a);
    orvi_free(b);
    EXPECT_FALSE(last_block(chain(heap1())).free);
    return last;
}

// --- Shrinking -----------------------------------------------------------------------------

struct shrink_case {
    const char* name;
    uint32_t trim;    // HEAP1 shortened by this much first
    uint32_t tail;    // the free tail run, merged
    uint32_t shrink;  // d
    int32_t result;
};

// The tail must be larger than d + 12. Block sizes are multiples of 16, so the smallest tail that
// passes is d + 16, and the largest that fails is d itself: d + 12 is no block size.
const shrink_case shrink_cases[] = {
    {"TailFarLongerThanTheShrink", 0, 4 * mib + 32, 2 * mib, 0},
    {"TailOfTheShrinkPlus32", 0, 2 * mib + 32, 2 * mib, 0},
    {"TailOfTheShrinkPlus16", 16, 2 * mib + 16, 2 * mib, 0},
    {"TailOfExactlyTheShrink", 32, 2 * mib, 2 * mib, -1},
    {"TailTooShort", 0, 2 * mib - 992, 2 * mib, -1},
};

void PrintTo(const shrink_case& c, std::ostream* out) { *out << c.name; }

class Heap1Shrink : public StartedDevice, public ::testing::WithParamInterface<shrink_case> {};

TEST_P(Heap1Shrink, NeedsATailLongerThanTheShrinkPlusAHeader) {
    const shrink_case& c = GetParam();
    const uint32_t run = shape_heap1_tail(c.trim, c.tail);
    const uint32_t length = heap1().total_bytes;

    EXPECT_EQ(heap_resize(heap1_start(), length - c.shrink), c.result);

    // Coalesced either way, with rover on the first free block met.
    EXPECT_FALSE(has_adjacent_free_blocks(heap1()));
    EXPECT_EQ(heap1().rover, run);
    const std::vector<block_view> blocks = chain(heap1());
    const uint32_t new_length = c.result == 0 ? length - c.shrink : length;
    EXPECT_EQ(last_block(blocks), (block_view{run, c.tail - (length - new_length), true, true}));
    EXPECT_EQ(heap1().total_bytes, new_length);
    EXPECT_EQ(slot(slot_heap1).size, new_length);
    EXPECT_EQ(slot(slot_heap1).end, heap1_start() + new_length);
    EXPECT_TRUE(device_sound());
}

INSTANTIATE_TEST_SUITE_P(Cases, Heap1Shrink, ::testing::ValuesIn(shrink_cases),
                         [](const ::testing::TestParamInfo<shrink_case>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HeapResizeTest, ShrinkWithTheLastBlockInUseFailsButCoalesces) {
    fill_heap1_to_its_end();
    const std::vector<block_view> before = chain(heap1());
    ASSERT_EQ(before.size(), 4u) << "spacer, two released blocks, the last buffer";

    EXPECT_EQ(heap_resize(heap1_start(), heap1().total_bytes - 2 * mib), -1);
    const std::vector<block_view> after = chain(heap1());
    EXPECT_EQ(after, (std::vector<block_view>{
                         before[0], {before[1].address, 2 * kib, true, false}, before[3]}));
    EXPECT_EQ(heap1().rover, before[1].address);
    EXPECT_TRUE(device_sound());
}

// --- Growing -------------------------------------------------------------------------------

TEST_F(HeapResizeTest, GrowthOfAFreeTailOnlyEnlargesTheLastBlock) {
    const uint32_t run = shape_heap1_tail(0, 4 * mib + 32);
    ASSERT_EQ(heap_resize(heap1_start(), 6 * mib), 0);
    const std::vector<block_view> shrunk = chain(heap1());

    ASSERT_EQ(heap_resize(heap1_start(), heap1_length), 0);
    std::vector<block_view> expected = shrunk;
    expected.back().size += 2 * mib;
    EXPECT_EQ(chain(heap1()), expected);
    EXPECT_EQ(heap1().rover, run);
    EXPECT_EQ(slot(slot_heap1).end, heap1_start() + heap1_length);
    EXPECT_TRUE(device_sound());
}

TEST_F(HeapResizeTest, GrowthBehindABufferInUseAppendsOneFreeBlockOfTheGrowth) {
    const uint32_t last = fill_heap1_to_its_end();
    const uint32_t old_end = heap1().start_block + heap1().total_bytes;
    const std::vector<block_view> before = chain(heap1());

    // The smallest growth there is: lengths are multiples of 16, so it still makes a block.
    ASSERT_EQ(heap_resize(heap1_start(), heap1().total_bytes + 16), 0);
    const std::vector<block_view> after = chain(heap1());
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[1], (block_view{before[1].address, 2 * kib, true, false})) << "coalesced";
    EXPECT_EQ(after[2], (block_view{before[3].address, before[3].size, false, false}));
    EXPECT_EQ(after[3], (block_view{old_end, 16, true, true}));
    EXPECT_EQ(block_at(old_end)->pad, 0);
    EXPECT_EQ(block_at(old_end)->guard, block_guard);
    EXPECT_EQ(heap1().rover, before[1].address);
    ASSERT_TRUE(device_sound()) << "the buffer that lost its last flag is still live";

    const uint32_t held = state().id_total[heap1_client];
    orvi_free(last);
    EXPECT_EQ(state().id_total[heap1_client], held - (before[3].size - 40));
    EXPECT_TRUE(device_sound());
}

TEST_F(HeapResizeTest, GrowthOfAHeapWithoutFreeBlocksLeavesRoverOnTheFirstBlock) {
    ASSERT_EQ(heap_resize(heap1_start(), heap1_length - 32), 0);
    ASSERT_NE(alloc_block(heap1().total_bytes - spacer_block), 0u);
    ASSERT_EQ(first_free_block(heap1()), 0u);

    ASSERT_EQ(heap_resize(heap1_start(), heap1_length), 0);
    EXPECT_EQ(heap1().rover, heap1().start_block);
    EXPECT_EQ(heap1().block_count, 3u);
    EXPECT_TRUE(device_sound());
}

// --- Requests that leave the chain as it was -----------------------------------------------

struct unchanged_case {
    const char* name;
    int32_t change;  // of the length
    int32_t result;
};

// A length that is not a multiple of 16 is refused up front: the block heap needs sizes that
// are, and so a growth is never smaller than the block header it may need.
const unchanged_case unchanged_cases[] = {
    {"SameLength", 0, 0},
    {"ShrinkThatIsNoMultipleOf16", -int32_t{2 * mib + 20}, -1},
    {"GrowthThatIsNoMultipleOf16", 8, -1},
};

void PrintTo(const unchanged_case& c, std::ostream* out) { *out << c.name; }

class Heap1Unchanged : public StartedDevice,
                       public ::testing::WithParamInterface<unchanged_case> {};

TEST_P(Heap1Unchanged, LeavesUnmergedBlocksAndTheRegistryAlone) {
    shape_heap1_tail(32, 2 * mib + 1024);
    const std::vector<block_view> blocks = chain(heap1());
    const registry_image before = registry_image::take();

    EXPECT_EQ(heap_resize(heap1_start(), heap1().total_bytes + GetParam().change),
              GetParam().result);
    EXPECT_EQ(chain(heap1()), blocks);
    EXPECT_EQ(registry_image::take(), before);
    EXPECT_TRUE(device_sound());
}

INSTANTIATE_TEST_SUITE_P(Cases, Heap1Unchanged, ::testing::ValuesIn(unchanged_cases),
                         [](const ::testing::TestParamInfo<unchanged_case>& info) {
                             return std::string(info.param.name);
                         });

// --- Which heap -----------------------------------------------------------------------------

TEST_F(HeapResizeTest, AnAddressInsideAHeapResizesTheHeapThatContainsIt) {
    ASSERT_EQ(heap_resize(heap1_start() + 0x12345, 6 * mib), 0);
    EXPECT_EQ(slot(slot_heap1).size, 6 * mib);
    EXPECT_EQ(heap1().total_bytes, 6 * mib);
    EXPECT_TRUE(device_sound());
}

struct refusal {
    const char* name;
    std::function<uint32_t()> prepare;  // returns the address to resize
};

const refusal refusals[] = {
    {"NoHeapThere", [] { return uint32_t{0x10}; }},
    {"InternalMemoryHasNoResize", [] { return slot(slot_imem).start; }},
    {"CarveOutHasNoResize",
     [] {
         EXPECT_EQ(carve_prepare(), 0);
         return state().plan[plan_carve].base + kib;
     }},
};

void PrintTo(const refusal& c, std::ostream* out) { *out << c.name; }

class ResizeRefusal : public StartedDevice, public ::testing::WithParamInterface<refusal> {};

TEST_P(ResizeRefusal, ReturnsMinusOneAndChangesNothing) {
    const uint32_t address = GetParam().prepare();
    const registry_image before = registry_image::take();
    EXPECT_EQ(heap_resize(address, kib), -1);
    EXPECT_EQ(registry_image::take(), before);
    EXPECT_EQ(host::task_lock_depth(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResizeRefusal, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<refusal>& info) {
                             return std::string(info.param.name);
                         });

// One length cannot be that of both the heap and its block area when the area begins past the
// heap's start (a start that is not a multiple of 16): the area would reach past the heap.
TEST_F(HeapResizeTest, AHeapWhoseStartIsNotAMultipleOf16IsNotResized) {
    orvi_test::LowMemory memory(64 * kib);
    const uint32_t start = memory.address() + 4;
    ASSERT_EQ(heap_register(start, 64 * kib - 4, 256), 0);
    ASSERT_TRUE(device_sound());
    const registry_image before = registry_image::take();

    EXPECT_EQ(heap_resize(start, 32 * kib), -1);
    EXPECT_EQ(registry_image::take(), before);
    EXPECT_TRUE(device_sound());
    ASSERT_EQ(heap_unregister(start), 0);
}

TEST_F(HeapResizeTest, ABrokenChainFailsTheResizeButKeepsTheMerges) {
    const uint32_t run = shape_heap1_tail(0, 2 * mib + 32);
    const uint32_t length = heap1().total_bytes;
    heap1().block_count -= 1;  // the walk now stops one block short of the end

    // The run the walk ends in could give up 1 KB, but it is not the tail of the area.
    EXPECT_EQ(heap_resize(heap1_start(), length - kib), -1);
    EXPECT_EQ(heap1().total_bytes, length);
    EXPECT_EQ(heap1().rover, run);
    EXPECT_EQ(block_at(run)->size, 2 * kib) << "the two released blocks were merged";
    const heap_check_result result = heap_check_device();
    EXPECT_FALSE(result.sound);
    EXPECT_NE(std::string(result.message).find("block_count"), std::string::npos) << result.message;
}

// --- The slot is found under the task lock --------------------------------------------------

// The scheduler state of thread `tid` of this process ('S' while it sleeps on a lock).
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() ? text[name_end + 2] : '?';
}

struct waiting_call {
    const char* name;
    // Called on the big heap's start while the heaps in front of it move; returns its result.
    std::function<int32_t(uint32_t start)> call;
    // What must hold afterwards of the heap that moved from slot 3 to slot 2, and of slot 3.
    std::function<void(const heap_entry& moved, const heap_entry& behind)> expect;
};

const waiting_call waiting_calls[] = {
    {"Resize", [](uint32_t start) { return heap_resize(start, 0xAF0000 - mib); },
     [](const heap_entry& moved, const heap_entry& behind) {
         EXPECT_EQ(moved.size, 0xAF0000 - mib) << "the big heap was resized";
         EXPECT_EQ(behind.size, 4 * mib) << "the 4 MB heap behind it was not";
     }},
    {"Unregister", [](uint32_t start) { return heap_unregister(start); },
     [](const heap_entry& moved, const heap_entry&) {
         EXPECT_EQ(moved.size, 4 * mib) << "the 4 MB heap took the big heap's place";
     }},
};

void PrintTo(const waiting_call& c, std::ostream* out) { *out << c.name; }

class SlotSearchUnderTheLock : public StartedDevice,
                               public ::testing::WithParamInterface<waiting_call> {};

// A call that waits for the task lock while the heaps move finds its heap where it is once it
// runs, not where it was when the call began.
TEST_P(SlotSearchUnderTheLock, SeesTheSlotsAsTheyAreWhenItRuns) {
    const uint32_t big = slot(slot_big).start;
    zik_task_lock();
    std::atomic<pid_t> waiter_tid{0};
    int32_t result = 1;
    std::thread waiter([&] {
        waiter_tid = gettid();
        result = GetParam().call(big);
    });
    while (waiter_tid == 0) std::this_thread::yield();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (thread_state(waiter_tid) != 'S' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(thread_state(waiter_tid), 'S') << "the call did not wait for the lock";
    // HEAP1 holds only its spacer: removing it moves every heap behind it down one slot.
    EXPECT_EQ(heap_unregister(slot(slot_heap1).start), 0);
    zik_task_free();
    waiter.join();

    EXPECT_EQ(result, 0);
    GetParam().expect(slot(slot_big - 1), slot(slot_big));
    EXPECT_TRUE(device_sound());
}

INSTANTIATE_TEST_SUITE_P(Calls, SlotSearchUnderTheLock, ::testing::ValuesIn(waiting_calls),
                         [](const ::testing::TestParamInfo<waiting_call>& info) {
                             return std::string(info.param.name);
                         });

// --- The carve-out region's use of it ---------------------------------------------------------

TEST_F(HeapResizeTest, CarveOutTakesHeap1sTailAndGivesItBack) {
    const uint32_t buffer = orvi_malloc(mib, carve_client);
    ASSERT_EQ(buffer, heap1_start() + 6 * mib);
    EXPECT_EQ(slot(slot_heap1).size, 6 * mib);
    EXPECT_EQ(slot(6).start, buffer);
    ASSERT_TRUE(device_sound());

    orvi_free(buffer);
    EXPECT_EQ(slot(slot_heap1).size, heap1_length);
    EXPECT_EQ(slot(6).size, 0u);
    EXPECT_TRUE(device_sound());
}

}  // namespace
