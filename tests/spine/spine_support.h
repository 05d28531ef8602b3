// Shared by the tests of the allocation spine: the fixed memory plan of the host, views of the
// framing of a buffer, an independent check-value computation, and images of every heap so that
// a refused operation can be shown to have changed nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "address.h"
#include "heap_manager/heap_registry.h"
#include "platform/host.h"
#include "support/device.h"
#include "wce_orvi.h"

namespace spine {

// Where the host maps HEAP1 and HEAP2 (system-wide, the same in every process).
inline constexpr uint32_t heap1_start = 0x21000000;
inline constexpr uint32_t heap1_bytes = 0x800000;
inline constexpr uint32_t heap2_start = 0x22000000;
inline constexpr uint32_t heap2_bytes = 0x1800000;
inline constexpr uint32_t graphics_start = heap2_start;
inline constexpr uint32_t heap4mb_start = heap2_start + 0x900000;
inline constexpr uint32_t big_start = heap2_start + 0xD00000;
inline constexpr uint32_t big_bytes = 0xAF0000;
inline constexpr uint32_t small_start = heap2_start + heap2_bytes - 0x10000;
inline constexpr uint32_t small_bytes = 0x10000;

// Every debug line of a first successful start-up, byte for byte.
inline constexpr char first_startup_output[] =
    "[ORVI_DEBUG] HEAP1 base=0x21000000, size=0x800000, HEAP2 base=0x0, size=0x0\r\n"
    "[ORVI_DEBUG] HEAP INIT heap_index=0, attr=0x1, size=0x800000,  start=0x21000000\r\n"
    "[ORVI_DEBUG] HEAP INIT heap_index=1, attr=0x40, size=0x900000,  start=0x22000000\r\n"
    "[ORVI_DEBUG] HEAP INIT heap_index=2, attr=0x20, size=0x10000,  start=0x237f0000\r\n"
    "[ORVI_DEBUG] HEAP INIT heap_index=3, attr=0x10, size=0xaf0000,  start=0x22d00000\r\n"
    "[ORVI_DEBUG] HEAP INIT heap_index=4, attr=0x10, size=0x400000,  start=0x22900000\r\n"
    "[ORVI_DEBUG] HEAP INIT heap_index=5, attr=0x200, size=0x40000,  start=0x80000000\r\n";

inline block_header* block_of(uint32_t buffer) { return block_at(buffer - 32); }
inline alloc_header* header_of(uint32_t buffer) { return addr_ptr<alloc_header>(buffer - 20); }
inline alloc_trailer* trailer_of(uint32_t buffer, uint32_t size) {
    return addr_ptr<alloc_trailer>((buffer + size + 3) & ~uint32_t{3});
}

// The check value of a block header, computed bit by bit (not through the library's tables):
// CRC-32, polynomial 0x04C11DB7, most significant bit first, over the first 76 bits, seeded
// with the magic word.
inline uint32_t reference_check(const void* block) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    uint32_t value = 0x4956524F;
    for (uint32_t bit = 0; bit < 76; ++bit) {
        const bool in = ((bytes[bit / 8] >> (7 - bit % 8)) & 1) != 0;
        const bool top = (value & 0x80000000u) != 0;
        value <<= 1;
        if (in != top) value ^= 0x04C11DB7u;
    }
    return value;
}

inline std::string hex_line_value(uint32_t value) { return "0x" + orvi_test::hex(value); }

// The 12 raw bytes of every block header of a general heap, in chain order.
struct block_image {
    uint32_t address;
    uint8_t bytes[12];
    bool operator==(const block_image& other) const {
        return address == other.address && std::memcmp(bytes, other.bytes, 12) == 0;
    }
};

inline void PrintTo(const block_image& image, std::ostream* out) {
    const block_header* header = reinterpret_cast<const block_header*>(image.bytes);
    *out << "block 0x" << std::hex << image.address << " size 0x" << header->size << " free "
         << int(header->free_flag) << " last " << int(header->last_flag) << std::dec;
}

inline std::vector<block_image> chain_image(const heap_entry& entry) {
    std::vector<block_image> chain;
    if (!is_general(entry)) return chain;
    uint32_t block = entry.heap.start_block;
    for (uint32_t i = 0; i < entry.heap.block_count; ++i) {
        block_image image{block, {}};
        std::memcpy(image.bytes, block_at(block), 12);
        chain.push_back(image);
        if (block_at(block)->last_flag != 0 || block_at(block)->size == 0) break;
        block += block_at(block)->size;
    }
    return chain;
}

