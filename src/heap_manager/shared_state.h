// The shared state block: the one copy of all mutable allocator state, seen by every process of
// the device. It holds no address that differs between processes: heap and region addresses
// are system-wide, and operation sets and lock operations are kept as numbers that each process
// turns into its own code (see heap_func_set and mem_lock_op).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "heap_engine/block_heap.h"
#include "heap_engine/block_heap_inspect.h"
#include "heap_engine/block_index.h"
#include "heap_manager/decision_ring.h"

inline constexpr uint32_t heap_slots = 8;
inline constexpr uint32_t client_ids = 26;
inline constexpr uint32_t id_attr_pairs = 24;
inline constexpr uint32_t region_table_entries = 8;

// Operation sets of the exclusive heaps, by number (see exclusive_heap_code).
enum heap_func_set : uint32_t {
    heap_func_none = 0,  // a general heap, run by the block heap engine
    heap_func_graphics = 1,
    heap_func_carve = 2,
    heap_func_imem = 3,
};

// One registry slot. A free slot is all zero; registration writes only the fields it needs.
struct heap_entry {
    uint32_t attr;   // low 16 bits of the attribute given at registration
    uint32_t size;   // length in bytes; 0 marks a free slot
    uint32_t start;  // first byte
    uint32_t end;    // start + size
    uint32_t func;   // heap_func_set; heap_func_none for a general heap
    mem_heap heap;   // block heap of a general heap; all zero in an exclusive heap
    uint32_t spacer; // data address of a general heap's spacer block; 0 in an exclusive heap
};
static_assert(sizeof(heap_entry) == 60);
static_assert(offsetof(heap_entry, heap) == 20);
static_assert(offsetof(heap_entry, spacer) == 56);

struct failure_record {
    uint32_t alloc_fail_count;  // allocations no heap could serve
    uint32_t bad_free_count;    // releases of an address that is not a live buffer of any heap
    uint32_t null_free_count;   // releases of address 0
    uint32_t last_fail_size;    // size of the last allocation no heap could serve
    uint32_t last_fail_addr;    // 0 after a failed allocation, the address after a bad release
    uint32_t last_fail_id;      // client id of the last allocation no heap could serve
};
static_assert(sizeof(failure_record) == 24);

// Set only from outside the library (a debugger, orvictl); the library reads them.
struct debug_switches {
    uint32_t snap_on_alloc;    // snapshot at the start of every allocation
    uint32_t snap_on_free;     // snapshot at the start of every release
    uint32_t snap_after_free;  // snapshot after every release into a general heap
};
static_assert(sizeof(debug_switches) == 12);

// Per registry slot: the statistics of the heap found there by the last snapshot.
struct snapshot_area {
    heap_stats_counters counters[heap_slots];
    uint32_t largest[heap_slots][largest_free_entries];
};
static_assert(sizeof(snapshot_area) == heap_slots * (40 + 4 * largest_free_entries));

struct id_attr_pair {
    uint32_t id;
    uint32_t attr;
};

// One region of the memory plan. General heaps use the first three words; the exclusive
// regions keep the state of their one buffer in the other four.
struct region_rec {
    uint32_t base;         // virtual start
    uint32_t size;         // current size in bytes
    uint32_t attr;
    uint32_t used_bytes;   // size of the buffer lent, 0 when none
    uint32_t max_used;     // largest used_bytes granted
    uint32_t max_request;  // largest size ever asked, granted or not
    uint32_t owner_id;     // client id of the holder
};
static_assert(sizeof(region_rec) == 28);

// The memory plan, in this order.
enum plan_index : uint32_t {
    plan_carve = 0,
    plan_heap1 = 1,
    plan_graphics = 2,
    plan_4mb = 3,
    plan_big = 4,
    plan_small = 5,
    plan_imem = 6,
    plan_records = 7,
};

// Values of imem_switch::imem_enabled. Between operations the internal memory is off or on. The
// remote switch runs without the task lock, and while a thread switches, the word says which
// way; the thread holds the internal memory's claim (platform.h) meanwhile, so that a word left
// switching by a thread that died can be told from one whose thread is still at work.
enum imem_power : uint32_t {
    imem_off = 0,
    imem_on = 1,
    imem_switching_on = 2,   // nothing lent yet
    imem_switching_off = 3,  // the buffer already given back
};

// Switch state of the internal memory, cleared together with the memory plan. The two words
// behind the flag are where a device build keeps the remote entry points; where an entry point
// resolved in one process cannot be called from another (this host), each process resolves them
// for itself and the words stay 0.
struct imem_switch {
    uint32_t imem_enabled;  // imem_power: imem_on (1) while the internal memory is switched on
    uint32_t imem_enable_fn;
    uint32_t imem_disable_fn;
};
static_assert(sizeof(imem_switch) == 12);

struct region_table_entry {
    uint32_t size;
    uint32_t phys;
    uint32_t virt;  // 0 while not mapped
};

// The change of a general heap that the task lock's holder is making, so that the repair after
// a holder that died knows exactly what it was doing: an allocation is undone (its address was
// never returned), a release is finished. `kind` is written after the other words when the
// operation begins and cleared when it ends; outside an operation it is in_flight_none.
enum in_flight_kind : uint32_t {
    in_flight_none = 0,
    in_flight_allocation = 1,
    in_flight_release = 2,
};

