// Reference model of the library's observable behaviour, written from its documented rules and
// not from its code: what each of the seven exports answers, and what the shared state block
// then shows (registry, block heaps, exclusive regions, totals, failure record).
//
// Block heaps are modelled exactly, as a list of blocks in address order with an index for the
// rover, so that every address the library hands out is predicted, not only accepted. The model
// knows nothing of headers in memory; a release is valid exactly when it names a buffer the
// model holds as live.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvi_model {

inline constexpr uint32_t client_count = 26;
inline constexpr uint32_t slot_count = 8;
inline constexpr uint32_t owner_released = 0xFFFFFFFF;
inline constexpr uint32_t imem_no_holder = 26;

// One block of a block heap, by offset from the heap's first block.
struct block {
    uint32_t offset;
    uint32_t size;  // whole block, header included
    bool free;
    uint32_t request;  // size asked of the block heap while in use
};

// A block heap (next fit from a rover, lazy merging), over [start, start + total).
struct block_heap {
    uint32_t start = 0;
    uint32_t total = 0;
    std::vector<block> blocks;
    uint32_t rover = 0;  // index into blocks
    uint32_t used = 0;
    uint32_t max_used = 0;
    uint32_t max_request = 0;

    void init(uint32_t start, uint32_t size);
    // Data address (block + 12) of the block taken for `size` bytes, or nullopt. A scan that fails
    // keeps the merges it made and the rover where it stopped.
    std::optional<uint32_t> malloc(uint32_t size);
    void free_block_at(uint32_t block_address);
    // Merges every run of free blocks; the rover becomes the first free block (or the first).
    // Returns the index of the tail: head of the last free run, or the last block.
    uint32_t coalesce();
    bool resize(uint32_t new_size);  // false when the tail cannot give up the bytes
    bool only_first_block_in_use() const;
    uint32_t rover_address() const { return start + blocks[rover].offset; }
};

enum class heap_kind { general, graphics, carve, imem };

// Which region of the memory plan a general heap is.
enum class plan_heap { heap1, heap_4mb, big, small, none };

struct slot {
    heap_kind kind;
    plan_heap plan = plan_heap::none;
    uint32_t attr;
    uint32_t start;
    uint32_t size;
    block_heap heap;  // general heaps only
};

// State of one exclusive region (its memory-plan record).
struct region {
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t used = 0;
    uint32_t max_used = 0;
    uint32_t max_request = 0;
    uint32_t owner = 0;
};

struct failures {
    uint32_t alloc_fail_count = 0;
    uint32_t bad_free_count = 0;
    uint32_t null_free_count = 0;
    uint32_t last_fail_size = 0;
    uint32_t last_fail_addr = 0;
    uint32_t last_fail_id = 0;
};

// A buffer a client holds.
struct buffer {
    uint32_t size;
    uint32_t id;
    heap_kind kind;
};

class device {
public:
    // HEAP1 and HEAP2 lie where the platform maps them (the same in every process).
    device(uint32_t heap1_virt, uint32_t heap2_virt);

    bool started() const { return started_; }
    uint32_t boot_init();
    uint32_t malloc(uint32_t size, uint32_t id);
    void free(uint32_t address);
    uint32_t get_phys_addr(uint32_t virt);
    uint32_t get_virt_addr(uint32_t phys);

    const std::vector<slot>& slots() const { return slots_; }
    const std::map<uint32_t, buffer>& live() const { return live_; }
    const failures& failure_record() const { return failures_; }
    uint32_t id_total(uint32_t id) const { return id_total_[id]; }
    uint32_t id_max(uint32_t id) const { return id_max_[id]; }
    const region& graphics() const { return graphics_; }
    const region& carve() const { return carve_; }
    const region& imem() const { return imem_; }
    bool imem_enabled() const { return imem_enabled_; }
    uint32_t heap1_plan_size() const { return heap1_plan_size_; }
    uint32_t heap_4mb_plan_size() const { return heap_4mb_plan_size_; }

    uint32_t heap1_base() const { return heap1_; }
    uint32_t heap2_base() const { return heap2_; }

private:
    void start_up();
    bool register_heap(heap_kind kind, plan_heap plan, uint32_t start, uint32_t size,
                       uint32_t attr);
    int find_containing(uint32_t address) const;
    int find_start(uint32_t start) const;
    bool resize_heap(uint32_t address, uint32_t new_size);
    bool unregister_heap(uint32_t start);
    void add_total(uint32_t id, uint32_t size);

    uint32_t graphics_malloc(uint32_t size, uint32_t id);
    bool graphics_free(uint32_t address, uint32_t* id, uint32_t* size);
    bool carve_prepare();
    uint32_t carve_malloc(uint32_t size, uint32_t id);
    bool carve_free(uint32_t address, uint32_t* id, uint32_t* size);
    uint32_t imem_malloc(uint32_t size, uint32_t id);
    bool imem_free(uint32_t address, uint32_t* id, uint32_t* size);

    uint32_t heap1_;
    uint32_t heap2_;
    bool started_ = false;
    std::vector<slot> slots_;
    std::map<uint32_t, buffer> live_;
    failures failures_;
    uint32_t id_total_[client_count] = {};
    uint32_t id_max_[client_count] = {};
    region graphics_;
    region carve_;
    region imem_;
    bool imem_enabled_ = false;
    uint32_t heap1_plan_size_ = 0;
    uint32_t heap_4mb_plan_size_ = 0;
};

// The attribute of a client id from the client id table, or nullopt for an id without one.
std::optional<uint32_t> client_attr(uint32_t id);

// Block size of a framed general-heap buffer of `size` bytes (may exceed 32 bits).
uint64_t framed_block(uint32_t size);

// The translation window: per process, mapped on its first use and never released, so the model
// of it outlives any one device.
class window {
public:
    static constexpr uint32_t phys = 0xAC000000;
    static constexpr uint32_t size = 0xD00000;
    // Checks a phys_to_virt result; learns where the window lies from the first mapping. Returns
    // an empty string, or what is wrong.
    std::string check_phys_to_virt(uint32_t p, uint32_t result);
    std::string check_virt_to_phys(uint32_t v, uint32_t result) const;
    uint32_t virt() const { return virt_; }

private:
    uint32_t virt_ = 0;
};

}  // namespace orvi_model