// Everything that a refused allocation or release must leave as it was.
struct heap_image {
    std::vector<uint8_t> registry;
    std::vector<uint32_t> totals;
    std::vector<uint32_t> maxima;
    std::vector<std::vector<block_image>> chains;
    bool operator==(const heap_image&) const = default;
};

inline heap_image capture_heaps() {
    const shared_state& s = state();
    heap_image image;
    const auto* registry = reinterpret_cast<const uint8_t*>(s.registry);
    image.registry.assign(registry, registry + sizeof s.registry);
    image.totals.assign(s.id_total, s.id_total + client_ids);
    image.maxima.assign(s.id_max, s.id_max + client_ids);
    for (const heap_entry& entry : s.registry) image.chains.push_back(chain_image(entry));
    return image;
}

inline void PrintTo(const heap_image& image, std::ostream* out) {
    for (size_t slot = 0; slot < image.chains.size(); ++slot) {
        *out << "\n slot " << slot << ": " << image.chains[slot].size() << " blocks";
    }
}

// The block chain of a general heap obeys its rules: blocks without gaps up to the end of the
// area, exactly one last block (at the end), block_count right, used_bytes the sum of the
// requests of the blocks in use.
inline void expect_chain_sound(const heap_entry& entry) {
    ASSERT_TRUE(is_general(entry));
    const mem_heap& heap = entry.heap;
    uint32_t block = heap.start_block;
    uint32_t blocks = 0;
    uint32_t used = 0;
    const uint32_t end = heap.start_block + heap.total_bytes;
    while (true) {
        ASSERT_LT(block, end) << "chain runs past the area of heap 0x" << std::hex << entry.start;
        const block_header* header = block_at(block);
        ASSERT_NE(header->size, 0u);
        ASSERT_EQ(header->size % 16, 0u);
        ++blocks;
        if (header->free_flag == 0) used += header->size - 12 - header->pad;
        if (header->last_flag != 0) {
            EXPECT_EQ(block + header->size, end) << "last block does not end the area";
            break;
        }
        block += header->size;
    }
    EXPECT_EQ(blocks, heap.block_count);
    EXPECT_EQ(used, heap.used_bytes);
}

// The registry holds the six heaps of the memory plan in their slot order.
struct planned_slot {
    uint32_t attr;
    uint32_t size;
    uint32_t start;
    uint32_t func;
};
inline constexpr planned_slot planned_slots[] = {
    {1, heap1_bytes, heap1_start, heap_func_none},
    {64, 0x900000, graphics_start, heap_func_graphics},
    {32, small_bytes, small_start, heap_func_none},
    {16, big_bytes, big_start, heap_func_none},
    {16, 0x400000, heap4mb_start, heap_func_none},
    {512, 0x40000, 0x80000000, heap_func_imem},
};

inline void expect_plan_registered() {
    const shared_state& s = state();
    for (uint32_t slot = 0; slot < 6; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const heap_entry& entry = s.registry[slot];
        const planned_slot& plan = planned_slots[slot];
        EXPECT_EQ(entry.attr, plan.attr);
        EXPECT_EQ(entry.size, plan.size);
        EXPECT_EQ(entry.start, plan.start);
        EXPECT_EQ(entry.end, plan.start + plan.size);
        EXPECT_EQ(entry.func, plan.func);
        EXPECT_EQ(is_general(entry), plan.func == heap_func_none);
        if (plan.func == heap_func_none) expect_chain_sound(entry);
    }
    const heap_entry empty{};
    for (uint32_t slot = 6; slot < heap_slots; ++slot) {
        EXPECT_EQ(std::memcmp(&s.registry[slot], &empty, sizeof empty), 0) << "slot " << slot;
    }
}

// Lines of `text` (split at "\r\n") that contain `needle`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> found;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find("\r\n", begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        if (line.find(needle) != std::string::npos) found.push_back(line);
        begin = end + 2;
    }
    return found;
}

// A device on which the library is started, its start-up output already taken; the thread
// leaves interrupt context at the end whatever the test did.
class StartedDeviceTest : public orvi_test::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_EQ(orvi_boot_init(), 1u);
        take_debug_output();
    }
    void TearDown() override {
        host::set_irq_mode(false);
        DeviceTest::TearDown();
    }
};

}  // namespace spine
