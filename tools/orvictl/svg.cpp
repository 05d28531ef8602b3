// The heap map as a picture: HEAP1, HEAP2 and the internal memory drawn to one scale, each bank
// as rows of 256 KB (4 pixels a kilobyte, so a 1 KB hole shows). Every block of a general heap
// is one <rect class="block">, coloured by the client id of its buffer; a block that runs over
// several rows keeps its one rect, clipped to the rows it covers. Exclusive regions are hatched,
// with the buffer they lend drawn over them in the holder's colour.
#include <algorithm>
#include <map>

#include "commands.h"
#include "heap_manager/heap_registry.h"
#include "regions/exclusive_regions.h"
#include "text.h"

namespace orvictl {

namespace {

constexpr uint32_t row_bytes = 0x40000;    // 256 KB a row
constexpr double grid_width = 1024.0;      // pixels a row
// Comes to 0x40000 / 1024 = 256 bytes a pixel. The division is done in double because grid_width
// is one, so a block of 64 bytes is a quarter pixel wide instead of vanishing.
constexpr double bytes_per_pixel = row_bytes / grid_width;
constexpr double row_height = 8.0;
// Distance from the top of one row to the top of the next; with rows 8 pixels high, 2 pixels stay
// empty between them. Every y position of a row is computed from this value, so height and gap can
// be changed here.
constexpr double row_pitch = 10.0;
constexpr double grid_left = 96.0;
// The heap names stand to the right of the grid, at 96 + 1024 + 14 = 1134, and picture_width
// leaves them 270 pixels.
constexpr double label_left = grid_left + grid_width + 14.0;
constexpr double picture_width = label_left + 270.0;

const char* const free_colour = "#ececec";
const char* const spacer_colour = "#555555";
const char* const unframed_colour = "#d62728";

// A colour per client id, chosen so that ids that share a heap (0, 1, 4, 21 in HEAP1; 9, 14, 15,
// 23, 25 in the big heap) stay far apart. Pure red is kept for blocks that are no framed buffer.
std::string client_colour(uint32_t id) {
    // Indexed by client id and sized by client_ids. If that count grows, the list needs a colour
    // for each new id: a shorter list still compiles but leaves null pointers at its end.
    static constexpr const char* palette[client_ids] = {
        "#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#e377c2", "#8c564b", "#17becf",
        "#bcbd22", "#393b79", "#d6616b", "#637939", "#ad494a", "#7b4173", "#6baed6",
        "#fd8d3c", "#74c476", "#9e9ac8", "#a55194", "#969696", "#e6550d", "#31a354",
        "#c7a400", "#843c39", "#5254a3", "#8ca252", "#bd9e39",
    };
    return id < client_ids ? palette[id] : unframed_colour;
}

// One bank and its place in the picture. `top` is filled in by map_svg once the height of the
// banks above is known, and nothing can be drawn into the bank before that.
struct bank_layout {
    const char* name;
    uint32_t base;  // virtual start of the bank
    uint32_t size;
    double top;     // y of its first row
    // Rounds up, so a bank of 0x50000 bytes (a row and a quarter) gets 2 rows, and an empty one
    // gets none.
    uint32_t rows() const { return (size + row_bytes - 1) / row_bytes; }
    // One unsigned comparison checks both ends: an address below the base wraps round to a huge
    // offset and fails. With base 0x1000, address 0xfff gives 0xffffffff, which is not below the
    // size.
    bool contains(uint32_t address) const { return size != 0 && address - base < size; }
};

// Collects the drawing in three separate strings because they go to different places in the file:
// clip paths into the defs block, rects into the body, and block borders into one path above the
// rects. map_svg puts them together at the end.
class svg_writer {
public:
    std::string defs;
    std::string body;

