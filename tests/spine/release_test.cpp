// Release: null and stray addresses, the totals, hostile releases that must be recognised and
// counted without reaching the totals or the block heap, a live last block whose heap grew,
// and releases in interrupt context.
#include <functional>

#include "heap_manager/heap_reshape.h"
#include "platform/host.h"
#include "spine/spine_support.h"

namespace {

using namespace spine;
using orvi_test::hex;

using ReleaseTest = StartedDeviceTest;

// Reads the block header 32 bytes before the buffer, where a free_flag of 0 means in use. It only
// makes sense for an address that orvi_malloc returned; for another address it would read whatever
// bytes lie there.
bool is_live(uint32_t buffer) { return block_of(buffer)->free_flag == 0; }

TEST_F(ReleaseTest, ReleasingNullTwiceOnlyCountsIt) {
    ASSERT_NE(orvi_malloc(10, 0), 0u);
    take_debug_output();
    // The image holds the registry, totals, maxima and block chains but not the failure counters,
    // so those are checked one by one below.
    const heap_image before = capture_heaps();
    orvi_free(0);
    orvi_free(0);
    const failure_record& f = state().failures;
    EXPECT_EQ(f.null_free_count, 2u);
    EXPECT_EQ(f.bad_free_count, 0u);
    EXPECT_EQ(f.alloc_fail_count, 0u);
    EXPECT_EQ(f.last_fail_addr, 0u);
    EXPECT_EQ(capture_heaps(), before);
    EXPECT_EQ(take_debug_output(), "");
}

TEST_F(ReleaseTest, AddressesInNoHeapAreCountedAndKeepTheLastFailedRequest) {
    // Gives the record of the last failed request values other than zero, so the loop can tell a
    // release that leaves them alone from one that clears them.
    ASSERT_EQ(orvi_malloc(0x77, 12), 0u);  // last_fail_size 0x77, last_fail_id 12
    take_debug_output();
    const heap_image before = capture_heaps();
    // Most of these sit right at an edge: 0x20FFFFFF is the byte before HEAP1 and 0x21800000 the
    // first one past it, 0x21FFFFFF is the byte before HEAP2 and 0x23800000 the first past it, and
    // 0x80040000 is the first past the 0x40000 bytes of internal memory.
    const uint32_t strays[] = {0x1,        0x1000,     heap1_start - 1, heap1_start + heap1_bytes,
                               0x21FFFFFF, heap2_start + heap2_bytes,   0x80040000, 0xFFFFFFFF};
    uint32_t count = 0;
    for (uint32_t address : strays) {
        SCOPED_TRACE("address 0x" + hex(address));
        orvi_free(address);
        const failure_record& f = state().failures;
        EXPECT_EQ(f.bad_free_count, ++count);
        EXPECT_EQ(f.last_fail_addr, address);
        EXPECT_EQ(f.last_fail_size, 0x77u);
        EXPECT_EQ(f.last_fail_id, 12u);
        EXPECT_EQ(f.alloc_fail_count, 1u);
        EXPECT_EQ(f.null_free_count, 0u);
    }
    EXPECT_EQ(capture_heaps(), before);
    EXPECT_EQ(take_debug_output(), "");
}

TEST_F(ReleaseTest, TotalsComeBackAndTheMaximumStaysAtThePeak) {
    // 100 and 0x400 (1024) bytes make 1124, which is 0x464: totals count the requested sizes, not
    // the sizes of the blocks.
    const uint32_t a = orvi_malloc(100, 5);
    const uint32_t b = orvi_malloc(0x400, 5);
    const uint32_t other = orvi_malloc(7, 6);
    ASSERT_TRUE(a != 0 && b != 0 && other != 0);
    EXPECT_EQ(state().id_total[5], 0x464u);
    orvi_free(b);
    EXPECT_EQ(state().id_total[5], 100u);
    EXPECT_FALSE(is_live(b));
    // Brings the total to 100 + 50 = 150, below the earlier peak of 0x464, so the maximum must not
    // move.
    const uint32_t c = orvi_malloc(50, 5);
    EXPECT_EQ(state().id_total[5], 150u);
    orvi_free(a);
    orvi_free(c);
    EXPECT_EQ(state().id_total[5], 0u);
    EXPECT_EQ(state().id_max[5], 0x464u);
    EXPECT_EQ(state().id_total[6], 7u);
    EXPECT_EQ(state().failures.bad_free_count, 0u);
    expect_chain_sound(state().registry[0]);

    take_debug_output();
    // A request with the invalid id 99 fails and prints the per-id report, which is how the totals
    // can be read here as text.
    EXPECT_EQ(orvi_malloc(1, 99), 0u);
    EXPECT_EQ(lines_with(take_debug_output(), "[ORVI_ID] 5 ")[0],
              "[ORVI_ID] 5  Total 0X0 Max 0X464 ");
}

// A hostile release: what it names, how it is prepared (after the fixture's buffers exist), and
// how the preparation is undone afterwards.
struct hostile_case {
    const char* name;
    std::function<uint32_t()> prepare;
    // Does nothing by default, for cases that write nothing or whose leftovers disturb no later
    // case.
    std::function<void()> undo = [] {};
};

// The preparations capture by reference and run one at a time inside the loop, so each works on
// the heap as the earlier cases left it.
TEST_F(ReleaseTest, HostileReleasesAreCountedAndReachNeitherTotalsNorTheBlockHeap) {
    const uint32_t a = orvi_malloc(100, 0);   // 1 KB block in HEAP1
    const uint32_t b = orvi_malloc(3000, 4);  // 3 KB block in HEAP1
    const uint32_t c = orvi_malloc(0, 10);    // small heap
    const uint32_t d = orvi_malloc(2000, 9);  // big heap
    ASSERT_TRUE(a && b && c && d);
    alloc_header saved_header = *header_of(a);
    alloc_trailer saved_trailer = *trailer_of(a, 100);
    block_header saved_block = *block_of(a);
    // The trailer is addressed with the literal 100 because some cases change the size in the
    // header. For a it lies at (a + 100 + 3) rounded down to 4, which is a + 100. Without this
    // restoration the next cases would start from a damaged buffer, and the final release of a
    // would be refused.
    auto restore_a = [&] {
        *header_of(a) = saved_header;
        *trailer_of(a, 100) = saved_trailer;
        *block_of(a) = saved_block;
    };
    // Counts the runs of the two double-release preparations, so that the check at the end proves
    // both took place.
    uint32_t released_twice = 0;

    const hostile_case cases[] = {
        {"interior +16", [&] { return b + 16; }},
        {"interior +1024", [&] { return b + 1024; }},
        {"interior +4", [&] { return a + 4; }},
        {"unaligned +1", [&] { return a + 1; }},
        {"one byte early", [&] { return a - 1; }},
        {"heap start", [&] { return heap1_start; }},
        {"spacer data", [&] { return heap1_start + 12; }},
        {"spacer as a buffer", [&] { return heap1_start + 32; }},
        {"small heap spacer as a buffer", [&] { return small_start + 32; }},
        {"free area of HEAP1", [&] { return heap1_start + 0x400000; }},
        {"free area of the big heap", [&] { return big_start + 0x100000; }},
        {"last bytes of HEAP1", [&] { return heap1_start + heap1_bytes - 4; }},
        // A damaged marker alone, or a trampled trailer alone, leaves a live buffer, and it is
        // released (corruption_test); with both, no mark of the allocation is left.
        {"marker and trailer corrupted",
         [&] {
             header_of(a)->marker = 0xFEEC;
             trailer_of(a, 100)->magic ^= 1;
             return a;
         },
         restore_a},
        {"id 26", [&] { header_of(a)->id = 26; return a; }, restore_a},
        {"id 0xFFFF", [&] { header_of(a)->id = 0xFFFF; return a; }, restore_a},
        {"size moved the trailer", [&] { header_of(a)->size = 200; return a; }, restore_a},
        {"size of another block", [&] { header_of(a)->size = 2000; return a; }, restore_a},
        {"block header changed", [&] { block_of(a)->pad ^= 1; return a; }, restore_a},
        {"forged buffer in a free area",
         [&] {
             // Builds complete framing around an address that was never allocated: a block header
             // 32 bytes before it, an allocation header with marker 0xFEED, and a trailer at the
             // address itself because the size is 0. The bytes stay there afterwards; chain_image
             // does not see them, since it follows only the real blocks.
             const uint32_t forged = heap1_start + 0x500000;
             *block_at(forged - 32) = block_header{1024, 0, 0, 12, 0xAA, 0, 0};
             *header_of(forged) = alloc_header{0, 0, 0xFEED, {}};
             *trailer_of(forged, 0) = alloc_trailer{0x4956524F, 0x12345678};
             return forged;
         }},
        {"released twice at once",
         [&] {
             // The first release is valid and must not be counted. The loop performs the second
             // one, on the returned address.
             const uint32_t e = orvi_malloc(64, 5);
             orvi_free(e);
             ++released_twice;
             return e;
         }},
        {"released twice after other work",
         [&] {
             const uint32_t f = orvi_malloc(64, 6);
             const uint32_t g = orvi_malloc(64, 6);
             orvi_free(f);
             // 5000 bytes cannot fit in the block that held 64, so h has to come from elsewhere
             // and f stays a stale address.
             const uint32_t h = orvi_malloc(5000, 6);  // does not reuse f's block
             EXPECT_NE(h, f);
             orvi_free(g);
             orvi_free(h);
             // This buffer is never released, which is why id 7 still holds 300 bytes at the end
             // of the test.
             EXPECT_NE(orvi_malloc(300, 7), 0u);
             ++released_twice;
             return f;
         }},
    };

    uint32_t bad = 0;
    for (const hostile_case& hostile : cases) {
        SCOPED_TRACE(hostile.name);
        const uint32_t address = hostile.prepare();
        take_debug_output();
        // Taken after the preparation, which may itself allocate or change a block header; only
        // the effect of the release is to be compared.
        const heap_image before = capture_heaps();
        // A copy, because f below refers to the live record and would change along with it.
        const failure_record record = state().failures;
        orvi_free(address);
        const failure_record& f = state().failures;
        EXPECT_EQ(f.bad_free_count, ++bad);
        EXPECT_EQ(f.last_fail_addr, address);
        EXPECT_EQ(f.null_free_count, record.null_free_count);
        EXPECT_EQ(f.alloc_fail_count, record.alloc_fail_count);
        EXPECT_EQ(f.last_fail_size, record.last_fail_size);
        EXPECT_EQ(f.last_fail_id, record.last_fail_id);
        EXPECT_EQ(capture_heaps(), before);  // totals, registry and every block header
        EXPECT_EQ(take_debug_output(), "");
        hostile.undo();
        for (uint32_t buffer : {a, b, c, d}) EXPECT_TRUE(is_live(buffer));
    }
    EXPECT_EQ(released_twice, 2u);

    // Nothing was damaged: the real buffers go back normally.
    for (uint32_t buffer : {a, b, c, d}) orvi_free(buffer);
    // The four valid releases leave the count where the hostile cases brought it.
    EXPECT_EQ(state().failures.bad_free_count, bad);
    for (uint32_t id = 0; id < client_ids; ++id) {
        EXPECT_EQ(state().id_total[id], id == 7 ? 300u : 0u) << "id " << id;
    }
    // Slots 0, 2 and 3 are HEAP1, the small heap and the big heap, the ones that served a, b, c
    // and d.
    for (uint32_t slot : {0u, 2u, 3u}) expect_chain_sound(state().registry[slot]);
}

// The last block of a heap is in use, then the heap grows: the block loses its last flag after
// its check value was computed, and must still be released normally.
struct grown_heap {
    const char* name;
    uint32_t id;
    uint32_t start;
    uint32_t bytes;
};
// Makes a failing test print the heap's name instead of the raw bytes of the struct.
void PrintTo(const grown_heap& heap, std::ostream* out) { *out << heap.name; }

class GrownHeapTest : public ReleaseTest, public ::testing::WithParamInterface<grown_heap> {};

TEST_P(GrownHeapTest, LiveLastBlockIsStillReleasedAfterItsHeapGrew) {
    const grown_heap& heap = GetParam();
    // Room for the spacer and exactly one 1 KB block.
    ASSERT_EQ(heap_resize(heap.start, 992 + 1024), 0);
    const uint32_t buffer = orvi_malloc(500, heap.id);
    // The spacer takes 992 bytes and the framing before a buffer 32, so the first buffer lies at
    // start + 1024.
    ASSERT_EQ(buffer, heap.start + 1024);
    ASSERT_NE(block_of(buffer)->last_flag, 0);
    ASSERT_EQ(heap_resize(heap.start, heap.bytes), 0);
    // The growth put free space behind the block, so it is no longer the last one although it is
    // still in use.
    ASSERT_EQ(block_of(buffer)->last_flag, 0);

    orvi_free(buffer);
    EXPECT_EQ(state().failures.bad_free_count, 0u);
    EXPECT_EQ(state().id_total[heap.id], 0u);
    EXPECT_FALSE(is_live(buffer));
    const int32_t slot = containing_heap(heap.start);
    ASSERT_GE(slot, 0);
    expect_chain_sound(state().registry[slot]);

    // Once released it is an ordinary stale address.
    orvi_free(buffer);
    EXPECT_EQ(state().failures.bad_free_count, 1u);
    // 0x8000 bytes would not have fitted in the shrunken heap of 2016 bytes, so this shows that
    // the added area can be allocated.
    EXPECT_NE(orvi_malloc(0x8000, heap.id), 0u);
}

INSTANTIATE_TEST_SUITE_P(Heaps, GrownHeapTest,
                         ::testing::Values(grown_heap{"small", 10, small_start, small_bytes},
                                           grown_heap{"heap1", 0, heap1_start, heap1_bytes}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReleaseTest, InInterruptContextALiveBufferStaysLiveAndTheTotalsStay) {
    const uint32_t buffer = orvi_malloc(0x300, 4);
    const uint32_t big = orvi_malloc(0x300, 9);
    ASSERT_TRUE(buffer && big);
    take_debug_output();
    const heap_image before = capture_heaps();
    // Both releases must fall between the two mode switches. In this mode they are ignored without
    // being counted as bad, unlike the hostile ones above.
    host::set_irq_mode(true);
    orvi_free(buffer);
    orvi_free(big);
    host::set_irq_mode(false);
    EXPECT_TRUE(is_live(buffer));
    EXPECT_TRUE(is_live(big));
    EXPECT_EQ(capture_heaps(), before);
    EXPECT_EQ(state().failures.bad_free_count, 0u);
    EXPECT_EQ(take_debug_output(), "");

    // Out of interrupt context the same buffers go back.
    orvi_free(buffer);
    orvi_free(big);
    EXPECT_FALSE(is_live(buffer));
    EXPECT_FALSE(is_live(big));
    EXPECT_EQ(state().id_total[4], 0u);
    EXPECT_EQ(state().id_total[9], 0u);
    EXPECT_EQ(state().failures.bad_free_count, 0u);
}

}  // namespace
