// Allocation by client id: the block size arithmetic and the framing of every buffer, the walk
// over the heaps in slot order by attribute, the per-client totals, the failure record, the
// rejected ids, the per-client report and the debug line of every decision.
#include <random>

#include "heap_manager/heap_reshape.h"
#include "platform/host.h"
#include "spine/spine_support.h"

namespace {

using namespace spine;
using orvi_test::hex;

using AllocationTest = StartedDeviceTest;

// Tests allocation by client id from the request down to the bytes in memory. A request is framed
// and rounded up to whole kilobytes, then offered in slot order to the heaps that carry the
// client's attribute, and every decision on that path leaves a debug line. The line builders here
// spell out that text, so a test can check the exact order of attempts as well as the address
// returned. take_debug_output() also empties the log, so the tests call it after their setup to
// compare only what follows. Totals, failure record and heap images are checked alongside, for
// requests that succeed and for those that fail.
std::string return_line(uint32_t id, uint32_t size, uint32_t slot, uint32_t address) {
    return "[ORVI_DEBUG] id=" + std::to_string(id) + ", size=0x" + hex(size) +
           ", heap_index=" + std::to_string(slot) + ", mem_malloc return=0x" + hex(address) +
           ".\r\n";
}

// size_adj is the request handed to the heap, the rounded block size less 24, and not what the
// client asked for: any size up to 984 shows as 1024 - 24 = 0x3e8.
std::string fail_line(uint32_t id, uint32_t size_adj, uint32_t slot) {
    return "[ORVI_DEBUG] id=" + std::to_string(id) + ", size_adj=0x" + hex(size_adj) +
           ", heap_index=" + std::to_string(slot) + ", mem_malloc fail, try next heap.\r\n";
}

// Stands last in the output of a failed request, after one line for each heap that was tried.
std::string no_heap_line(uint32_t id) {
    return "[ORVI_DEBUG] id=" + std::to_string(id) + ", did not find a heap that matched this id.\r\n";
}

// The id is printed as a signed number, so 0xFFFFFFFF appears as -1.
std::string invalid_id_line(uint32_t id) {
    return "[ORVI_DEBUG] id=" + std::to_string(static_cast<int32_t>(id)) +
           ", id invalid or can not find attribute\r\n";
}

// Returns a copy, so a record kept by a test does not change with later failures.
failure_record failures() { return state().failures; }

// Compares field by field, so a mismatch names the counter or value that is wrong.
void expect_failures(const failure_record& actual, const failure_record& expected) {
    EXPECT_EQ(actual.alloc_fail_count, expected.alloc_fail_count);
    EXPECT_EQ(actual.bad_free_count, expected.bad_free_count);
    EXPECT_EQ(actual.null_free_count, expected.null_free_count);
    EXPECT_EQ(actual.last_fail_size, expected.last_fail_size);
    EXPECT_EQ(actual.last_fail_addr, expected.last_fail_addr);
    EXPECT_EQ(actual.last_fail_id, expected.last_fail_id);
}

TEST_F(AllocationTest, FramesEveryBufferAndPacksTheBlocksBehindTheSpacer) {
    struct request {
        uint32_t size;
        uint32_t block;  // expected block size
    };
    // A buffer needs 40 bytes of framing before rounding: 984 + 40 is exactly 1024, while 985 + 40
    // = 1025 already takes 2048. In the same way 0x12345 + 40 = 0x1236D is rounded up to 0x12400.
    const request requests[] = {
        {0, 1024},    {1, 1024},    {3, 1024},    {4, 1024},    {5, 1024},
        {100, 1024},  {984, 1024},  {985, 2048},  {1024, 2048}, {2008, 2048},
        {2009, 3072}, {4096, 5120}, {0x12345, 0x12400},
    };
    // The spacer takes 992 bytes and a buffer starts 32 bytes into its block, which together put
    // the first one on the 1024 boundary. Blocks of whole kilobytes keep the later ones there.
    uint32_t expected_address = heap1_start + 1024;
    uint32_t total = 0;
    // Not zero at the start, because the request behind the spacer is already counted.
    uint32_t heap_used = state().registry[0].heap.used_bytes;
    for (const request& r : requests) {
        SCOPED_TRACE("size " + std::to_string(r.size));
        const uint32_t buffer = orvi_malloc(r.size, 0);
        ASSERT_EQ(buffer, expected_address);
        EXPECT_EQ(buffer % 1024, 0u);
        EXPECT_EQ(take_debug_output(), return_line(0, r.size, 0, buffer));

        const block_header* block = block_of(buffer);
        EXPECT_EQ(block->size, r.block);
        EXPECT_EQ(block->free_flag, 0);
        EXPECT_EQ(block->last_flag, 0);
        EXPECT_EQ(block->pad, 12);  // the request handed on is the block size - 24
        EXPECT_EQ(block->guard, 0xAA);

        const alloc_header* header = header_of(buffer);
        EXPECT_EQ(header->size, r.size);
        EXPECT_EQ(header->id, 0);
        EXPECT_EQ(header->marker, 0xFEED);

        const alloc_trailer* trailer = trailer_of(buffer, r.size);
        EXPECT_EQ(trailer->magic, 0x4956524Fu);
        EXPECT_EQ(std::memcmp(&trailer->magic, "ORVI", 4), 0);
        EXPECT_EQ(trailer->check, reference_check(block));
        // The buffer lies 32 bytes behind the start of its block, so this is the first address
        // past the block.
        const uint32_t block_end = buffer - 32 + block->size;
        if (r.size == 0) {
            EXPECT_EQ(ptr_addr(trailer), buffer);
        }
        // For these sizes rounding adds nothing. With 984 the trailer ends at buffer + 984 + 8,
        // which is buffer - 32 + 1024, the very end of the block.
        if (r.size % 1024 == 984) {
            EXPECT_EQ(ptr_addr(trailer) + 8, block_end);
        }
        EXPECT_LE(ptr_addr(trailer) + 8, block_end);

        // The client's total grows by the size asked for and the heap's used_bytes by the request
        // handed on: a size of 100 adds 100 to the one and 1000 to the other.
        total += r.size;
        heap_used += r.block - 24;
        expected_address += r.block;
    }
    EXPECT_EQ(state().id_total[0], total);
    // Nothing was released on the way, so the maximum equals the current total.
    EXPECT_EQ(state().id_max[0], total);
    EXPECT_EQ(state().registry[0].heap.used_bytes, heap_used);
    expect_chain_sound(state().registry[0]);
}

// The check value is worked out a byte at a time from tables; it must equal the bit-by-bit
// definition for any header, including the bits of the last byte it covers and none past them.
TEST(CheckValue, EqualsTheBitwiseCrcOfTheFirst76BitsOfAnyHeader) {
    // A fixed seed gives the same headers on every run, so a failing round can be repeated.
    std::mt19937 random(20261222);
    for (int round = 0; round < 20000; ++round) {
        uint8_t header[12];
        for (uint8_t& byte : header) byte = static_cast<uint8_t>(random());
        ASSERT_EQ(block_check_value(reinterpret_cast<const block_header*>(header)),
                  reference_check(header))
            << "round " << round;
        // Bits 76 and up are outside the check value.
        header[9] ^= 0x0F;
        // 76 bits are nine whole bytes and half of the tenth. That is why only the low four bits
        // of byte 9 are flipped, but all of bytes 10 and 11.
        header[10] ^= 0xFF;
        header[11] ^= 0xFF;
        ASSERT_EQ(block_check_value(reinterpret_cast<const block_header*>(header)),
                  reference_check(header));
    }
}

TEST_F(AllocationTest, EachAttributeGoesToItsHeapsAndEveryFirstBufferIsTheHeapStartPlus1K) {
    EXPECT_EQ(orvi_malloc(8, 0), heap1_start + 0x400);      // attribute 1
    EXPECT_EQ(orvi_malloc(8, 10), small_start + 0x400);     // attribute 32
    EXPECT_EQ(orvi_malloc(8, 9), big_start + 0x400);        // attribute 16
    // Slots 3 and 4 both carry attribute 16; the big heap in slot 3 comes first and has room.
    EXPECT_EQ(orvi_malloc(8, 25), big_start + 0x800);       // attribute 16 again
    EXPECT_EQ(orvi_malloc(8, 21), heap1_start + 0x800);     // attribute 1 again
    EXPECT_EQ(take_debug_output(),
              return_line(0, 8, 0, heap1_start + 0x400) + return_line(10, 8, 2, small_start + 0x400) +
                  return_line(9, 8, 3, big_start + 0x400) + return_line(25, 8, 3, big_start + 0x800) +
                  return_line(21, 8, 0, heap1_start + 0x800));
    // The 4 MB heap serves attribute 16 only once the big heap cannot.
    EXPECT_EQ(state().registry[4].heap.block_count, 2u);
}

TEST_F(AllocationTest, AttributeSixteenFillsTheBigHeapThenTakesThe4MbHeap) {
    // The largest buffer the big heap holds leaves only a 32-byte block behind it.
    const uint32_t largest = big_bytes - 992 - 32 - 40;
    // With its 40 bytes of framing this takes a block of big_bytes - 1024. Behind the 992-byte
    // spacer that leaves 1024 - 992 = 32 bytes.
    const uint32_t first = orvi_malloc(largest, 9);
    ASSERT_EQ(first, big_start + 0x400);
    EXPECT_EQ(block_of(first)->size, big_bytes - 1024);
    take_debug_output();

    // Even a request for 0 bytes needs 1000 from the heap, and the 32-byte tail of the big heap
    // has only 20 to give, so the walk goes on to slot 4.
    EXPECT_EQ(orvi_malloc(0, 15), heap4mb_start + 0x400);
    EXPECT_EQ(take_debug_output(),
              fail_line(15, 0x3e8, 3) + return_line(15, 0, 4, heap4mb_start + 0x400));

    // Neither heap of attribute 16 can hold 4 MB any more: the request fails and is recorded.
    EXPECT_EQ(orvi_malloc(0x400000, 14), 0u);
    // 0x400000 + 40 is rounded up to 0x400400, and 24 less is the 0x4003e8 in both lines.
    EXPECT_EQ(take_debug_output(),
              fail_line(14, 0x4003e8, 3) + fail_line(14, 0x4003e8, 4) + no_heap_line(14));
    expect_failures(failures(), {1, 0, 0, 0x400000, 0, 14});
    EXPECT_EQ(state().id_total[14], 0u);
    EXPECT_EQ(state().id_total[9], largest);
    // A buffer of size 0 takes up a block but adds nothing to the total, so a total of 0 does not
    // mean that the client holds no buffer.
    EXPECT_EQ(state().id_total[15], 0u);
    EXPECT_EQ(state().id_max[15], 0u);
}

TEST_F(AllocationTest, AttributeThirtyTwoIsServedByTheSmallHeapAlone) {
    // 64 KB less the spacer and a 32-byte tail: 63 buffers of one kilobyte.
    uint32_t expected = small_start + 0x400;
    // 984 is the largest size that fits a 1 KB block. The 63 blocks take 64512 of the 64544 bytes
    // behind the spacer, which leaves 32.
    for (int i = 0; i < 63; ++i) {
        ASSERT_EQ(orvi_malloc(984, 10), expected) << "buffer " << i;
        expected += 0x400;
    }
    take_debug_output();
    EXPECT_EQ(orvi_malloc(0, 10), 0u);
    EXPECT_EQ(take_debug_output(), fail_line(10, 0x3e8, 2) + no_heap_line(10));
    // The record keeps the size the client asked for, here 0, and not the adjusted 0x3e8 of the
    // debug line.
    expect_failures(failures(), {1, 0, 0, 0, 0, 10});
    EXPECT_EQ(state().id_total[10], 63u * 984);
    EXPECT_EQ(state().registry[0].heap.block_count, 2u);  // HEAP1 was never tried
}

TEST_F(AllocationTest, ClientTwelveFindsNoHeapAndEachFailureIsRecorded) {
    orvi_free(0x1000);  // sets last_fail_addr, which a failed allocation clears
    ASSERT_EQ(failures().last_fail_addr, 0x1000u);
    take_debug_output();
    const heap_image before = capture_heaps();

    EXPECT_EQ(orvi_malloc(0x100, 12), 0u);
    // No attempt is logged before this line, because no heap carries the attribute of client 12.
    EXPECT_EQ(take_debug_output(), no_heap_line(12));
    expect_failures(failures(), {1, 1, 0, 0x100, 0, 12});

    EXPECT_EQ(orvi_malloc(0x2345, 12), 0u);
    EXPECT_EQ(take_debug_output(), no_heap_line(12));
    // The counters add up, while size, address and id describe the latest failure only. The
    // earlier bad free stays counted though its address is gone.
    expect_failures(failures(), {2, 1, 0, 0x2345, 0, 12});
    EXPECT_EQ(capture_heaps(), before);
}

TEST_F(AllocationTest, InvalidIdsAreRejectedWithoutTouchingTheFailureRecord) {
    // Puts real values into the failure record, so that a rejected id that cleared it would be
    // noticed as well as one that added to it.
    ASSERT_EQ(orvi_malloc(0x55, 12), 0u);
    ASSERT_NE(orvi_malloc(0x10, 0), 0u);
    take_debug_output();
    const failure_record record = failures();
    const heap_image before = capture_heaps();

    // 11 and 18 lie between valid ids and are rejected all the same. 0x10000 and 0x8000000A would
    // turn into the valid ids 0 and 10 if their upper bits were dropped.
    for (uint32_t id : {11u, 18u, 26u, 27u, 0x10000u, 0x8000000Au, 0xFFFFFFFFu}) {
        SCOPED_TRACE("id " + std::to_string(id));
        EXPECT_EQ(orvi_malloc(0x40, id), 0u);
        EXPECT_EQ(take_debug_output(), invalid_id_line(id));
    }
    // Id 99 is rejected like the others, but it prints the report of all clients first.
    EXPECT_EQ(orvi_malloc(0x40, 99), 0u);
    const std::string report = take_debug_output();
    // One line for each id from 0 to 25, the unassigned 11 and 18 included.
    EXPECT_EQ(lines_with(report, "[ORVI_ID]").size(), 26u);
    EXPECT_EQ(report.substr(report.size() - invalid_id_line(99).size()), invalid_id_line(99));

    expect_failures(failures(), record);
    EXPECT_EQ(capture_heaps(), before);
}

TEST_F(AllocationTest, ReportShowsEveryClientsTotalAndMaximum) {
    const uint32_t held = orvi_malloc(0xabc, 0);
    ASSERT_NE(held, 0u);
    const uint32_t passing = orvi_malloc(0x400, 5);
    ASSERT_NE(passing, 0u);
    // Releasing the buffer takes the total of client 5 back to 0 but leaves its maximum at 0x400.
    orvi_free(passing);
    ASSERT_NE(orvi_malloc(0x10, 25), 0u);
    // The second buffer adds to the first: 0x10 + 0x20 = 0x30 for both total and maximum.
    ASSERT_NE(orvi_malloc(0x20, 25), 0u);
    take_debug_output();

    EXPECT_EQ(orvi_malloc(0x1234, 99), 0u);
    std::string expected;
    // The prefix is a capital 0X while the digits are in lower case, as in 0Xabc.
    for (int id = 0; id < 26; ++id) {
        const char* values = "Total 0X0 Max 0X0";
        if (id == 0) values = "Total 0Xabc Max 0Xabc";
        if (id == 5) values = "Total 0X0 Max 0X400";
        if (id == 25) values = "Total 0X30 Max 0X30";
        expected += "[ORVI_ID] " + std::to_string(id) + "  " + values + " \r\n";
    }
    EXPECT_EQ(take_debug_output(), expected + invalid_id_line(99));

    // Any other id prints nothing.
    for (uint32_t id : {0u, 25u, 26u, 98u, 100u, 0xFFFFFFFFu}) report_id_totals(id);
    // Called directly, the report depends on the id alone: valid ids and the neighbours of 99 must
    // stay silent.
    EXPECT_EQ(take_debug_output(), "");
}

TEST_F(AllocationTest, SizesNearFourGiBFailAndLeaveEveryHeapUnchanged) {
    // Heaps with buffers in use and a free block between two of them.
    for (uint32_t id : {0u, 9u, 10u}) {
        ASSERT_NE(orvi_malloc(100, id), 0u);
        const uint32_t middle = orvi_malloc(3000, id);
        ASSERT_NE(orvi_malloc(100, id), 0u);
        orvi_free(middle);
    }
    take_debug_output();
    const heap_image before = capture_heaps();
    uint32_t failed = 0;
    // 0xFFFFFBD8 is the last size whose block still fits in 32 bits: 40 more is exactly
    // 0xFFFFFC00. One byte more has to be rounded up to 4 GB. With plain 32-bit arithmetic
    // 0xFFFFFFFF + 40 would wrap to 39 and look like a request for a single kilobyte.
    const uint32_t sizes[] = {0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFC, 0xFFFFFFE5, 0xFFFFFFE4,
                              0xFFFFFC00, 0xFFFFFBFF, 0xFFFFFBD9, 0xFFFFFBD8, 0xFFFFFBD7,
                              0xFFFFFBD6, 0xFFFFFBD5, 0xFFFFFBD4, 0xFFFFFBD0, 0x80000000,
                              heap2_bytes};
    for (uint32_t id : {0u, 9u, 10u, 24u}) {
        for (uint32_t size : sizes) {
            SCOPED_TRACE("id " + std::to_string(id) + " size 0x" + hex(size));
            EXPECT_EQ(orvi_malloc(size, id), 0u);
            // Counts on across all ids, since the failure counter belongs to the device and not to
            // one client.
            ++failed;
            const failure_record record = failures();
            EXPECT_EQ(record.alloc_fail_count, failed);
            EXPECT_EQ(record.last_fail_size, size);
            EXPECT_EQ(record.last_fail_id, id);
            const std::string output = take_debug_output();
            const size_t general_heaps = id == 9 ? 2 : 1;  // attribute 16: big and 4 MB heap
            EXPECT_EQ(lines_with(output, "mem_malloc fail, try next heap.").size(), general_heaps);
            if (size >= 0xFFFFFBD9) {
                // The block size does not fit in 32 bits: the request handed to each heap is one
                // that none can serve, never a wrapped small one.
                EXPECT_EQ(lines_with(output, "size_adj=0xffffffff,").size(), general_heaps);
            }
            EXPECT_EQ(output.substr(output.size() - no_heap_line(id).size()), no_heap_line(id));
            // Checked after each request, so the size that altered a heap is named by the trace.
            EXPECT_EQ(capture_heaps(), before);
        }
    }
}

TEST_F(AllocationTest, AHeapOffTheKilobyteGridStillServesAndSaysSo) {
    orvi_test::LowMemory memory(0x10000);
    // 16 bytes off the start of the area, which shifts every buffer of this heap off the kilobyte
    // boundaries by the same amount.
    const uint32_t start = memory.address() + 16;
    ASSERT_EQ(heap_register(start, 0x8000, 256), 0);  // slot 6, the only heap of attribute 256
    take_debug_output();

    const uint32_t buffer = orvi_malloc(100, 12);
    ASSERT_EQ(buffer, start + 1024);
    EXPECT_NE(buffer % 1024, 0u);
    // The alignment notice comes before the return line, and the request succeeds in spite of it.
    EXPECT_EQ(take_debug_output(),
              "[ORVI_DEBUG] id=12, size=0x64, heap_index=6, Non aligned orvi allocation addr=0x" +
                  hex(buffer) + ".\r\n" + return_line(12, 100, 6, buffer));
    // Header and trailer are found relative to the buffer, so the framing does not depend on its
    // alignment.
    EXPECT_EQ(header_of(buffer)->marker, 0xFEED);
    EXPECT_EQ(trailer_of(buffer, 100)->check, reference_check(block_of(buffer)));
    EXPECT_EQ(state().id_total[12], 100u);

    orvi_free(buffer);
    EXPECT_EQ(state().id_total[12], 0u);
    EXPECT_EQ(state().failures.bad_free_count, 0u);
    EXPECT_NE(block_of(buffer)->free_flag, 0);
    // The heap lies in memory owned by a local object, so it has to leave the registry before the
    // test ends. Only the spacer is still in use, which does not stand in the way.
    EXPECT_EQ(heap_unregister(start), 0);
}

TEST_F(AllocationTest, InInterruptContextTheGeneralHeapsRefuse) {
    host::set_irq_mode(true);
    EXPECT_EQ(orvi_malloc(100, 0), 0u);
    EXPECT_EQ(orvi_malloc(100, 9), 0u);
    EXPECT_EQ(orvi_malloc(100, 10), 0u);
    // Normal context is restored before any check that follows, and the last allocation of the
    // test depends on it.
    host::set_irq_mode(false);
    // Each heap of the attribute is still tried and logged, so client 9 gets two failed attempts,
    // in slots 3 and 4.
    EXPECT_EQ(take_debug_output(),
              fail_line(0, 0x3e8, 0) + no_heap_line(0) + fail_line(9, 0x3e8, 3) +
                  fail_line(9, 0x3e8, 4) + no_heap_line(9) + fail_line(10, 0x3e8, 2) +
                  no_heap_line(10));
    expect_failures(failures(), {3, 0, 0, 100, 0, 10});
    // A refusal must happen before the heap notes the request: max_request stays at the spacer's
    // 965 and does not rise to the 1000 that was asked for.
    for (uint32_t slot : {0u, 2u, 3u, 4u}) {
        EXPECT_EQ(state().registry[slot].heap.block_count, 2u);
        EXPECT_EQ(state().registry[slot].heap.max_request, 965u);
    }
    // The same request now succeeds and gets the first place behind the spacer, so the refused
    // ones took nothing.
    EXPECT_EQ(orvi_malloc(100, 0), heap1_start + 0x400);
}

}  // namespace