    // One rect covering [start, end) of `bank` (end > start), clipped to the rows it runs over.
    void span(const bank_layout& bank, uint32_t start, uint32_t end, const std::string& attributes,
              const std::string& title) {
        // Offsets from the start of the bank. The range must lie inside the bank and must not be
        // empty: with `end` equal to the bank's base, b - 1 below would wrap.
        const uint32_t a = start - bank.base;
        const uint32_t b = end - bank.base;
        const uint32_t first_row = a / row_bytes;
        // Uses the last byte, not the end, so a block that stops exactly on a row border stays in
        // its row: b = 0x40000 gives row 0, not row 1.
        const uint32_t last_row = (b - 1) / row_bytes;
        const double x0 = grid_left + (a % row_bytes) / bytes_per_pixel;
        // Takes the last byte's column and adds one byte. For b = 0x40000 this is 96 + 0x40000 /
        // 256 = 1120, the right edge of the grid; taking the end modulo the row size would give
        // the left edge.
        const double x1 = grid_left + ((b - 1) % row_bytes + 1) / bytes_per_pixel;
        const double y0 = bank.top + first_row * row_pitch;
        std::string clip;
        double x = x0, width = x1 - x0, height = row_height;
        // A range over several rows is no longer a rectangle. It gets a clip path with the exact
        // shape, and the rect below it grows to the full width of the grid.
        if (last_row != first_row) {
            // The counter lives as long as the writer, so each id is unique within one picture, as
            // the references by url need.
            const std::string id = strf("c%u", clip_count_++);
            const double y1 = bank.top + last_row * row_pitch;
            // The rows covered: the tail of the first, the middle ones whole, the head of the last.
            std::string d = strf("M%.2f %.1fH%.2fV%.1fH%.2fZ", x0, y0, grid_left + grid_width,
                                 y0 + row_height, x0);
            // Does nothing when the range covers just two neighbouring rows; the head and tail are
            // added outside the loop.
            for (uint32_t row = first_row + 1; row < last_row; ++row) {
                const double y = bank.top + row * row_pitch;
                d += strf("M%.2f %.1fH%.2fV%.1fH%.2fZ", grid_left, y, grid_left + grid_width,
                          y + row_height, grid_left);
            }
            d += strf("M%.2f %.1fH%.2fV%.1fH%.2fZ", grid_left, y1, x1, y1 + row_height, grid_left);
            defs += strf("<clipPath id=\"%s\"><path d=\"%s\"/></clipPath>\n", id.c_str(), d.c_str());
            clip = strf(" clip-path=\"url(#%s)\"", id.c_str());
            // The rect must enclose the whole clip shape, from the top of the first row to the
            // bottom of the last. For two neighbouring rows the height is 10 + 8 = 18.
            x = grid_left;
            width = grid_width;
            height = y1 + row_height - y0;
        }
        // A width below a quarter pixel is raised to 0.25 so that a tiny block can still be seen;
        // a 16-byte block would otherwise be 0.06 wide. The title is escaped here, so callers pass
        // plain text, while `attributes` goes in as it is and must already be valid markup.
        body += strf("<rect %s x=\"%.2f\" y=\"%.1f\" width=\"%.3f\" height=\"%.1f\"%s><title>%s</title></rect>\n",
                     attributes.c_str(), x, y0, std::max(width, 0.25), height, clip.c_str(),
                     escape_markup(title).c_str());
    }

    // A thin line at `address` across its row: where one block ends and the next begins.
    void edge(const bank_layout& bank, uint32_t address) {
        // Like span, this expects an address inside the bank. A block that starts on a row border
        // has its line at the left edge of the new row.
        const uint32_t offset = address - bank.base;
        const double x = grid_left + (offset % row_bytes) / bytes_per_pixel;
        const double y = bank.top + (offset / row_bytes) * row_pitch;
        // All lines are gathered in one path, which keeps the file much smaller than one element
        // per block.
        edges_ += strf("M%.2f %.1fV%.1f", x, y, y + row_height);
    }