struct in_flight_operation {
    uint32_t kind;   // in_flight_kind
    uint32_t slot;   // registry slot of the general heap
    uint32_t block;  // the block being released, or the one the block heap takes for an
                     // allocation (noted before it is marked in use; 0 until then)
    uint32_t size;   // bytes asked for or released
    uint32_t id;     // the client
    uint32_t rover;  // the heap's rover as the operation began: the scan moves it block by block
};
static_assert(sizeof(in_flight_operation) == 24);
static_assert(offsetof(in_flight_operation, block) == 8);

// A reshaping of the memory plan in progress: a region growing or shrinking the graphics heap
// over the 4 MB heap, or taking or giving back the carve-out, which registers, removes and
// resizes heaps one word after another. Its holder writes the registry and the memory plan as
// they were before it changes either, then the kind; resizing a general heap notes the one block
// header of the old area it rewrites (the tail) before it rewrites it. The repair after a holder
// that died half-way puts all of it back as it was; the regions then finish a release (see
// regions_repair_after_dead_holder). Outside a reshaping the kind is reshape_none.
enum reshape_kind : uint32_t {
    reshape_none = 0,
    reshape_graphics_grow = 1,    // an allocation: undone
    reshape_graphics_shrink = 2,  // a release: finished
    reshape_carve_take = 3,       // an allocation: undone
    reshape_carve_give_back = 4,  // a release: finished
};

struct reshape_record {
    uint32_t kind;               // reshape_kind; written last when a reshaping begins
    uint32_t block;              // the block header noted, 0 when none yet
    block_header block_before;   // that header as it was
    heap_entry registry_before[heap_slots];
    region_rec plan_before[plan_records];
};
static_assert(sizeof(reshape_record) == 20 + 60 * heap_slots + 28 * plan_records);
static_assert(offsetof(reshape_record, registry_before) == 20);

struct shared_state {
    heap_entry registry[heap_slots];
    failure_record failures;
    debug_switches switches;
    uint32_t id_total[client_ids];  // bytes each client holds now (sizes asked for)
    uint32_t id_max[client_ids];    // highest id_total since the last reset
    snapshot_area snapshot;
    id_attr_pair id_attr_table[id_attr_pairs];  // initial data, never written
    region_rec plan[plan_records];
    imem_switch imem;
    uint8_t initialised;  // 1 once start-up succeeded; never cleared
    uint8_t reserved_bytes[3];
    uint32_t heap1_base;
    uint32_t heap1_size;
    uint32_t heap2_base;
    uint32_t heap2_size;
    region_table_entry region_table[region_table_entries];
    in_flight_operation in_flight;  // behind everything else, which keeps its place
    block_index_pool indexes;  // the next-fit indexes of the general heaps (derived state)
    reshape_record reshape;    // behind everything older, which keeps its place
    decision_ring decisions;   // the record of decisions: last, so that nothing moves for it
};
static_assert(offsetof(shared_state, failures) == 8 * 60);
static_assert(offsetof(shared_state, switches) == offsetof(shared_state, failures) + 24);
static_assert(offsetof(shared_state, id_total) == offsetof(shared_state, switches) + 12);
static_assert(offsetof(shared_state, id_max) == offsetof(shared_state, id_total) + 4 * 26);
static_assert(offsetof(shared_state, snapshot) == offsetof(shared_state, id_max) + 4 * 26);
static_assert(offsetof(shared_state, id_attr_table) ==
              offsetof(shared_state, snapshot) + sizeof(snapshot_area));
static_assert(offsetof(shared_state, plan) == offsetof(shared_state, id_attr_table) + 8 * 24);
static_assert(offsetof(shared_state, imem) == offsetof(shared_state, plan) + 28 * 7);
static_assert(offsetof(shared_state, initialised) == offsetof(shared_state, imem) + 12);
static_assert(offsetof(shared_state, heap1_base) == offsetof(shared_state, initialised) + 4);
static_assert(offsetof(shared_state, region_table) == offsetof(shared_state, heap1_base) + 16);
static_assert(offsetof(shared_state, in_flight) == offsetof(shared_state, region_table) + 8 * 12);
// The pool's words are 8-byte aligned.
static_assert(offsetof(shared_state, indexes) == (offsetof(shared_state, in_flight) + 24 + 7) / 8 * 8);
static_assert(offsetof(shared_state, reshape) ==
              (offsetof(shared_state, indexes) + sizeof(block_index_pool) + 3) / 4 * 4);
static_assert(offsetof(shared_state, decisions) ==
              (offsetof(shared_state, reshape) + sizeof(reshape_record) + 7) / 8 * 8);
static_assert(sizeof(shared_state) == offsetof(shared_state, decisions) + sizeof(decision_ring));

// The block as the library's image holds it: its first shared_state_image_bytes, which end with
// the client id table (its only data); everything behind them starts zero, and takes no room in
// the image.
inline constexpr uint32_t shared_state_image_bytes = offsetof(shared_state, plan);
static_assert(offsetof(shared_state, id_attr_table) + sizeof(id_attr_pair) * id_attr_pairs ==
              shared_state_image_bytes);
extern const std::array<uint8_t, shared_state_image_bytes> shared_state_image;

// This process's view of the device's shared state block, set by the library entry.
extern shared_state* shared_state_block;
inline shared_state& state() { return *shared_state_block; }

// The memory-plan record of the exclusive heap run by operation set `func`; null for any other.
inline const region_rec* plan_record_of(const shared_state& s, uint32_t func) {
    switch (func) {
        case heap_func_graphics:
            return &s.plan[plan_graphics];
        case heap_func_carve:
            return &s.plan[plan_carve];
        case heap_func_imem:
            return &s.plan[plan_imem];
        default:
            return nullptr;
    }
}
