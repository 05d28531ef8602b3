// Repair after a holder of the task lock died half-way through a change of shared state.
//
// The platform recovers the lock and says so (zik_task_lock_recovered). The next operation of
// the heap manager then repairs, under the outermost level of the lock and so between two
// operations, what can be put right without guessing whose memory is whose:
// - the operation in flight on a general heap (in_flight.h): an allocation is undone, its block
//   freed; a release is finished;
// - block chains: a chain whose sizes still tile its area exactly gets its last flags, block
//   count, used bytes, high-water marks and rover recounted from its blocks; a chain that does
//   not is left alone for the heap check to name;
// - a reshaping of the memory plan (in_flight.h): the registry, the memory plan and the one block
//   header it rewrote are put back as they were before it; the regions, through
//   exclusive_heaps, then say so, or finish it when it was a release;
// - the memory plan: a graphics heap or carve-out region caught between a reshaping and its
//   record update, or an internal memory loan half published, is completed or rolled back (by
//   the regions);
// - client totals: recounted from the live buffers and lent regions, when every chain is whole.
// Any other block in use that carries no live frame is never freed: the repair cannot tell it
// from a buffer whose owner overwrote its frame, so it stays in use and the debug output and the
// heap check name it.
#pragma once

#include <cstdint>

// Takes the task lock for an operation of the heap manager or for start-up; when the lock was
// recovered from a holder that died, repairs first.
void heap_manager_lock();

// The repair itself; runs under the outermost level of the task lock. Prints one line per thing
// it puts right or leaves. Does nothing before start-up has succeeded (start-up starts over).
void repair_after_dead_holder();

// Adds the bytes of every live buffer and every lent region to `held`, by client id (26 words).
// Walks every block of every general heap, for the repair's recount of the totals and for a
// release that must confirm the id and size of a damaged frame. False when some chain does not
// tile its area: the blocks behind its first unsound size are not counted.
bool count_client_holdings(uint32_t* held);
