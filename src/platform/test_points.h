// Test points: places inside the library where a test can stop the process while it holds the
// task lock, half-way through a change of shared state, and then kill it, as a client that dies
// there would. What the next holder of the lock makes of the state left behind is what the
// reliability tests look at.
//
// Only the objects that the tests link are built with ORVI_TEST_POINTS. Everywhere else, the
// shipped libwce_orvi.so included, test_point() is an empty inline function and leaves no code.
// Part of the platform layer, which every layer of the library may use: the host provides
// test_point_reached.
#pragma once

#include <cstdint>

// In the order of test_point_names. The lock depth is that of a call through the exports.
enum class test_point_id : uint32_t {
    block_split,      // mem_malloc: block split, block_count and rover not yet updated (depth 2)
    block_taken,      // mem_malloc: block marked in use, pad and used_bytes not yet set (2)
    block_release,    // mem_free: free_flag set, used_bytes and rover not yet updated (depth 2)
    alloc_frame,      // allocation: block taken from the block heap, frame not yet written (1)
    alloc_check,      // allocation: frame and trailer magic written, check value not yet (1)
    alloc_total,      // allocation: buffer framed, the client's total not yet raised (1)
    alloc_return,     // allocation: buffer framed and counted, its address not yet returned (1)
    release_total,    // release: the client's total lowered, block not yet released (1)
    release_frame,    // release: block released, its frame not yet disarmed (1)
    graphics_grow,    // graphics growth: 4 MB heap removed, records not yet updated (3)
    graphics_shrink,  // graphics shrink: 4 MB heap registered again, records not yet updated (2)
    carve_shrink,     // carve-out activation: HEAP1's heap shrunk, records not yet updated (3)
    carve_release,    // carve-out release: region removed, HEAP1's heap not yet grown back (2)
    decision_commit,  // record of a decision: event written, its sequence number not yet (any)
};

inline constexpr const char* test_point_names[] = {
    "block_split",   "block_taken",   "block_release", "alloc_frame",     "alloc_check",
    "alloc_total",   "alloc_return",  "release_total", "release_frame",   "graphics_grow",
    "graphics_shrink", "carve_shrink", "carve_release", "decision_commit",
};
inline constexpr uint32_t test_point_count = sizeof test_point_names / sizeof test_point_names[0];
static_assert(static_cast<uint32_t>(test_point_id::decision_commit) + 1 == test_point_count);

#if defined(ORVI_TEST_POINTS)
inline constexpr bool test_points_built = true;
// Provided by the platform layer of the test build: stops the process when the point is armed.
void test_point_reached(test_point_id id);
inline void test_point(test_point_id id) { test_point_reached(id); }
#else
inline constexpr bool test_points_built = false;
inline void test_point(test_point_id) {}
#endif
