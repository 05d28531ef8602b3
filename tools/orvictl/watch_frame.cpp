/*
 * Turns one copied sample of the device into the lines of a watch frame, and flattens such lines
 * into text for plain output. build_frame runs the sections from top to bottom, each adding its
 * lines to a frame_builder; the clients come last because they fill the rows the others leave. The
 * change_tracker belongs to the caller and lives across frames: it has to be moved on to the new
 * frame before the first item is added, since every item asks it whether to be marked. Width and
 * height limits are applied at the very end, in finish, so sections may add lines that are too
 * long or too many.
 */
#include "watch_frame.h"

#include <algorithm>
#include <cstring>

#include "commands.h"
#include "device.h"
#include "model.h"
#include "record.h"
#include "regions/exclusive_regions.h"
#include "text.h"

namespace orvictl {

// Runs once per frame, before any call of changed: the frame number is what tells a key shown in
// the frame before from one that was away.
void change_tracker::next_frame(watch_clock::time_point now) {
    frame_ += 1;
    now_ = now;
}

// Says whether the item is to be marked, which lasts for `hold` after its last change. A key that
// was away counts as changed even with its old value: last shown in frame 5 and back in frame 7, 5
// + 1 is not 7. Keys must be unique within a frame, because a second call would find the entry
// already at the current frame and take it for a change.
bool change_tracker::changed(const std::string& key, const std::string& value) {
    seen& s = seen_[key];
    const bool shown_before = s.frame != 0 && s.frame + 1 == frame_;
    // In frame 1 every key is new, so nothing is marked there.
    if (frame_ > 1 && (!shown_before || s.value != value)) {
        s.last_change = now_;
        s.ever_changed = true;
    }
    // Stored on each call, so the next comparison is with the frame before and not with the value
    // at the last change.
    s.value = value;
    s.frame = frame_;
    // Without ever_changed, an entry that has never changed would be judged by a last_change that
    // nobody set.
    return s.ever_changed && now_ - s.last_change < hold;
}

namespace {

// The frame under construction, with the lines' width limit applied at the end.
class frame_builder {
public:
    explicit frame_builder(change_tracker& changes) : changes_(changes) {}

