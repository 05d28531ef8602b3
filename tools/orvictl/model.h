// What orvictl makes of a device: the kinds and names of its heaps, its addresses as the commands
// print them, and the blocks of its general heaps as reading.h copies them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "heap_engine/block_heap.h"
#include "heap_manager/shared_state.h"

namespace orvictl {

enum class heap_kind { free_slot, general, graphics, carve_out, internal_memory, unknown };

heap_kind kind_of(const heap_entry& entry);
const char* kind_text(heap_kind kind);  // "general", "graphics", "carve-out", "internal memory"
const char* kind_json(heap_kind kind);  // the same with "internal-memory"; "free", "unknown"

// Name of the memory-plan record `index` ("carve-out region", "HEAP1 general heap", ...).
const char* plan_name(uint32_t index);
// Short name of a heap by the memory-plan record it matches: "HEAP1 general heap", "graphics
// heap", "4 MB heap", ... or its kind when it matches none.
std::string heap_name(const shared_state& s, const heap_entry& entry);

// The client id table's attribute of `id`, or 0 when the id has no pair.
uint32_t attribute_of(const shared_state& s, uint32_t id);

// Addresses as the commands print them: absolute, or relative to the bank they lie in.
class address_format {
public:
    address_format(const shared_state& s, bool relative) : s_(s), relative_(relative) {}
    // "0x21000400", or "HEAP1+0x000400" when relative; 0 prints as "0". An end address (one past
    // the last byte) counts as lying in the region it ends.
    std::string text(uint32_t address, bool end = false) const;
    // {"address": n, "region": "HEAP1", "offset": n}; "address" left out when relative; null for 0.
    nlohmann::ordered_json json(uint32_t address, bool end = false) const;
    bool relative() const { return relative_; }

private:
    struct located {
        const char* region;
        uint32_t offset;
    };
    std::optional<located> locate(uint32_t address, bool end) const;
    const shared_state& s_;
    bool relative_;
};

enum class block_role { spacer, buffer, unframed, free };
const char* role_text(block_role role);  // "spacer", "in use", "in use, not framed", "free"
const char* role_json(block_role role);  // "spacer", "buffer", "unframed", "free"

struct block_view {
    uint32_t block = 0;     // address of the block header
    uint32_t buffer = 0;    // a framed buffer's address (what its client was handed), else 0
    block_header header{};  // as found (for a merged free run: the first block's, size summed)
    block_role role = block_role::free;
    uint32_t client = 0;     // buffer: the client id of its alloc_header
    uint32_t requested = 0;  // buffer: the size its client asked for
    uint32_t blocks = 1;     // blocks this entry stands for (more than 1 for a free run)
};

struct chain_view {
    uint32_t slot = 0;
    std::vector<block_view> blocks;
    uint32_t block_total = 0;  // blocks walked (free runs counted by their blocks)
    std::string broken;        // why the walk stopped before the end of the area; empty if whole
};

// "heap_registry.cpp:71" when the tag is the checksum of a source name of the library that
// allocates or releases blocks, "tag 0x1234 line 71" for any other tag, "-" when both are 0.
std::string source_text(const block_header& header);

// The source name behind a tag, or empty.
std::string source_name(uint16_t tag);

}  // namespace orvictl
