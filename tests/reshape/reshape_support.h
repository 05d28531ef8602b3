// Shared by the reshaping, inspection and heap checker tests: a started device with the heap
// checker at hand, views of a block chain, and block heaps built block by block on plain memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "heap_engine/block_heap.h"
#include "heap_manager/heap_check.h"
#include "heap_manager/heap_registry.h"
#include "heap_manager/heap_reshape.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace reshape_test {

// Slots of the memory plan right after start-up.
enum plan_slot : uint32_t {
    slot_heap1 = 0,
    slot_graphics = 1,
    slot_small = 2,
    slot_big = 3,
    slot_4mb = 4,
    slot_imem = 5,
};

inline constexpr uint32_t spacer_block = 992;
inline constexpr uint32_t kib = 1024;
inline constexpr uint32_t mib = 1024 * 1024;

// Client ids by the heap that serves them first under the memory plan.
inline constexpr uint32_t heap1_client = 0;     // attribute 1
inline constexpr uint32_t big_client = 15;      // attribute 16: the big heap, then the 4 MB heap
inline constexpr uint32_t carve_client = 2;     // attribute 2
inline constexpr uint32_t graphics_client = 3;  // attribute 64
inline constexpr uint32_t spare_client = 12;    // attribute 256: no heap of the plan carries it

inline ::testing::AssertionResult device_sound() {
    const heap_check_result result = heap_check_device();
    if (result.sound) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result.message;
}

inline ::testing::AssertionResult block_heap_sound(const mem_heap& heap) {
    const heap_check_result result = heap_check_block_heap(&heap);
    if (result.sound) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result.message;
}

inline heap_entry& slot(uint32_t index) { return state().registry[index]; }

// A general-heap buffer of exactly `block` bytes (a multiple of 1 KB) for `id`.
inline uint32_t alloc_block(uint32_t block, uint32_t id = heap1_client) {
    return alloc_by_id(block - 40, id);
}

struct block_view {
    uint32_t address;
    uint32_t size;
    bool free;
    bool last;
    bool operator==(const block_view&) const = default;
};

inline void PrintTo(const block_view& view, std::ostream* out) {
    *out << "{0x" << std::hex << view.address << " size 0x" << view.size << std::dec
         << (view.free ? " free" : " used") << (view.last ? " last}" : "}");
}

// The blocks of a heap in chain order, as block_count and the sizes lay them out.
inline std::vector<block_view> chain(const mem_heap& heap) {
    std::vector<block_view> blocks;
    uint32_t address = heap.start_block;
    for (uint32_t i = 0; i < heap.block_count; ++i) {
        const block_header* header = block_at(address);
        blocks.push_back({address, header->size, header->free_flag != 0, header->last_flag != 0});
        address += header->size;
    }
    return blocks;
}

inline bool has_adjacent_free_blocks(const mem_heap& heap) {
    const std::vector<block_view> blocks = chain(heap);
    for (size_t i = 1; i < blocks.size(); ++i) {
        if (blocks[i - 1].free && blocks[i].free) return true;
    }
    return false;
}

inline uint32_t first_free_block(const mem_heap& heap) {
    for (const block_view& view : chain(heap)) {
        if (view.free) return view.address;
    }
    return 0;
}

// Registry, failure record, totals and memory plan, byte for byte: what a refused reshaping
// must leave as it was.
struct registry_image {
    heap_entry registry[heap_slots];
    uint32_t id_total[client_ids];
    region_rec plan[plan_records];

    static registry_image take() {
        registry_image image;
        const shared_state& s = state();
        std::memcpy(image.registry, s.registry, sizeof image.registry);
        std::memcpy(image.id_total, s.id_total, sizeof image.id_total);
        std::memcpy(image.plan, s.plan, sizeof image.plan);
        return image;
    }
    bool operator==(const registry_image& other) const {
        return std::memcmp(this, &other, sizeof *this) == 0;
    }
};

inline void PrintTo(const registry_image&, std::ostream* out) { *out << "(registry image)"; }

// A started device whose heaps are sound to begin with.
class StartedDevice : public orvi_test::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_EQ(orvi_boot_init(), 1u);
        ASSERT_TRUE(device_sound());
    }
};

// One block of a block heap built on plain memory: its size, and whether it stays in use.
struct planned_block {
    uint32_t size;
    bool in_use;
};

// Makes `heap` a block heap at `start` whose chain is exactly `blocks`, in order: each block is
// allocated with a request of its size - 12 (pad 0), then those not in use are released. At
// least one block must stay in use, or the release of the last one resets the area.
inline void build_heap(mem_heap& heap, uint32_t start, const std::vector<planned_block>& blocks) {
    uint32_t total = 0;
    for (const planned_block& block : blocks) total += block.size;
    mem_heap_init(&heap, start, total);
    std::vector<uint32_t> data;
    for (const planned_block& block : blocks) {
        data.push_back(mem_malloc(&heap, block.size - block_header_bytes, "build_heap", 1));
        ASSERT_NE(data.back(), 0u) << "block of " << block.size << " bytes";
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (!blocks[i].in_use) mem_free(&heap, data[i], "build_heap", 2);
    }
}

}  // namespace reshape_test