    void heading(const std::string& text) { lines_.push_back({{{text, tone::heading}}, false, false}); }
    void note(const std::string& text) { lines_.push_back({{{text, tone::plain}}, false, false}); }
    // An item line: marked when `value` differs from what `key` showed in the frame before.
    void item(const std::string& key, const std::string& value, std::vector<span> spans) {
        // The compared value is separate from the drawn spans: a heap's value leaves out its bar,
        // so a bar redrawn at another width is no change.
        lines_.push_back({std::move(spans), true, changes_.changed(key, value)});
    }
    // One more line of the item before, marked as it is.
    void continuation(std::vector<span> spans) {
        lines_.push_back({std::move(spans), true, !lines_.empty() && lines_.back().marked});
    }
    size_t size() const { return lines_.size(); }
    std::vector<frame_line> finish(size_t width, size_t height);

private:
    // Borrowed, since the marks must outlast the builder, which serves a single frame.
    change_tracker& changes_;
    std::vector<frame_line> lines_;
};

constexpr size_t mark_width = 2;  // "* " or two blanks in front of an item line

size_t text_width(const frame_line& line) {
    size_t width = 0;
    for (const span& s : line.spans) width += s.text.size();
    return width;
}

// Uses up the room span by span, shortens the span that reaches the limit and drops those after
// it. Spans of 5 and 10 bytes cut to 8: the first leaves room for 3, so the second keeps 3 bytes.
void cut_to(frame_line& line, size_t width) {
    size_t room = width;
    for (auto it = line.spans.begin(); it != line.spans.end(); ++it) {
        if (it->text.size() >= room) {
            it->text.resize(room);
            line.spans.erase(it + 1, line.spans.end());
            return;
        }
        room -= it->text.size();
    }
}

// Ends the frame and moves its lines out, so the builder is not to be used afterwards. A height of
// 0 means no limit.
std::vector<frame_line> frame_builder::finish(size_t width, size_t height) {
    if (height != 0 && lines_.size() > height) {
        // The note takes a row itself. With 30 lines and a height of 24, 23 lines stay, 7 are
        // hidden and the note is row 24.
        const size_t hidden = lines_.size() - (height - 1);
        lines_.resize(height - 1);
        note(strf("(%zu more line%s: a taller terminal shows them)", hidden, hidden == 1 ? "" : "s"));
    }
    for (frame_line& line : lines_) {
        // The mark is not among the spans but is put in front when the line is written, so an item
        // has two columns less for its text.
        const size_t mark = line.item ? mark_width : 0;
        const size_t room = width > mark ? width - mark : 0;
        if (text_width(line) > room) cut_to(line, room);
    }
    return std::move(lines_);
}

// The bar of a heap's range, `columns` wide: '#' where everything is in use, '+' where part
// is, '.' where all is free. `in_use` lists the byte ranges in use, in address order.
struct byte_range {
    uint32_t start;
    uint32_t size;
};

// Adds up the bytes in use per column, then picks a symbol for each. For 100 bytes in 8 columns
// the columns start at 0, 12, 25, 37 and so on; a range of bytes 0 to 19 fills column 0 (12 of 12)
// and part of column 1 (8 of 13), which gives [#+......].
std::vector<span> bar_spans(uint32_t start, uint32_t size, const std::vector<byte_range>& in_use,
                            size_t columns) {
    std::vector<uint64_t> used(columns, 0);
    // Worked out in 64 bits, as size times column can exceed 32. Each column ends where the next
    // starts, so rounding neither loses a byte nor counts one twice.
    const auto column_start = [&](size_t c) { return static_cast<uint64_t>(size) * c / columns; };
    for (const byte_range& r : in_use) {
        // The first test keeps the unsigned subtraction from wrapping. With a size of 0 every
        // range is skipped here, so the division by size below is never reached.
        if (r.start < start || r.start - start >= size) continue;
        const uint64_t from = r.start - start;
        // A range that runs past the heap's end is clipped to it; the 64-bit sum cannot wrap.
        const uint64_t to = std::min<uint64_t>(from + r.size, size);
        size_t c = static_cast<size_t>(from * columns / size);
        for (; c < columns && column_start(c) < to; ++c) {
            const uint64_t low = std::max(from, column_start(c));
            const uint64_t high = std::min(to, column_start(c + 1));
            // Rounding can make the walk start one column early: byte 12 of 100 in 8 columns gives
            // column 0, which ends at 12. The overlap is then empty and adds nothing.
            if (high > low) used[c] += high - low;
        }
    }
    std::vector<span> spans{{"[", tone::plain}};
    for (size_t c = 0; c < columns; ++c) {
        const uint64_t length = column_start(c + 1) - column_start(c);
        const bool full = used[c] >= length;
        // Zero is tested before full, because a bar with more columns than the heap has bytes
        // contains columns of length 0, which would otherwise pass as full.
        const char symbol = used[c] == 0 ? '.' : full ? '#' : '+';
        const tone look = used[c] == 0 ? tone::free : full ? tone::in_use : tone::partly;
        if (spans.back().look == look) spans.back().text += symbol;
        else spans.push_back({std::string(1, symbol), look});
    }
    spans.push_back({"]", tone::plain});
    return spans;
}

// Null for a kind without a record in the memory plan; picture_of relies on this to tell regions
// from the remaining kinds.
const region_rec* region_record(const shared_state& s, heap_kind kind) {
    switch (kind) {
        case heap_kind::graphics: return &s.plan[plan_graphics];
        case heap_kind::carve_out: return &s.plan[plan_carve];
        case heap_kind::internal_memory: return &s.plan[plan_imem];
        default: return nullptr;
    }
}

const chain_view* chain_of(const device_copy& sample, uint32_t slot) {
    for (const chain_view& chain : sample.chains) {
        if (chain.slot == slot) return &chain;
    }
    return nullptr;
}

// Neighbouring free blocks count as one run, even when they are not merged: free 100, free 50,
// used, free 120 gives 150. This relies on the blocks being listed in chain order.
uint32_t largest_free_run(const chain_view& chain) {
    uint32_t largest = 0;
    uint32_t run = 0;
    for (const block_view& b : chain.blocks) {
        run = b.header.free_flag != 0 ? run + b.header.size : 0;
        largest = std::max(largest, run);
    }
    return largest;
}

// A single frame (--once) has no rates to show, and says nothing of them.
std::string rates_text(const device_copy& now, const device_copy* previous, bool once) {
    const double held_us = std::chrono::duration<double, std::micro>(now.lock_held).count();
    const std::string copy = strf("task lock held %.0f us", held_us);
    if (once) return copy;
    if (previous == nullptr) return "allocations -/s, releases -/s (from frame 2 on); " + copy;
    const double seconds = std::chrono::duration<double>(now.taken - previous->taken).count();
    // Every allocation and release between the two frames is in the record of decisions; when
    // more happened than the ring holds, those it still holds stand for all.
    const record_read read = read_record(now.state->decisions, previous->state->decisions.written);
    double allocations = 0, releases = 0;
    for (const decision_event& event : read.events) {
        const decision_class klass = decision_texts[event.kind].klass;
        allocations += klass == class_allocation ? 1 : 0;
        releases += klass == class_release ? 1 : 0;
    }
    const double kept = static_cast<double>(read.events.size());
    // With 100 events kept and 50 lost the counts are multiplied by 1.5. When none were kept the
    // factor stays 1, which avoids a division by zero.
    const double scale = read.lost != 0 && kept != 0 ? (kept + static_cast<double>(read.lost)) / kept : 1;
    std::string text = strf("allocations %.1f/s, releases %.1f/s; ", allocations * scale / seconds,
                            releases * scale / seconds);
    if (read.lost != 0) text += strf("%llu events past the ring; ", static_cast<unsigned long long>(read.lost));
    return text + copy;
}

constexpr size_t name_width = 18;          // "HEAP1 general heap"
constexpr size_t bar_label = 3 + name_width + 1;  // "N " + name + blank, after the mark
constexpr size_t bar_least = 10;
constexpr size_t bar_beside_least = 30;   // narrower than this, the figures go below the bar
constexpr size_t figures_indent = 4;      // figures below the bar, after the mark column

// A registry heap as its bar shows it: the byte ranges in use, and its figures in words.
struct heap_picture {
    uint32_t slot;
    std::vector<byte_range> in_use;
    std::string figures;
};

// For a general heap the block count, bytes in use and high-water mark come from the heap's own
// counters, while the bar and the largest free run come from the copied chain. Without a chain the
// bar stays empty and the run is 0.
heap_picture picture_of(const device_copy& sample, uint32_t slot) {
    const shared_state& s = *sample.state;
    const heap_entry& e = s.registry[slot];
    const heap_kind kind = kind_of(e);
    heap_picture picture{slot, {}, {}};
    if (kind == heap_kind::general) {
        const chain_view* chain = chain_of(sample, slot);
        uint32_t largest = 0;
        if (chain != nullptr) {
            for (const block_view& b : chain->blocks) {
                if (b.header.free_flag == 0) picture.in_use.push_back({b.block, b.header.size});
            }
            largest = largest_free_run(*chain);
        }
        picture.figures = strf("%u blocks, %s in use, high-water %s, largest free run %s",
                               e.heap.block_count, human_size(e.heap.used_bytes).c_str(),
                               human_size(e.heap.max_used).c_str(), human_size(largest).c_str());
        if (chain != nullptr && !chain->broken.empty()) picture.figures += "; chain broken: " + chain->broken;
    } else if (const region_rec* record = region_record(s, kind)) {
        // The loan is drawn from the region's base on; used_bytes of 0 means that it is not lent.
        if (record->used_bytes != 0) picture.in_use.push_back({record->base, record->used_bytes});
        picture.figures = record->used_bytes == 0 ? std::string("free")
                                                  : strf("lent to client %u, %s", record->owner_id,
                                                         human_size(record->used_bytes).c_str());
    } else {
        picture.figures = strf("%s, operation set %u", kind_text(kind), e.func);
    }
    return picture;
}

// Every bar is as wide as the others; the figures go beside the bars when the widest of them
// leaves the bars room enough, else below each bar.
void heaps_section(frame_builder& frame, const device_copy& sample, const frame_options& options) {
    const shared_state& s = *sample.state;
    frame.heading("Heaps (# in use, + partly in use, . free)");
    // All pictures are made before any bar is drawn, because the widest figures decide the layout
    // of every row.
    std::vector<heap_picture> pictures;
    size_t widest = 0;
    for (uint32_t slot = 0; slot < heap_slots; ++slot) {
        if (kind_of(s.registry[slot]) == heap_kind::free_slot) continue;
        pictures.push_back(picture_of(sample, slot));
        widest = std::max(widest, pictures.back().figures.size());
    }
    if (pictures.empty()) {
        frame.note("  (none: the library has not started on this device)");
        return;
    }
    const size_t fixed = mark_width + bar_label + 2;  // and the bar's brackets
    const size_t room = options.width > fixed ? options.width - fixed : 0;
    // At a width of 120 the fixed parts take 26 and leave 94. Figures of up to 62 characters then
    // fit beside the bars; with 50 the bars get 94 - 2 - 50 = 42 columns.
    const bool beside = room >= bar_beside_least + 2 + widest;
    // In a narrow frame the bar keeps its least width, and finish cuts the line.
    const size_t columns = std::max(bar_least, beside ? room - 2 - widest : room);
    for (heap_picture& picture : pictures) {
        const heap_entry& e = s.registry[picture.slot];
        const std::string name = heap_name(s, e);
        std::vector<span> line{{strf("%u %-*s ", picture.slot, static_cast<int>(name_width), name.c_str())}};
        for (span& piece : bar_spans(e.start, e.size, picture.in_use, columns)) line.push_back(std::move(piece));
        const std::string value = strf("%s %u %u %s", name.c_str(), e.start, e.size, picture.figures.c_str());
        if (beside) line.push_back({"  " + picture.figures});
        // The key is the slot, and the value holds name, start and size, so another heap taking
        // over the slot is marked as well.
        frame.item(strf("heap %u", picture.slot), value, std::move(line));
        if (!beside) frame.continuation({{std::string(figures_indent, ' ') + picture.figures}});
    }
}

// A region's line too wide for the frame goes on in a second line after its "; ".
void regions_section(frame_builder& frame, const shared_state& s, size_t width) {
    frame.heading("Exclusive regions");
    const std::vector<std::string> lines = region_lines(s);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t split = line.find("; ");
        const bool wraps = mark_width + line.size() > width && split != std::string::npos;
        // The whole line is compared even when it is drawn in two parts, so wrapping does not
        // affect the mark.
        frame.item(strf("region %zu", i), line, {{wraps ? line.substr(0, split) : line}});
        if (wraps) frame.continuation({{std::string(figures_indent, ' ') + line.substr(split + 2)}});
    }
}

void failures_section(frame_builder& frame, const shared_state& s, const address_format& at) {
    frame.heading("Failure record");
    // Matched by position with the three lines of failure_lines; the order must stay the same in
    // both.
    const char* const keys[] = {"refused", "bad releases", "null releases"};
    const std::array<std::string, 3> lines = failure_lines(s, at);
    for (size_t i = 0; i < lines.size(); ++i) frame.item(keys[i], lines[i], {{lines[i]}});
}

void clients_section(frame_builder& frame, const shared_state& s, size_t room) {
    std::vector<uint32_t> holders;
    for (uint32_t id = 0; id < client_ids; ++id) {
        if (s.id_total[id] != 0) holders.push_back(id);
    }
    // The holders are collected by id and the sort is stable, so clients with equal totals keep
    // the order of their ids and do not swap rows between frames.
    std::stable_sort(holders.begin(), holders.end(),
                     [&](uint32_t a, uint32_t b) { return s.id_total[a] > s.id_total[b]; });
    frame.heading("Top clients (bytes held now, the most ever held)");
    if (holders.empty()) {
        frame.note("  (no client holds anything)");
        return;
    }
    const size_t shown = std::min(holders.size(), std::max<size_t>(room, 1));
    for (size_t i = 0; i < shown; ++i) {
        const uint32_t id = holders[i];
        const uint32_t attr = attribute_of(s, id);
        const std::string text =
            strf("client %-2u  attr %-5s  holds %-9s %-12s most %-9s (%s)", id,
                 attr != 0 ? hex(attr).c_str() : "-", hex(s.id_total[id]).c_str(),
                 strf("(%s)", human_size(s.id_total[id]).c_str()).c_str(), hex(s.id_max[id]).c_str(),
                 human_size(s.id_max[id]).c_str());
        // A client that was below the cut in the frame before was not shown there, so it is marked
        // when it comes up, even if its bytes are unchanged.
        frame.item(strf("client %u", id), text, {{text}});
    }
    if (shown < holders.size()) {
        frame.note(strf("  and %zu more client%s", holders.size() - shown, holders.size() - shown == 1 ? "" : "s"));
    }
}

constexpr size_t plain_clients = 10;  // top clients in a frame of plain lines

}  // namespace

