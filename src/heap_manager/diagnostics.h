// Diagnostics snapshot: the statistics of every registry heap, kept by slot in the shared state
// block for a debugger (or orvictl) to read. Taken when an allocation finds no heap, when a
// release is refused, and around allocations and releases when a debug switch asks for it.
#pragma once

void snapshot_heaps();
