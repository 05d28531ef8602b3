// map: the block chain of every general heap, block by block or by runs, and the exclusive
// regions in one line each; optionally the SVG picture of HEAP1 and HEAP2.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "commands.h"
#include "reading.h"
#include "heap_manager/heap_registry.h"
#include "regions/exclusive_regions.h"
#include "text.h"
#include "tool_host.h"

namespace orvictl {

namespace {

// Written as the first key of the JSON document, so that a script can tell which layout it reads;
// a change to the keys or their meaning calls for a new number.
constexpr int map_schema_version = 1;

// Totals of one chain, for the heading line of the text and the heap object of the JSON.
struct chain_summary {
    uint32_t buffers = 0;
    // Counts blocks, not rows: a joined run adds as many as it stands for.
    uint32_t free_blocks = 0;
    uint32_t other = 0;  // spacer and unframed blocks
};

// Gives the same free count for a plain and a joined chain: three free neighbours add 1 + 1 + 1 as
// separate rows, or 3 as one run.
chain_summary summarise(const chain_view& chain) {
    chain_summary sum;
    for (const block_view& b : chain.blocks) {
        if (b.role == block_role::buffer) sum.buffers += 1;
        else if (b.role == block_role::free) sum.free_blocks += b.blocks;
        else sum.other += 1;
    }
    return sum;
}

// Only a run of at least two free blocks shows its count, as "free (3 blocks)"; a single one reads
// like any other role.
std::string state_text(const block_view& b) {
    if (b.role == block_role::free && b.blocks > 1) return strf("free (%u blocks)", b.blocks);
    return role_text(b.role);
}

void general_heap_text(std::string& out, const shared_state& s, const chain_view& chain,
                       const address_format& at) {
    const heap_entry& e = s.registry[chain.slot];
    const chain_summary sum = summarise(chain);
    // The total comes from block_total rather than from the number of rows, which is smaller when
    // free runs are joined.
    out += strf("slot %u  %s  attr %s  %s-%s (%s)  %u blocks: %u buffer%s, %u free\n", chain.slot,
                heap_name(s, e).c_str(), hex(e.attr).c_str(), at.text(e.start).c_str(),
                at.text(e.end, true).c_str(), human_size(e.size).c_str(), chain.block_total, sum.buffers, sum.buffers == 1 ? "" : "s",
                sum.free_blocks);
    // Relative output leaves out the address column. Heading and rows test the same flag; if they
    // differed, the columns would no longer line up.
    const bool absolute = !at.relative();
    std::string head = strf("  %-9s  ", "offset");
    if (absolute) head += strf("%-10s  ", "address");
    head += strf("%-9s  %-18s  %-6s  %-9s  %-10s  %s\n", "size", "state", "client", "requested",
                 "buffer", "source");
    out += head;
    for (const block_view& b : chain.blocks) {
        // Unsigned distance from the start of the heap: a block at 0x21000400 in a heap starting
        // at 0x21000000 prints as +0x000400, nine characters, the width of the heading's first
        // column.
        std::string line = strf("  +0x%06x  ", b.block - e.start);
        if (absolute) line += strf("0x%08x  ", b.block);
        // Client, requested size and buffer address are shown for buffers alone; the other roles
        // get "-" in those columns.
        const bool framed = b.role == block_role::buffer;
        const std::string buffer_text = !framed   ? std::string("-")
                                        : absolute ? strf("0x%08x", b.buffer)
                                                   : strf("+0x%06x", b.buffer - e.start);
        // The strings made here are temporaries that live until the end of the whole statement, so
        // their c_str() pointers hold during the call. Splitting the call up needs named strings.
        line += strf("%-9s  %-18s  %-6s  %-9s  %-10s  %s\n", hex(b.header.size).c_str(),
                     state_text(b).c_str(), framed ? strf("%u", b.client).c_str() : "-",
                     framed ? hex(b.requested).c_str() : "-", buffer_text.c_str(),
                     source_text(b.header).c_str());
        out += line;
    }
    // Comes after the rows, so the part of the chain that could be read is still shown.
    if (!chain.broken.empty()) out += "  chain broken: " + chain.broken + "\n";
}

// Unlike a general heap, an exclusive region has no chain to list: its state comes from the one
// plan record that belongs to its kind.
void exclusive_heap_text(std::string& out, const shared_state& s, uint32_t slot,
                         const address_format& at) {
    const heap_entry& e = s.registry[slot];
    const heap_kind kind = kind_of(e);
    // Kinds other than these three have no plan record here; the null pointer keeps the text at
    // "no record".
    const region_rec* record = kind == heap_kind::graphics    ? &s.plan[plan_graphics]
                               : kind == heap_kind::carve_out ? &s.plan[plan_carve]
                               : kind == heap_kind::internal_memory ? &s.plan[plan_imem]
                                                                    : nullptr;
    std::string state = "no record";
    if (record != nullptr) {
        // A record with no bytes in use means the region is free; its owner and base are printed
        // only when it is lent.
        state = record->used_bytes == 0
                    ? std::string("free")
                    : strf("lent to client %u, %s bytes at %s", record->owner_id,
                           hex(record->used_bytes).c_str(), at.text(record->base).c_str());
    }
    out += strf("slot %u  %s  attr %s  %s-%s (%s): %s\n", slot, heap_name(s, e).c_str(),
                hex(e.attr).c_str(), at.text(e.start).c_str(), at.text(e.end, true).c_str(),
                human_size(e.size).c_str(), state.c_str());
}

}  // namespace

// Builds the text without printing it: first the general heaps in the order of `chains`, then the
// remaining occupied slots in registry order.
std::string map_text(const std::string& device, const shared_state& s,
                     const std::vector<chain_view>& chains, bool relative) {
    const address_format at(s, relative);
    std::string out = strf("Device %s: heap map\n", device.c_str());
    if (s.initialised == 0) out += "(not started: the registry holds what a failed start-up left)\n";
    for (const chain_view& chain : chains) {
        out += "\n";
        general_heap_text(out, s, chain, at);
    }
    // The heading waits for the first exclusive region, so a device without one gets no empty
    // section.
    bool exclusive_heading = false;
    for (uint32_t slot = 0; slot < heap_slots; ++slot) {
        const heap_kind kind = kind_of(s.registry[slot]);
        // General heaps were printed from their chains above, and free slots have nothing to show.
        if (kind == heap_kind::free_slot || kind == heap_kind::general) continue;
        if (!exclusive_heading) out += "\nExclusive regions\n";
        exclusive_heading = true;
        exclusive_heap_text(out, s, slot, at);
    }
    return out;
}

// The ordered JSON type keeps keys in the order they are added, so the document prints in the
// order written here.
nlohmann::ordered_json map_json(const std::string& device, const shared_state& s,
                                const std::vector<chain_view>& chains, bool runs, bool relative) {
    using json = nlohmann::ordered_json;
    const address_format at(s, relative);
    json doc;
    doc["schema_version"] = map_schema_version;
    doc["device"] = device;
    doc["host"] = tool_host::host_name;
    doc["started"] = s.initialised != 0;
    doc["runs"] = runs;
    // Made an array explicitly, so that no chains gives [] and not null.
    json heaps = json::array();
    for (const chain_view& chain : chains) {
        const heap_entry& e = s.registry[chain.slot];
        const chain_summary sum = summarise(chain);
        json blocks = json::array();
        for (const block_view& b : chain.blocks) {
            const bool framed = b.role == block_role::buffer;
            json source = nullptr;
            // The source is null when tag and line are both zero. With a tag that has no known
            // name, only "file" is null, while tag and line are kept.
            if (b.header.file_tag != 0 || b.header.line != 0) {
                const std::string name = source_name(b.header.file_tag);
                source = {{"file", name.empty() ? json(nullptr) : json(name)},
                          {"tag", b.header.file_tag},
                          {"line", b.header.line}};
            }
            // The keys are the same for each role, with null where a value does not apply. Both
            // branches of a ?: need one type, hence the json(...) around value and null.
            blocks.push_back({{"offset", b.block - e.start},
                              {"address", at.json(b.block)},
                              {"size", b.header.size},
                              {"state", role_json(b.role)},
                              {"blocks", b.blocks},
                              {"client", framed ? json(b.client) : json(nullptr)},
                              {"requested", framed ? json(b.requested) : json(nullptr)},
                              {"buffer", framed ? at.json(b.buffer) : json(nullptr)},
                              {"source", source}});
        }
        // Here "blocks" is the total as a number, while "chain" holds the rows; "broken" is null
        // for a whole chain and the reason in words otherwise.
        heaps.push_back({{"slot", chain.slot},
                         {"name", heap_name(s, e)},
                         {"attr", e.attr},
                         {"start", at.json(e.start)},
                         {"end", at.json(e.end, true)},
                         {"size", e.size},
                         {"blocks", chain.block_total},
                         {"buffers", sum.buffers},
                         {"free_blocks", sum.free_blocks},
                         {"broken", chain.broken.empty() ? json(nullptr) : json(chain.broken)},
                         {"chain", blocks}});
    }
    doc["heaps"] = heaps;
    doc["regions"] = regions_json(s);
    return doc;
}

// Copies the device once and makes the text or JSON, the picture and the exit code from that one
// copy, so they agree even while the device goes on working.
int run_map(const global_options& options, bool runs, bool json, const std::string& svg_path) {
    const device_reader reader(options);
    const std::string& device = reader.device();
    device_copy copy;
    reader.copy(copy, copy_depth::buffers);
    const shared_state& s = *copy.state;
    // The chains as read, kept apart for the SVG; `chains` below may have its free runs joined.
    const std::vector<chain_view>& picture = copy.chains;
    std::vector<chain_view> chains;
    for (const chain_view& chain : copy.chains) chains.push_back(runs ? joined_free_runs(chain) : chain);
    if (json) {
        std::printf("%s\n", map_json(device, s, chains, runs, options.relative).dump(2).c_str());
    } else {
        std::fputs(map_text(device, s, chains, options.relative).c_str(), stdout);
    }
    if (!svg_path.empty()) {
        // Binary mode keeps line ends the same on every host, and trunc replaces an older picture.
        std::ofstream file(svg_path, std::ios::binary | std::ios::trunc);
        file << map_svg(device, s, picture);
        // Closing first flushes what is buffered, so the single test after it catches a failed
        // open, write or flush. The map is already on standard output by then.
        file.close();
        if (!file) {
            throw tool_error(exit_usage,
                             strf("cannot write %s: %s", svg_path.c_str(), std::strerror(errno)));
        }
        // On standard error, so that --json output can still be piped into another program.
        std::fprintf(stderr, "orvictl: wrote %s\n", svg_path.c_str());
    }
    // Looked at last: a broken chain changes the exit code but holds back neither the map nor the
    // picture.
    for (const chain_view& chain : chains) {
        if (!chain.broken.empty()) return exit_refused;
    }
    return exit_ok;
}

}  // namespace orvictl