    // Hands over the collected path and leaves the writer's own string empty, so a second call
    // returns nothing.
    std::string take_edges() {
        std::string d;
        d.swap(edges_);
        return d;
    }

private:
    uint32_t clip_count_ = 0;
    std::string edges_;
};

// Sums for the legend. For buffers in general heaps the bytes are those asked for, not the block
// size; for a lent region they are its used_bytes. The sum is 64 bits wide, so adding many 32-bit
// sizes cannot wrap it.
struct client_tally {
    uint64_t bytes = 0;
    uint32_t buffers = 0;
};

}  // namespace

// First lays out the banks, then draws blocks and regions into the writer while counting clients,
// and only then writes the file. The order matters: the picture's height depends on how many
// clients were found, and the clip paths must be complete before the defs block is written. SVG
// paints in document order, so later output covers earlier output.
std::string map_svg(const std::string& device, const shared_state& s,
                    const std::vector<chain_view>& chains) {
    const address_format at(s, false);
    // Banks stacked top to bottom, each with a title line above its rows.
    std::vector<bank_layout> banks = {
        {"HEAP1", s.heap1_base, s.heap1_size, 0},
        {"HEAP2", s.heap2_base, s.heap2_size, 0},
        {"internal memory", imem_base, s.initialised != 0 ? imem_size : 0, 0},
    };
    // Leaves room for the two heading lines, whose baselines are at 26 and 46.
    double y = 64;
    for (bank_layout& bank : banks) {
        // The 22 pixels hold the bank's title, and 20 more separate it from the next bank. The
        // first bank starts at 86; with 4 rows it ends at 126, and the next one's rows start at
        // 146 + 22 = 168.
        bank.top = y + 22;
        y = bank.top + bank.rows() * row_pitch + 20;
    }
    const double legend_top = y + 6;

    svg_writer out;
    // Ordered by id, which also gives the legend its order.
    std::map<uint32_t, client_tally> clients;
    bool spacer_seen = false, unframed_seen = false, region_seen = false;

    for (const chain_view& chain : chains) {
        const heap_entry& e = s.registry[chain.slot];
        const bank_layout* bank = nullptr;
        for (const bank_layout& candidate : banks) {
            if (candidate.contains(e.start)) bank = &candidate;
        }
        // A heap that starts in none of the banks has no place in the picture, so its whole chain
        // is left out.
        if (bank == nullptr) continue;
        for (const block_view& b : chain.blocks) {
            const uint32_t end = b.block + b.header.size;
            // Keeps span within the rows of the bank. A block that ends exactly at the end of the
            // bank passes, because the distance then equals the size.
            if (!bank->contains(b.block) || end - bank->base > bank->size) continue;
            // The values for a free block are the default; each other role replaces the colour and
            // the title.
            std::string fill = free_colour;
            std::string title = strf("%s block %s: %s, %s bytes, free", heap_name(s, e).c_str(),
                                     at.text(b.block).c_str(), human_size(b.header.size).c_str(),
                                     hex(b.header.size).c_str());
            std::string extra;
            // The tally counts what the client asked for, while the drawn width is the whole
            // block, so the legend's sum is not the coloured area.
            if (b.role == block_role::buffer) {
                fill = client_colour(b.client);
                clients[b.client].bytes += b.requested;
                clients[b.client].buffers += 1;
                title = strf("%s block %s: client %u, %s bytes asked for (buffer %s, block %s)",
                             heap_name(s, e).c_str(), at.text(b.block).c_str(), b.client,
                             hex(b.requested).c_str(), at.text(b.buffer).c_str(),
                             hex(b.header.size).c_str());
                // Gives scripts and style sheets the client id; blocks of other roles have no such
                // attribute.
                extra = strf(" data-client=\"%u\"", b.client);
            } else if (b.role == block_role::spacer) {
                fill = spacer_colour;
                spacer_seen = true;
                title = strf("%s block %s: spacer", heap_name(s, e).c_str(), at.text(b.block).c_str());
            } else if (b.role == block_role::unframed) {
                fill = unframed_colour;
                unframed_seen = true;
                title = strf("%s block %s: in use but not a framed buffer (%s bytes)",
                             heap_name(s, e).c_str(), at.text(b.block).c_str(),
                             hex(b.header.size).c_str());
            }
            out.span(*bank, b.block, end,
                     strf("class=\"block %s\" fill=\"%s\" data-slot=\"%u\"%s",
                          b.role == block_role::buffer ? "buffer" : b.role == block_role::free ? "free" : b.role == block_role::spacer ? "spacer" : "unframed",
                          fill.c_str(), chain.slot, extra.c_str()),
                     title);
            // The first block of a heap gets no white line, since the heap's start is marked by a
            // black tick further down.
            if (b.block != e.heap.start_block) out.edge(*bank, b.block);
        }
    }

    // Exclusive regions: the whole region hatched, the lent buffer over it.
    for (uint32_t slot = 0; slot < heap_slots; ++slot) {
        const heap_entry& e = s.registry[slot];
        const heap_kind kind = kind_of(e);
        // General heaps were drawn from their chains above; what remains are the exclusive
        // regions, which have no blocks to walk.
        if (kind == heap_kind::free_slot || kind == heap_kind::general) continue;
        // Finds the plan record that holds the loan. A kind without a record leaves the pointer
        // null and is drawn hatched only.
        const region_rec* record = kind == heap_kind::graphics    ? &s.plan[plan_graphics]
                                   : kind == heap_kind::carve_out ? &s.plan[plan_carve]
                                   : kind == heap_kind::internal_memory ? &s.plan[plan_imem]
                                                                        : nullptr;
        for (const bank_layout& bank : banks) {
            // Draws the region only in the bank that holds all of it. An empty region is skipped
            // because span needs an end past the start.
            if (!bank.contains(e.start) || e.end - bank.base > bank.size || e.size == 0) continue;
            region_seen = true;
            out.span(bank, e.start, e.end, strf("class=\"region\" fill=\"url(#hatch)\" data-slot=\"%u\"", slot),
                     strf("%s, %s", heap_name(s, e).c_str(), human_size(e.size).c_str()));
            // The loan is drawn from the start of the region, and only if it fits, so that it
            // cannot cover a neighbour.
            if (record != nullptr && record->used_bytes != 0 && record->used_bytes <= e.size) {
                const uint32_t id = record->owner_id;
                // An owner outside the known ids is left out of the tally, and so of the legend,
                // but is still drawn, in the colour for unframed blocks.
                if (id < client_ids) {
                    clients[id].bytes += record->used_bytes;
                    clients[id].buffers += 1;
                }
                // Added after the hatched rect, and therefore painted over it; what stays hatched
                // is the part not lent.
                out.span(bank, e.start, e.start + record->used_bytes,
                         strf("class=\"loan\" fill=\"%s\" data-client=\"%u\"",
                              id < client_ids ? client_colour(id).c_str() : unframed_colour, id),
                         strf("%s lent to client %u: %s bytes", heap_name(s, e).c_str(), id,
                              hex(record->used_bytes).c_str()));
            }
        }
    }

    std::string svg;
    // Room for the legend: the 4 stands for the most entries that can follow the clients, and the
    // 3 rounds up to whole rows of four. With 6 clients this is (6 + 4 + 3) / 4 = 3 rows of 18
    // pixels. A further kind of entry means raising the 4.
    const double height = legend_top + 28 + 18 * ((clients.size() + 4 + 3) / 4) + 16;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += strf("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                "font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"11\">\n",
                picture_width, height, picture_width, height);
    svg += strf("<title>%s</title>\n", escape_markup("orvictl heap map of device " + device).c_str());
    svg += "<defs>\n<pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
           "patternTransform=\"rotate(45)\"><rect class=\"pattern\" width=\"6\" height=\"6\" fill=\"#f7f3e3\"/>"
           "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#c9b98a\" stroke-width=\"2\"/></pattern>\n";
    svg += out.defs;
    svg += "</defs>\n";
    // Comes before everything else that is drawn, since a later background would hide it.
    svg += "<rect class=\"background\" width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg += strf("<text x=\"%.0f\" y=\"26\" font-size=\"17\" font-weight=\"bold\">%s</text>\n", grid_left,
                escape_markup("Heap map of device " + device).c_str());
    svg += strf("<text x=\"%.0f\" y=\"46\" fill=\"#444\">%s</text>\n", grid_left,
                "Each row is 256 KB (4 pixels a kilobyte); blocks in use are coloured by client id.");

