// The client that the kill sweep (tests/reliability/kill_sweep_test.cpp) kills at one instruction
// of an operation. It loads libwce_orvi.so like an outside client, on the device that ORVI_SYSTEM
// names (started already), gets ready for the operation its argument names, stops itself with
// SIGSTOP, makes the operation and stops again: the tracer steps it from the first stop, and the
// second says the operation is over. Prints nothing.
//   graphics_grow     orvi_malloc of 11 MB for client 3 (the graphics heap grows over the 4 MB heap)
//   graphics_shrink   the same taken first; its release (the 4 MB heap registered again)
//   carve_take        orvi_malloc of 1 MB for client 2 (the carve-out registered, HEAP1 shrunk)
//   carve_give_back   the same taken first; its release (HEAP1 grown back)
//   imem_take         a loan of 128 KB of the internal memory taken and given back once (which
//                     loads the remote library), then taken again
//   imem_give_back    the same taken first; its release (switched off)
//   heap_far_request  HEAP1's general heap filled with 1 KB buffers of client 0, every other one
//                     of the first far_holes * 2 released and then two in a row: a request for a
//                     2 KB block that goes on through the next-fit index, merges the two and takes
//                     them
//   heap_merging_release  HEAP1's general heap as for heap_far_request, with the buffer behind the
//                     holes released too: the release of the buffer between the last hole and
//                     it, which the block heap merges with the free block behind it
// A second argument "fill" has the holder of the internal memory write pattern_word(i) into
// every word of the bank before the operation.
#include <signal.h>

#include <cstdint>
#include <cstring>

#include "wce_orvi.h"

namespace {

constexpr uint32_t imem_base = 0x80000000;
constexpr uint32_t imem_loan = 0x20000;
constexpr uint32_t imem_words = 0x40000 / 4;

uint32_t pattern_word(uint32_t i) { return 0x5EC00000u ^ (i * 0x9E3779B1u); }

void fill_bank() {
    auto* words = reinterpret_cast<volatile uint32_t*>(uintptr_t{imem_base});
    for (uint32_t i = 0; i < imem_words; ++i) words[i] = pattern_word(i);
}

void stop() { raise(SIGSTOP); }

constexpr uint32_t one_block_request = 984;  // a buffer in a 1 KB block
constexpr uint32_t far_holes = 100;
constexpr uint32_t heap_blocks_at_most = 8192;

// Fills HEAP1's general heap with 1 KB buffers while they follow each other (the first that does
// not came from another heap, and goes back); 0 when it does not hold far_holes * 2 + 4 of them.
uint32_t fill_heap1(uint32_t* buffers) {
    uint32_t count = 0;
    while (count < heap_blocks_at_most) {
        const uint32_t buffer = orvi_malloc(one_block_request, 0);
        if (buffer == 0) break;
        if (count != 0 && buffer != buffers[count - 1] + 1024) {
            orvi_free(buffer);
            break;
        }
        buffers[count++] = buffer;
    }
    return count >= far_holes * 2 + 4 ? count : 0;
}

int run(const char* operation, bool fill) {
    if (std::strcmp(operation, "graphics_grow") == 0) {
        stop();
        orvi_malloc(0xB00000, 3);
    } else if (std::strcmp(operation, "graphics_shrink") == 0) {
        const uint32_t buffer = orvi_malloc(0xB00000, 3);
        if (buffer == 0) return 1;
        stop();
        orvi_free(buffer);
    } else if (std::strcmp(operation, "carve_take") == 0) {
        stop();
        orvi_malloc(0x100000, 2);
    } else if (std::strcmp(operation, "carve_give_back") == 0) {
        const uint32_t buffer = orvi_malloc(0x100000, 2);
        if (buffer == 0) return 1;
        stop();
        orvi_free(buffer);
    } else if (std::strcmp(operation, "imem_take") == 0) {
        const uint32_t buffer = orvi_malloc(imem_loan, 16);
        if (buffer == 0) return 1;
        orvi_free(buffer);
        stop();
        orvi_malloc(imem_loan, 16);
    } else if (std::strcmp(operation, "imem_give_back") == 0) {
        const uint32_t buffer = orvi_malloc(imem_loan, 16);
        if (buffer == 0) return 1;
        if (fill) fill_bank();
        stop();
        orvi_free(buffer);
    } else if (std::strcmp(operation, "heap_far_request") == 0) {
        static uint32_t buffers[heap_blocks_at_most];
        if (fill_heap1(buffers) == 0) return 1;
        for (uint32_t i = 0; i < far_holes * 2; i += 2) orvi_free(buffers[i]);
        orvi_free(buffers[far_holes * 2 + 1]);
        orvi_free(buffers[far_holes * 2 + 2]);
        stop();
        if (orvi_malloc(1500, 0) != buffers[far_holes * 2 + 1]) return 1;
    } else if (std::strcmp(operation, "heap_merging_release") == 0) {
        static uint32_t buffers[heap_blocks_at_most];
        if (fill_heap1(buffers) == 0) return 1;
        for (uint32_t i = 0; i < far_holes * 2; i += 2) orvi_free(buffers[i]);
        orvi_free(buffers[far_holes * 2]);
        stop();
        orvi_free(buffers[far_holes * 2 - 1]);
    } else {
        return 2;
    }
    stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    return run(argv[1], argc > 2 && std::strcmp(argv[2], "fill") == 0);
}
