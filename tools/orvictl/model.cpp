/*
 * Turns registry entries, addresses and block headers into the words and JSON values that the
 * commands print. An entry's kind comes first, from its size and operation set, and its name
 * follows from that kind and, for general heaps, from the memory plan. One lookup places an
 * address in a bank, and both the text and the JSON form of an address build on it. The functions
 * only read the shared state they are given, and unknown values end in a fallback word instead of
 * an error.
 */
#include "model.h"

#include <string_view>

#include "address.h"
#include "heap_engine/checksum.h"
#include "heap_manager/heap_registry.h"
#include "regions/exclusive_regions.h"
#include "text.h"

namespace orvictl {

// Size is tested before func, so an entry of size 0 counts as free whatever its other fields hold.
heap_kind kind_of(const heap_entry& entry) {
    if (entry.size == 0) return heap_kind::free_slot;
    switch (entry.func) {
        // Having no operation set is not enough to be general: is_general must agree.
        // device_reader::copy walks block chains only for entries that come out general here.
        case heap_func_none: return is_general(entry) ? heap_kind::general : heap_kind::unknown;
        case heap_func_graphics: return heap_kind::graphics;
        case heap_func_carve: return heap_kind::carve_out;
        case heap_func_imem: return heap_kind::internal_memory;
        default: return heap_kind::unknown;
    }
}

const char* kind_text(heap_kind kind) {
    switch (kind) {
        case heap_kind::free_slot: return "free";
        case heap_kind::general: return "general";
        case heap_kind::graphics: return "graphics";
        case heap_kind::carve_out: return "carve-out";
        case heap_kind::internal_memory: return "internal memory";
        case heap_kind::unknown: return "unknown";
    }
    return "unknown";
}

const char* kind_json(heap_kind kind) {
    return kind == heap_kind::internal_memory ? "internal-memory" : kind_text(kind);
}

const char* plan_name(uint32_t index) {
    // The names are found by position, so their order must follow the plan_ indexes that heap_name
    // passes in.
    static constexpr const char* names[plan_records] = {
        "carve-out region", "HEAP1 general heap", "graphics heap",  "4 MB heap",
        "big heap",         "small heap",         "internal memory",
    };
    return index < plan_records ? names[index] : "?";
}

std::string heap_name(const shared_state& s, const heap_entry& entry) {
    const heap_kind kind = kind_of(entry);
    if (kind == heap_kind::free_slot) return "(free)";
    // Exclusive regions by their operation set; general heaps by the plan record they start at.
    if (kind == heap_kind::graphics) return plan_name(plan_graphics);
    if (kind == heap_kind::carve_out) return plan_name(plan_carve);
    if (kind == heap_kind::internal_memory) return plan_name(plan_imem);
    for (uint32_t index : {plan_heap1, plan_4mb, plan_big, plan_small}) {
        // Both base and attribute must match. A heap that starts at a record's base with another
        // attribute falls through to its kind, as "general heap".
        if (s.plan[index].base == entry.start && s.plan[index].attr == entry.attr) {
            return plan_name(index);
        }
    }
    return std::string(kind_text(kind)) + " heap";
}

uint32_t attribute_of(const shared_state& s, uint32_t id) {
    // The first pair with the id wins. A result of 0 can mean either no pair or a pair whose
    // attribute is 0.
    for (const id_attr_pair& pair : s.id_attr_table) {
        if (pair.id == id) return pair.attr;
    }
    return 0;
}

std::optional<address_format::located> address_format::locate(uint32_t address, bool end) const {
    struct region {
        const char* name;
        uint32_t base;
        uint32_t size;
    };
    const region regions[] = {
        {"HEAP1", s_.heap1_base, s_.heap1_size},
        {"HEAP2", s_.heap2_base, s_.heap2_size},
        {"IMEM", imem_base, imem_size},
    };
    for (const region& r : regions) {
        // The subtraction is unsigned, so an address below the base wraps to a huge offset and one
        // compare covers both bounds. With a base of 0x21000000, address 0x21000400 gives 0x400,
        // while 0x20fffff0 gives 0xfffffff0.
        const uint32_t offset = address - r.base;
        // Regions of size 0 are skipped, or an end address equal to their base would match them.
        // Where two regions touch, an end address goes to whichever comes first in the list.
        if (r.size != 0 && (offset < r.size || (end && offset == r.size))) return located{r.name, offset};
    }
    return std::nullopt;
}

std::string address_format::text(uint32_t address, bool end) const {
    if (address == 0) return "0";
    if (relative_) {
        if (const auto where = locate(address, end)) return strf("%s+0x%06x", where->region, where->offset);
    }
    return strf("0x%08x", address);
}

nlohmann::ordered_json address_format::json(uint32_t address, bool end) const {
    if (address == 0) return nullptr;
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    const auto where = locate(address, end);
    // An address outside the three regions keeps its absolute value even in relative mode, since
    // the object would otherwise say nothing about where it lies.
    if (!relative_ || !where) value["address"] = address;
    value["region"] = where ? nlohmann::ordered_json(where->region) : nlohmann::ordered_json(nullptr);
    if (where) value["offset"] = where->offset;
    return value;
}

const char* role_text(block_role role) {
    switch (role) {
        case block_role::spacer: return "spacer";
        case block_role::buffer: return "in use";
        case block_role::unframed: return "in use, not framed";
        case block_role::free: return "free";
    }
    return "?";
}

const char* role_json(block_role role) {
    switch (role) {
        case block_role::spacer: return "spacer";
        case block_role::buffer: return "buffer";
        case block_role::unframed: return "unframed";
        case block_role::free: return "free";
    }
    return "?";
}

std::string source_name(uint16_t tag) {
    // The library's source file names, comma after comma, as the build lists them.
    const std::string_view names = ORVICTL_LIBRARY_SOURCES;
    for (size_t from = 0; from < names.size();) {
        const size_t comma = names.find(',', from);
        const std::string name(names.substr(from, comma - from));
        // Empty pieces between commas are skipped, and the first name whose checksum equals the
        // tag is returned.
        if (!name.empty() && source_file_tag(name.c_str()) == tag) return name;
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    return "";
}

std::string source_text(const block_header& header) {
    if (header.file_tag == 0 && header.line == 0) return "-";
    const std::string name = source_name(header.file_tag);
    if (!name.empty()) return strf("%s:%u", name.c_str(), header.line);
    return strf("tag 0x%04x line %u", header.file_tag, header.line);
}

}  // namespace orvictl