    for (const bank_layout& bank : banks) {
        const std::string caption =
            bank.size == 0 ? strf("%s: not mapped (library not started)", bank.name)
                           : strf("%s: %s at %s", bank.name, human_size(bank.size).c_str(),
                                  at.text(bank.base).c_str());
        svg += strf("<text x=\"%.0f\" y=\"%.1f\" font-size=\"13\" font-weight=\"bold\">%s</text>\n",
                    grid_left, bank.top - 7, escape_markup(caption).c_str());
        // A bank that is not mapped gets only its caption, not a path with nothing in it.
        if (bank.size == 0) continue;
        // The rows of the bank; what no heap covers stays this grey.
        std::string rows;
        for (uint32_t row = 0; row < bank.rows(); ++row) {
            const double top = bank.top + row * row_pitch;
            rows += strf("M%.0f %.1fh%.0fv%.0fh-%.0fZ", grid_left, top, grid_width, row_height, grid_width);
            // Four rows of 256 KB make 1 MB, so the label is a whole number: row 8 gives 8 *
            // 0x40000 >> 20 = 2.
            if (row % 4 == 0) {
                svg += strf("<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\" fill=\"#666\" font-size=\"9\">+%u MB</text>\n",
                            grid_left - 6, top + row_height - 0.5, row * row_bytes >> 20);
            }
        }
        svg += strf("<path class=\"rows\" d=\"%s\" fill=\"#d0d0d0\"/>\n", rows.c_str());
    }
    // The blocks go over the grey rows, and the borders over the blocks. Written before the body,
    // the borders would be hidden by the fills.
    svg += out.body;
    const std::string edges = out.take_edges();
    if (!edges.empty()) {
        svg += strf("<path class=\"edges\" d=\"%s\" stroke=\"#ffffff\" stroke-width=\"0.6\" fill=\"none\"/>\n",
                    edges.c_str());
    }

