// status: everything a debugger reads from the shared state block, as text or as one JSON
// document (schema in docs/orvictl.md; bump schema_version on any incompatible change).
#include <algorithm>
#include <array>
#include <cstdio>

#include "commands.h"
#include "reading.h"
#include "regions/exclusive_regions.h"
#include "text.h"
#include "tool_host.h"

namespace orvictl {

namespace {

using json = nlohmann::ordered_json;

constexpr int schema_version = 1;

// Takes the first registry slot of the wanted kind, in index order, so a second heap of the same
// kind would go unnoticed. The result is signed so that -1 can mean "none registered": slot 0 is a
// real slot and cannot stand for it. slot_json and slot_text each turn the -1 into something a
// reader cannot mistake for an index.
int32_t slot_of(const shared_state& s, heap_kind kind) {
    for (uint32_t index = 0; index < heap_slots; ++index) {
        if (kind_of(s.registry[index]) == kind) return static_cast<int32_t>(index);
    }
    return -1;
}

// A missing heap becomes null, so that a program reading the document never sees -1 as if it were
// a slot number.
json slot_json(int32_t slot) { return slot < 0 ? json(nullptr) : json(slot); }

// What the registry and the memory plan say together about one exclusive region. The holder is the
// plain owner_id of the record and means something only while lent is true.
struct region_state {
    int32_t slot;
    bool lent;
    uint32_t holder;
    uint32_t lent_bytes;
};

// Two sources are joined here: the registry gives the slot, the plan record gives the loan. A
// region counts as lent when used_bytes is not 0; owner_id is not asked, because it can hold a
// marker such as region_owner_released. The caller must pass a kind and a plan index that belong
// to the same region, since nothing here compares them.
region_state region_of(const shared_state& s, heap_kind kind, uint32_t plan) {
    const region_rec& record = s.plan[plan];
    return {slot_of(s, kind), record.used_bytes != 0, record.owner_id, record.used_bytes};
}

// Expects the same plan record that `r` was built from, otherwise the sizes would describe one
// region and the loan another. The holder is written only for a lent region and is null for a free
// one, so a leftover owner_id does not look like a client.
json region_json(const region_state& r, const region_rec& record) {
    json value;
    value["slot"] = slot_json(r.slot);
    value["state"] = r.lent ? "lent" : "free";
    value["holder"] = r.lent ? json(r.holder) : json(nullptr);
    value["lent_bytes"] = r.lent_bytes;
    value["size"] = record.size;
    value["max_used"] = record.max_used;
    value["max_request"] = record.max_request;
    return value;
}

// Each inner pair starts with a string, which is what makes the json library build an object from
// the braces; an entry of another shape would turn the whole value into an array. The ordered json
// type keeps the keys in the order written here.
json counters_json(const heap_stats_counters& c) {
    return {{"total", c.total},         {"block_count", c.block_count},
            {"used_blocks", c.used_blocks}, {"header_bytes", c.header_bytes},
            {"used_bytes", c.used_bytes},   {"free_bytes", c.free_bytes},
            {"pad_bytes", c.pad_bytes},     {"largest_free", c.largest_free},
            {"max_used", c.max_used},       {"max_request", c.max_request}};
}

}  // namespace

// Each region starts from the common fields of region_json and then gains the facts that only it
// has. Growth is an exact comparison with graphics_max_size, and a carve-out of size 0 has not
// been carved. This function is also the "regions" member of status_json, so a change here changes
// that document.
json regions_json(const shared_state& s) {
    json graphics = region_json(region_of(s, heap_kind::graphics, plan_graphics), s.plan[plan_graphics]);
    graphics["grown"] = s.plan[plan_graphics].size == graphics_max_size;
    json carve = region_json(region_of(s, heap_kind::carve_out, plan_carve), s.plan[plan_carve]);
    carve["carved_out"] = s.plan[plan_carve].size != 0;
    json imem = region_json(region_of(s, heap_kind::internal_memory, plan_imem), s.plan[plan_imem]);
    // True only in the settled on state. During a change it is false and "switching" gives the
    // direction: imem_switching_on yields switched_on false and switching "on", while a settled
    // state yields switching null.
    imem["switched_on"] = s.imem.imem_enabled == imem_on;
    // Both strings and the null are wrapped in json because the branches of a conditional
    // expression need one common type.
    imem["switching"] = s.imem.imem_enabled == imem_switching_on    ? json("on")
                        : s.imem.imem_enabled == imem_switching_off ? json("off")
                                                                    : json(nullptr);
    return {{"graphics", graphics}, {"carve_out", carve}, {"internal_memory", imem}};
}

// Builds the document from one copy of the state, in a fixed key order. Virtual addresses pass
// through `at`, so `relative` changes how they are written everywhere at once; sizes, counters and
// physical addresses stay plain numbers. Unlike the text form, it keeps empty slots, zero entries
// and unused records, so that the arrays can be indexed directly.
json status_json(const std::string& device, const shared_state& s, bool relative) {
    const address_format at(s, relative);
    json doc;
    doc["schema_version"] = schema_version;
    doc["device"] = device;
    doc["host"] = tool_host::host_name;
    doc["started"] = s.initialised != 0;
    doc["banks"] = {{"HEAP1", {{"base", at.json(s.heap1_base)}, {"size", s.heap1_size}}},
                    {"HEAP2", {{"base", at.json(s.heap2_base)}, {"size", s.heap2_size}}}};

    // Made an array explicitly: a default json value is null, and would stay null if the loop
    // added nothing. The other lists below start the same way.
    json table = json::array();
    for (uint32_t index = 0; index < region_table_entries; ++index) {
        const region_table_entry& e = s.region_table[index];
        table.push_back({{"entry", index}, {"size", e.size}, {"phys", e.phys}, {"virt", at.json(e.virt)}});
    }
    doc["region_table"] = table;

    json registry = json::array();
    for (uint32_t index = 0; index < heap_slots; ++index) {
        const heap_entry& e = s.registry[index];
        const heap_kind kind = kind_of(e);
        // A free slot still gets its entry, so position and slot number agree; its name is null
        // rather than whatever heap_name would give. The end address is passed with `true`, as
        // range_text does for the end of a range in the text form.
        json slot{{"slot", index},
                  {"kind", kind_json(kind)},
                  {"name", kind == heap_kind::free_slot ? json(nullptr) : json(heap_name(s, e))},
                  {"attr", e.attr},
                  {"start", at.json(e.start)},
                  {"end", at.json(e.end, true)},
                  {"size", e.size},
                  {"operation_set", e.func}};
        // The block-chain fields of an entry are read only for a general heap. For other kinds the
        // "general" key is present but null, so a reader can test its value without first testing
        // that the key exists.
        if (kind == heap_kind::general) {
            const mem_heap& h = e.heap;
            slot["general"] = {{"start_block", at.json(h.start_block)}, {"rover", at.json(h.rover)},
                               {"blocks", h.block_count},           {"total_bytes", h.total_bytes},
                               {"used_bytes", h.used_bytes},        {"max_used", h.max_used},
                               {"max_request", h.max_request},      {"spacer", at.json(e.spacer)}};
        } else {
            slot["general"] = nullptr;
        }
        registry.push_back(slot);
    }
    doc["registry"] = registry;

    // The records are given as stored, including owner_id. The "regions" member is the interpreted
    // view of the same three exclusive records, where a free region has a null holder.
    json plan = json::array();
    for (uint32_t index = 0; index < plan_records; ++index) {
        const region_rec& r = s.plan[index];
        plan.push_back({{"record", index},          {"name", plan_name(index)},
                        {"base", at.json(r.base)},  {"size", r.size},
                        {"attr", r.attr},           {"used_bytes", r.used_bytes},
                        {"max_used", r.max_used},   {"max_request", r.max_request},
                        {"owner_id", r.owner_id}});
    }
    doc["memory_plan"] = plan;

    doc["regions"] = regions_json(s);

    const failure_record& f = s.failures;
    doc["failures"] = {{"alloc_fail_count", f.alloc_fail_count}, {"bad_free_count", f.bad_free_count},
                       {"null_free_count", f.null_free_count},   {"last_fail_size", f.last_fail_size},
                       {"last_fail_addr", at.json(f.last_fail_addr)},     {"last_fail_id", f.last_fail_id}};

    // An attribute of 0 is taken as "none known" and written as null. The totals are written for
    // each id whether or not it has an attribute.
    json clients = json::array();
    for (uint32_t id = 0; id < client_ids; ++id) {
        const uint32_t attr = attribute_of(s, id);
        clients.push_back({{"id", id},
                           {"attr", attr != 0 ? json(attr) : json(nullptr)},
                           {"total", s.id_total[id]},
                           {"max", s.id_max[id]}});
    }
    doc["clients"] = clients;

    doc["switches"] = {{"snap_on_alloc", s.switches.snap_on_alloc != 0},
                       {"snap_on_free", s.switches.snap_on_free != 0},
                       {"snap_after_free", s.switches.snap_after_free != 0}};

    // Every slot and every entry of its largest-free list is written, zeros included and in stored
    // order. snapshot_text drops the zeros, sorts the rest and shortens the list, so the two forms
    // differ on purpose in length.
    json snapshot = json::array();
    for (uint32_t index = 0; index < heap_slots; ++index) {
        json list = json::array();
        for (uint32_t size : s.snapshot.largest[index]) list.push_back(size);
        snapshot.push_back({{"slot", index},
                            {"counters", counters_json(s.snapshot.counters[index])},
                            {"largest_free_list", list}});
    }
    doc["snapshot"] = snapshot;
    return doc;
}

namespace {

// Column layouts leave blanks behind the last column of short rows.
std::string trim_lines(const std::string& text) {
    // Copies line by line without the spaces before each newline. For "ab  \n\nc" the first line
    // shrinks to "ab", the empty line stays empty, and "c" gets no newline because the input had
    // none: the result is "ab\n\nc".
    std::string out;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        // Moves back over spaces but stops at `begin`, so a line of nothing but spaces becomes
        // empty and the line before it is left alone.
        size_t last = end;
        while (last > begin && text[last - 1] == ' ') --last;
        out.append(text, begin, last - begin);
        if (end < text.size()) out += '\n';
        begin = end + 1;
    }
    return out;
}

std::string on_off(uint32_t word) { return word != 0 ? "on" : "off"; }

std::string range_text(const address_format& at, uint32_t start, uint32_t end) {
    return at.text(start) + "-" + at.text(end, true);
}

// Works in two passes over the registry: the first finds how wide the range column must be, the
// second prints. The width depends on the address format, because relative and absolute addresses
// differ in length.
void registry_text(std::string& out, const shared_state& s, const address_format& at) {
    // Starts at 5, the length of the heading "range", so the heading fits even when no slot holds
    // a heap.
    size_t range_width = 5;
    for (const heap_entry& e : s.registry) {
        if (e.size != 0) range_width = std::max(range_width, range_text(at, e.start, e.end).size());
    }
    // The `*` in a printf format takes an int, and a size_t passed through variable arguments
    // would be misread.
    const int rw = static_cast<int>(range_width);
    out += "Heap registry\n";
    out += strf("  %-4s  %-15s  %-18s  %-5s  %-*s  %-7s  %6s  %-9s  %s\n", "slot", "kind", "name",
                "attr", rw, "range", "size", "blocks", "in use", "high-water");
    for (uint32_t index = 0; index < heap_slots; ++index) {
        const heap_entry& e = s.registry[index];
        const heap_kind kind = kind_of(e);
        // A free slot ends after its second column, before its address or name is looked at.
        if (kind == heap_kind::free_slot) {
            out += strf("  %-4u  %s\n", index, "(free)");
            continue;
        }
        std::string line = strf("  %-4u  %-15s  %-18s  %-5s  %-*s  %-7s", index, kind_text(kind),
                                heap_name(s, e).c_str(), hex(e.attr).c_str(), rw,
                                range_text(at, e.start, e.end).c_str(), human_size(e.size).c_str());
        // Only general heaps have the last three columns; an exclusive region's loan is shown in
        // the plan and region sections instead.
        if (kind == heap_kind::general) {
            line += strf("  %6u  %-9s  %s", e.heap.block_count, hex(e.heap.used_bytes).c_str(),
                         hex(e.heap.max_used).c_str());
        }
        out += line + "\n";
    }
}

// Prints every plan record, but the usage columns only for the three exclusive regions. The other
// rows stop after "attr".
void plan_text(std::string& out, const shared_state& s, const address_format& at) {
    out += "Memory plan\n";
    out += strf("  %-18s  %-14s  %-9s  %-6s  %-9s  %-9s  %-11s  %s\n", "record", "base", "size",
                "attr", "used", "max used", "max request", "owner");
    for (uint32_t index = 0; index < plan_records; ++index) {
        const region_rec& r = s.plan[index];
        const bool exclusive = index == plan_carve || index == plan_graphics || index == plan_imem;
        std::string line = strf("  %-18s  %-14s  %-9s  %-6s", plan_name(index), at.text(r.base).c_str(),
                                hex(r.size).c_str(), hex(r.attr).c_str());
        if (exclusive) {
            // The released marker is shown as -1, which cannot be confused with a client id; every
            // other value is printed as the unsigned number it is.
            const std::string owner =
                r.owner_id == region_owner_released ? std::string("-1") : strf("%u", r.owner_id);
            line += strf("  %-9s  %-9s  %-11s  %s", hex(r.used_bytes).c_str(), hex(r.max_used).c_str(),
                         hex(r.max_request).c_str(), owner.c_str());
        }
        out += line + "\n";
    }
}

// Tests used_bytes before it touches owner_id, the same rule as region_of, so text and JSON agree
// on what is lent.
std::string loan_text(const region_rec& r) {
    if (r.used_bytes == 0) return "free";
    return strf("lent to client %u, %s bytes (%s)", r.owner_id, hex(r.used_bytes).c_str(),
                human_size(r.used_bytes).c_str());
}

std::string slot_text(const shared_state& s, heap_kind kind) {
    const int32_t slot = slot_of(s, kind);
    return slot < 0 ? std::string("not registered") : strf("slot %d", slot);
}

// The lines come from region_lines without indent or newline; both are added here, so that the
// wording can be used outside this report as well. failures_text does the same with failure_lines.
void regions_text(std::string& out, const shared_state& s) {
    out += "Exclusive regions\n";
    for (const std::string& line : region_lines(s)) out += "  " + line + "\n";
}

void failures_text(std::string& out, const shared_state& s, const address_format& at) {
    out += "Failure record\n";
    for (const std::string& line : failure_lines(s, at)) out += "  " + line + "\n";
}

// Lists the ids in two columns, reading down the left one and then down the right.
void clients_text(std::string& out, const shared_state& s) {
    out += "Clients (bytes asked for and held now, and the most ever held)\n";
    out += strf("  %-3s  %-6s  %-10s  %-10s    %-3s  %-6s  %-10s  %s\n", "id", "attr", "total", "max",
                "id", "attr", "total", "max");
    // Rounded up so that an odd number of ids puts the extra one on the left. With 5 ids, half is
    // 3: the rows pair 0 with 3 and 1 with 4, and row 2 stands alone because 2 + 3 is past the
    // last id.
    constexpr uint32_t half = (client_ids + 1) / 2;
    for (uint32_t row = 0; row < half; ++row) {
        std::string line = " ";
        for (uint32_t id : {row, row + half}) {
            if (id >= client_ids) continue;
            const uint32_t attr = attribute_of(s, id);
            // The strings made by hex live until the end of this statement, so their c_str
            // pointers are valid during the strf call. Keeping such a pointer in a variable first
            // would leave it dangling.
            line += strf(" %-3u  %-6s  %-10s  %-10s  ", id, attr != 0 ? hex(attr).c_str() : "-",
                         hex(s.id_total[id]).c_str(), hex(s.id_max[id]).c_str());
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
}

void switches_text(std::string& out, const shared_state& s) {
    out += "Debug switches\n";
    out += strf("  snap-on-alloc    %s\n", on_off(s.switches.snap_on_alloc).c_str());
    out += strf("  snap-on-free     %s\n", on_off(s.switches.snap_on_free).c_str());
    out += strf("  snap-after-free  %s\n", on_off(s.switches.snap_after_free).c_str());
}

// Shows only slots in which the snapshot left something, and prints the column headings with the
// first of them, so an empty area gives one sentence instead of a bare table.
void snapshot_text(std::string& out, const shared_state& s) {
    out += "Snapshot area (per slot, as the last snapshot found it)\n";
    bool any = false;
    for (uint32_t index = 0; index < heap_slots; ++index) {
        const heap_stats_counters& c = s.snapshot.counters[index];
        std::vector<uint32_t> largest;
        for (uint32_t size : s.snapshot.largest[index]) {
            if (size != 0) largest.push_back(size);
        }
        // Both must be empty before a slot is skipped: a zero total with free runs recorded is
        // still shown.
        if (c.total == 0 && largest.empty()) continue;
        if (!any) {
            out += strf("  %-4s  %-9s  %6s  %6s  %-8s  %-9s  %-9s  %-9s  %-9s  %-9s  %-9s  %s\n",
                        "slot", "total", "items", "in use", "headers", "used", "free", "pad",
                        "largest", "max used", "max req", "largest free runs");
        }
        any = true;
        // Sorting through reverse iterators puts the largest run first.
        std::sort(largest.rbegin(), largest.rend());
        std::string runs;
        // Shows the four largest runs and counts the rest: six non-zero runs print as four sizes
        // followed by "+2 more".
        for (size_t i = 0; i < largest.size() && i < 4; ++i) {
            if (i != 0) runs += ' ';
            runs += hex(largest[i]);
        }
        if (largest.size() > 4) runs += strf(" +%zu more", largest.size() - 4);
        out += strf("  %-4u  %-9s  %6u  %6u  %-8s  %-9s  %-9s  %-9s  %-9s  %-9s  %-9s  %s\n", index,
                    hex(c.total).c_str(), c.block_count, c.used_blocks, hex(c.header_bytes).c_str(),
                    hex(c.used_bytes).c_str(), hex(c.free_bytes).c_str(), hex(c.pad_bytes).c_str(),
                    hex(c.largest_free).c_str(), hex(c.max_used).c_str(), hex(c.max_request).c_str(),
                    runs.empty() ? "-" : runs.c_str());
    }
    if (!any) out += "  empty: no snapshot taken since start-up\n";
}

}  // namespace

// Returns three lines, in a fixed order and without newlines. The details of the last refusal
// appear only once there has been one, because before that the client and size fields would read
// as a real request by client 0.
std::array<std::string, 3> failure_lines(const shared_state& s, const address_format& at) {
    const failure_record& f = s.failures;
    std::string refused = strf("allocations refused  %u", f.alloc_fail_count);
    if (f.alloc_fail_count != 0) {
        refused += strf("  (last: client %u, %s bytes)", f.last_fail_id, hex(f.last_fail_size).c_str());
    }
    std::string bad = strf("bad releases         %u", f.bad_free_count);
    // Depends on the address itself rather than on the count, so a stored address of 0 is left
    // out.
    if (f.last_fail_addr != 0) bad += strf("  (last address %s)", at.text(f.last_fail_addr).c_str());
    return {refused, bad, strf("releases of 0        %u", f.null_free_count)};
}

// Gives one line for each exclusive region, in the same order as regions_json. The sizes "13 MB"
// and "9 MB" are fixed words, so they must be changed by hand if graphics_max_size does.
std::vector<std::string> region_lines(const shared_state& s) {
    const region_rec& g = s.plan[plan_graphics];
    const region_rec& c = s.plan[plan_carve];
    const region_rec& m = s.plan[plan_imem];
    // The two transitional values are tested first, since the later test against imem_off would
    // otherwise report them as switched on.
    const uint32_t power = s.imem.imem_enabled;
    const char* switched = power == imem_switching_on    ? "switching on"
                           : power == imem_switching_off ? "switching off"
                           : power != imem_off           ? "switched on"
                                                         : "switched off";
    return {
        strf("%-18s  %s; %s, %s", "graphics heap", loan_text(g).c_str(),
             g.size == graphics_max_size ? "grown to 13 MB" : "9 MB (not grown)",
             slot_text(s, heap_kind::graphics).c_str()),
        strf("%-18s  %s; %s, %s", "carve-out region", loan_text(c).c_str(),
             c.size != 0 ? "carved out of HEAP1" : "not carved out",
             slot_text(s, heap_kind::carve_out).c_str()),
        strf("%-18s  %s; %s, %s", "internal memory", loan_text(m).c_str(), switched,
             slot_text(s, heap_kind::internal_memory).c_str()),
    };
}

// Joins the sections with one blank line between them, then trims the whole text once, so no
// section has to take care of padding behind its last column.
std::string status_text(const std::string& device, const shared_state& s, bool relative) {
    const address_format at(s, relative);
    std::string out;
    out += strf("Device %s: %s\n", device.c_str(),
                s.initialised != 0 ? "started" : "not started (no export has run start-up)");
    // The bank line is left out while both sizes are 0, as there is nothing to describe yet.
    if (s.heap1_size != 0 || s.heap2_size != 0) {
        out += strf("  HEAP1 %s, %s    HEAP2 %s, %s\n", at.text(s.heap1_base).c_str(),
                    human_size(s.heap1_size).c_str(), at.text(s.heap2_base).c_str(),
                    human_size(s.heap2_size).c_str());
    }
    out += "\n";
    registry_text(out, s, at);
    out += "\n";
    plan_text(out, s, at);
    out += "\n";
    regions_text(out, s);
    out += "\n";
    failures_text(out, s, at);
    out += "\n";
    clients_text(out, s);
    out += "\n";
    switches_text(out, s);
    out += "\n";
    snapshot_text(out, s);
    return trim_lines(out);
}

// Copies the state once and formats from that copy, so all sections describe the same reading.
// Only the state is asked for, not the heaps, because everything printed here comes from the
// shared block. The parameter `json` hides the type alias of the same name inside this function.
int run_status(const global_options& options, bool json) {
    const device_reader reader(options, reads_heaps::no);
    device_copy copy;
    reader.copy(copy, copy_depth::state);
    // Refers into `copy`, which must therefore outlive both formatting calls.
    const shared_state& s = *copy.state;
    if (json) {
        std::printf("%s\n", status_json(reader.device(), s, options.relative).dump(2).c_str());
    } else {
        // The text already ends each line with a newline, so fputs adds none; the JSON dump has no
        // final newline and gets one from its format.
        std::fputs(status_text(reader.device(), s, options.relative).c_str(), stdout);
    }
    return exit_ok;
}

}  // namespace orvictl