// `previous` is null for the first frame and serves only the rates; the marks depend on `changes`,
// which must be the same tracker for each frame of a run.
std::vector<frame_line> build_frame(const device_copy& now, const device_copy* previous,
                                    change_tracker& changes, const frame_options& options) {
    const shared_state& s = *now.state;
    const address_format at(s, options.relative);
    changes.next_frame(now.taken);
    frame_builder frame(changes);
    std::string title = strf("orvictl watch: device %s, %s, every %u ms", options.device.c_str(),
                             s.initialised != 0 ? "started" : "not started", options.interval_ms);
    if (options.screen) title += "; q quits";
    frame.heading(title);
    frame.note(rates_text(now, previous, options.once));
    heaps_section(frame, now, options);
    regions_section(frame, s, options.width);
    failures_section(frame, s, at);
    // On a screen the clients take the rows that are left (the heading and a "more" line aside).
    const size_t room = options.height == 0 ? plain_clients
                        : options.height > frame.size() + 2 ? options.height - frame.size() - 2
                                                            : 1;
    // Has to follow the other sections, as the room comes from the lines added so far. At a height
    // of 40 with 25 lines, 13 clients fit between their heading and the "more" line. If nothing is
    // left the room is 1, and finish hides what does not fit.
    clients_section(frame, s, room);
    return frame.finish(options.width, options.height);
}

std::string plain_text(const std::vector<frame_line>& lines) {
    std::string out;
    for (const frame_line& line : lines) {
        // Headings and notes get no mark column; unmarked items get two blanks, so that their text
        // lines up with that of marked ones.
        std::string text = line.item ? (line.marked ? "* " : "  ") : "";
        for (const span& s : line.spans) text += s.text;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out += text + "\n";
    }
    return out;
}

}  // namespace orvictl