    // Heap names at the right of the row each heap starts in, with a tick at its start.
    for (const bank_layout& bank : banks) {
        std::vector<uint32_t> slots;
        // Takes heaps of every kind, as long as they are not empty and start in this bank.
        for (uint32_t slot = 0; slot < heap_slots; ++slot) {
            if (s.registry[slot].size != 0 && bank.contains(s.registry[slot].start)) slots.push_back(slot);
        }
        // Top to bottom, so that a label pushed down by its neighbour never overtakes the next.
        std::sort(slots.begin(), slots.end(),
                  [&](uint32_t a, uint32_t b) { return s.registry[a].start < s.registry[b].start; });
        // Far enough above the picture that it never moves the first label.
        double last_label = -100;
        for (uint32_t slot : slots) {
            const heap_entry& e = s.registry[slot];
            const uint32_t offset = e.start - bank.base;
            const double row_top = bank.top + (offset / row_bytes) * row_pitch;
            const double x = grid_left + (offset % row_bytes) / bytes_per_pixel;
            svg += strf("<path class=\"heap-start\" d=\"M%.2f %.1fV%.1f\" stroke=\"#000\" stroke-width=\"2\"/>\n",
                        x, row_top - 2, row_top + row_height + 2);
            // Labels stay at least 12 pixels apart. If two heaps start in a row whose top is 86,
            // the first label is at 94 and the second at 106; a third in the next row wants 104
            // but moves to 118.
            double label_y = std::max(row_top + row_height, last_label + 12);
            last_label = label_y;
            svg += strf("<text x=\"%.0f\" y=\"%.1f\">%s</text>\n", label_left, label_y,
                        escape_markup(strf("slot %u: %s, %s", slot, heap_name(s, e).c_str(),
                                    human_size(e.size).c_str()))
                            .c_str());
        }
    }

    // Legend: one swatch per client seen, then the other kinds of block.
    struct entry {
        // Any SVG fill value, not just a colour: the entry for regions refers to the hatch
        // pattern.
        std::string colour;
        std::string text;
    };
    std::vector<entry> legend;
    for (const auto& [id, tally] : clients) {
        legend.push_back({client_colour(id), strf("client %u: %s in %u buffer%s", id,
                                                  human_size(tally.bytes).c_str(), tally.buffers,
                                                  tally.buffers == 1 ? "" : "s")});
    }
    // Free blocks are listed in every picture, the kinds after it only if one was drawn. These are
    // the at most four entries that the height calculation allows for.
    legend.push_back({free_colour, "free block"});
    if (spacer_seen) legend.push_back({spacer_colour, "spacer block"});
    if (unframed_seen) legend.push_back({unframed_colour, "in use, not a framed buffer"});
    if (region_seen) legend.push_back({"url(#hatch)", "exclusive region, not lent"});
    svg += strf("<text x=\"%.0f\" y=\"%.1f\" font-size=\"13\" font-weight=\"bold\">Legend</text>\n",
                grid_left, legend_top + 6);
    // Fills four columns from left to right, then starts a new row. Entry 5 lands in column 1 of
    // row 1, at x = 96 + 300 = 396 and 34 pixels below legend_top.
    for (size_t i = 0; i < legend.size(); ++i) {
        const double x = grid_left + (i % 4) * 300.0;
        const double top = legend_top + 16 + (i / 4) * 18.0;
        svg += strf("<rect class=\"swatch\" x=\"%.0f\" y=\"%.1f\" width=\"14\" height=\"10\" fill=\"%s\" stroke=\"#888\" stroke-width=\"0.5\"/>\n",
                    x, top, legend[i].colour.c_str());
        svg += strf("<text x=\"%.0f\" y=\"%.1f\">%s</text>\n", x + 20, top + 9,
                    escape_markup(legend[i].text).c_str());
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace orvictl
