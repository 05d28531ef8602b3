// The next-fit indexes of the general heaps, kept in registry order in the shared state block's
// index pool. They are derived state: registration gives a new heap a fresh one, and every
// change that moves slots or reshapes chains behind the block heap's back (removal, resizing,
// the repair after a dead holder) builds them all again from the chains.
#pragma once

// Builds the index of every general heap afresh from its chain; a heap that finds no room in
// the pool, or whose chain the index cannot show, runs on the scan over its chain.
void rebuild_heap_indexes();
