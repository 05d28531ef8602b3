#include "heap_engine/block_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "heap_engine/chain_walk.h"

block_index_pool* index_pool_block = nullptr;

namespace {

constexpr uint32_t none = UINT32_MAX;
constexpr uint16_t longest_kept = UINT16_MAX;  // summaries saturate: longer blocks read as this

// The parts of one index, in this order in its data (the small ones first, so that a search
// that passes whole groups reads a page or two of it):
//   with_start[groups] a bit per word that holds a block start
//   pairs[groups]      a bit per word that holds a free block followed by a free block
//   group_with_start[...] a bit per group that holds a block start
//   group_longest[groups], span_longest[spans], word_longest[words]  granules of the longest
//                      free block starting there (16 bits each, saturating; those of words
//                      and spans in rows of 8, zero-padded); a span is
//                      index_span_words words, so that a group's summary is the longest of 8
//                      spans', and a span's of 8 words'
//   used[words]        a bit per block start whose block is in use
//   starts[words]      a bit per granule where a block starts
// Bitmaps over words have a 64-bit word per group. Every part is kept exact by each change.
struct index_view {
    block_index* record;
    uint64_t* used;
    uint64_t* starts;
    uint64_t* with_start;
    uint64_t* pairs;
    uint64_t* group_with_start;
    uint16_t* word_longest;
    uint16_t* span_longest;
    uint16_t* group_longest;
    uint32_t granules;
    uint32_t words;
    uint32_t groups;
};

struct index_shape {
    uint32_t granules;
    uint32_t words;
    uint32_t groups;
    uint32_t bytes;
};

uint32_t words_for(uint32_t bits) { return (bits + 63) / 64; }
uint32_t spans_for(uint32_t words) { return (words + index_span_words - 1) / index_span_words; }
constexpr uint32_t spans_per_group = index_group_words / index_span_words;
static_assert(index_span_words == 8 && spans_per_group == 8);
// The summaries of words and spans are kept in rows of 8, the last one padded with zeros, so
// that the longest of a row is read without a bound.
uint32_t rows_for(uint32_t count) { return (count + 7) / 8 * 8; }

// Where the parts of an index of this shape lie in its data at `offset`.
block_index_parts parts_at(uint32_t offset, uint32_t words, uint32_t groups) {
    block_index_parts parts{};
    parts.with_start = offset;
    parts.pairs = parts.with_start + 8 * groups;
    parts.group_with_start = parts.pairs + 8 * groups;
    parts.group_longest = parts.group_with_start + 8 * words_for(groups);
    parts.span_longest = parts.group_longest + 2 * ((groups + 3) / 4 * 4);
    parts.word_longest = parts.span_longest + 2 * rows_for(spans_for(words));
    parts.used = parts.word_longest + 2 * rows_for(words);
    parts.starts = parts.used + 8 * words;
    return parts;
}

index_shape shape_of(uint32_t total_bytes) {
    index_shape shape{};
    shape.granules = (total_bytes + index_granule - 1) / index_granule;
    shape.words = words_for(shape.granules);
    shape.groups = words_for(shape.words);
    shape.bytes = parts_at(0, shape.words, shape.groups).starts + 8 * shape.words;
    return shape;
}

index_view view_of(block_index* record) {
    char* data = reinterpret_cast<char*>(index_pool_block->data);
    const block_index_parts& parts = record->parts;
    index_view view{};
    view.record = record;
    view.with_start = reinterpret_cast<uint64_t*>(data + parts.with_start);
    view.pairs = reinterpret_cast<uint64_t*>(data + parts.pairs);
    view.group_with_start = reinterpret_cast<uint64_t*>(data + parts.group_with_start);
    view.group_longest = reinterpret_cast<uint16_t*>(data + parts.group_longest);
    view.span_longest = reinterpret_cast<uint16_t*>(data + parts.span_longest);
    view.word_longest = reinterpret_cast<uint16_t*>(data + parts.word_longest);
    view.used = reinterpret_cast<uint64_t*>(data + parts.used);
    view.starts = reinterpret_cast<uint64_t*>(data + parts.starts);
    view.granules = record->granules;
    view.words = record->words;
    view.groups = record->groups;
    return view;
}

bool bit_at(const uint64_t* bits, uint32_t index) { return (bits[index / 64] >> (index % 64)) & 1; }
void set_bit(uint64_t* bits, uint32_t index) { bits[index / 64] |= uint64_t{1} << (index % 64); }
void clear_bit(uint64_t* bits, uint32_t index) { bits[index / 64] &= ~(uint64_t{1} << (index % 64)); }

// Bits at and above `low` of a word.
uint64_t from_bit(uint32_t low) { return low >= 64 ? 0 : ~uint64_t{0} << low; }

// The first set bit at or after `from` and below `limit` of `bits`, or `limit`.
uint32_t next_set(const uint64_t* bits, uint32_t from, uint32_t limit) {
    for (uint32_t word = from / 64; word * 64 < limit; ++word) {
        const uint64_t found = bits[word] & (word == from / 64 ? from_bit(from % 64) : ~uint64_t{0});
        if (found != 0) return std::min(word * 64 + std::countr_zero(found), limit);
    }
    return limit;
}

// The last set bit below `below` of `bits`; none when there is none.
uint32_t previous_set(const uint64_t* bits, uint32_t below) {
    for (uint32_t word = below / 64 + 1; word-- > 0;) {
        const uint64_t found =
            bits[word] & (word == below / 64 ? ~from_bit(below % 64) : ~uint64_t{0});
        if (found != 0) return word * 64 + 63 - std::countl_zero(found);
    }
    return none;
}

bool is_used(const index_view& view, uint32_t granule) { return bit_at(view.used, granule); }
bool starts_block(const index_view& view, uint32_t granule) {
    return granule < view.granules && bit_at(view.starts, granule);
}

// The first block start after `granule`, or the area's end: in its word, in its group's words
// that hold a start, or in the first group after it that holds one. Inline: every note and every
// step of a search asks for it.
[[gnu::always_inline]] inline uint32_t next_start(const index_view& view, uint32_t granule) {
    const uint32_t word = granule / 64;
    const uint64_t here = view.starts[word] & from_bit(granule % 64 + 1);
    if (here != 0) return word * 64 + std::countr_zero(here);
    const uint32_t group = word / 64;
    uint64_t words = view.with_start[group] & from_bit(word % 64 + 1);
    if (words == 0) {
        const uint32_t next_group = next_set(view.group_with_start, group + 1, view.groups);
        if (next_group == view.groups) return view.granules;
        words = view.with_start[next_group];
        const uint32_t next_word = next_group * 64 + std::countr_zero(words);
        return next_word * 64 + std::countr_zero(view.starts[next_word]);
    }
    const uint32_t next_word = group * 64 + std::countr_zero(words);
    return next_word * 64 + std::countr_zero(view.starts[next_word]);
}

// The last block start before `granule` (> 0: the first granule always starts a block).
[[gnu::always_inline]] inline uint32_t previous_start(const index_view& view, uint32_t granule) {
    const uint32_t word = granule / 64;
    const uint64_t here = view.starts[word] & ~from_bit(granule % 64);
    if (here != 0) return word * 64 + 63 - std::countl_zero(here);
    const uint32_t group = word / 64;
    uint64_t words = view.with_start[group] & ~from_bit(word % 64);
    uint32_t in_group = group;
    if (words == 0) {
        in_group = previous_set(view.group_with_start, group);
        words = view.with_start[in_group];
    }
    const uint32_t before = in_group * 64 + 63 - std::countl_zero(words);
    return before * 64 + 63 - std::countl_zero(view.starts[before]);
}

void write_start(const index_view& view, uint32_t granule) {
    const uint32_t word = granule / 64;
    set_bit(view.starts, granule);
    if (!bit_at(view.with_start, word)) {
        if (view.with_start[word / 64] == 0) set_bit(view.group_with_start, word / 64);
        set_bit(view.with_start, word);
    }
    if (view.record->touched <= word) view.record->touched = word + 1;
}

// Clears the block start `granule`, of a block merged into the block in front of it.
void clear_start(const index_view& view, uint32_t granule) {
    const uint32_t word = granule / 64;
    clear_bit(view.starts, granule);
    if (view.starts[word] == 0) {
        clear_bit(view.with_start, word);
        if (view.with_start[word / 64] == 0) clear_bit(view.group_with_start, word / 64);
    }
}

void write_used(const index_view& view, uint32_t granule, bool used) {
    if (used) set_bit(view.used, granule);
    else clear_bit(view.used, granule);
}

// What the summaries say of one word: the longest free block that starts there (in granules,
// saturating) and whether a free block there is followed by a free block.
struct word_summary {
    uint16_t longest;
    bool pair;
};

// The summary of word `word` from the bitmaps: a step per free block that starts there. A block
// ends where the next starts, in the same word but for the last one.
word_summary summarise_word(const index_view& view, uint32_t word) {
    const uint64_t starts = view.starts[word];
    uint32_t longest = 0;
    bool pair = false;
    for (uint64_t free = starts & ~view.used[word]; free != 0; free &= free - 1) {
        const uint32_t bit = std::countr_zero(free);
        const uint64_t later = starts & from_bit(bit + 1);
        const uint32_t granule = word * 64 + bit;
        const uint32_t end = later != 0 ? word * 64 + std::countr_zero(later)
                                        : next_start(view, granule);
        longest = std::max(longest, end - granule);
        pair = pair || (end < view.granules && !is_used(view, end));
    }
    return {static_cast<uint16_t>(std::min<uint32_t>(longest, longest_kept)), pair};
}

// The longest of the row of 8 summaries from `first` (a multiple of 8).
uint16_t longest_of_eight(const uint16_t* summaries, uint32_t first) {
    const uint16_t* row = summaries + first;
    const uint16_t low = std::max(std::max(row[0], row[1]), std::max(row[2], row[3]));
    const uint16_t high = std::max(std::max(row[4], row[5]), std::max(row[6], row[7]));
    return std::max(low, high);
}

uint16_t longest_in_span(const index_view& view, uint32_t span) {
    return longest_of_eight(view.word_longest, span * index_span_words);
}

uint16_t longest_in_group(const index_view& view, uint32_t group) {
    return longest_of_eight(view.span_longest, group * spans_per_group);
}

// Sets the summary of word `word` to `longest`, and brings those of its span and group up to
// date: a summary that grows raises them, one that shrinks from their longest has them looked at
// again over their 8 parts, unless the word `holding` (none for no such word, otherwise one
// already up to date) holds a block as long in the same span or group.
void write_longest(const index_view& view, uint32_t word, uint16_t longest,
                   uint32_t holding = none) {
    const uint16_t was = view.word_longest[word];
    if (longest == was) return;
    view.word_longest[word] = longest;
    auto held_in = [&](uint32_t words, uint16_t summary) {
        return holding != none && holding / words == word / words &&
               view.word_longest[holding] == summary;
    };
    const uint32_t span = word / index_span_words;
    uint16_t& span_longest = view.span_longest[span];
    const uint16_t span_was = span_longest;
    if (longest > span_longest) {
        span_longest = longest;
    } else if (was == span_longest && !held_in(index_span_words, span_longest)) {
        span_longest = longest_in_span(view, span);
    }
    if (span_longest == span_was) return;
    const uint32_t group = word / index_group_words;
    uint16_t& group_longest = view.group_longest[group];
    if (span_longest > group_longest) {
        group_longest = span_longest;
    } else if (span_was == group_longest && !held_in(index_group_words, group_longest)) {
        group_longest = longest_in_group(view, group);
    }
}

// Brings the summaries of word `word`, and of its span and group, up to date after a change
// there; `holding` as for write_longest.
void refresh_word(const index_view& view, uint32_t word, uint32_t holding = none) {
    const word_summary summary = summarise_word(view, word);
    if (summary.pair) set_bit(view.pairs, word);
    else clear_bit(view.pairs, word);
    write_longest(view, word, summary.longest, holding);
}

// Records a free block of `granules` that starts in word `word`: summaries only grow with it.
void raise_longest(const index_view& view, uint32_t word, uint32_t granules) {
    const auto longest = static_cast<uint16_t>(std::min<uint32_t>(granules, longest_kept));
    if (longest > view.word_longest[word]) write_longest(view, word, longest);
}

// Whether a free block starts at `granule` (false at the area's end).
bool free_start(const index_view& view, uint32_t granule) {
    return granule < view.granules && !is_used(view, granule);
}

// Whether a free block of `granules` that went away from word `word` may have been its longest,
// or one of a pair: then the word's summaries are brought up to date from its bitmaps.
bool may_have_summed_up(const index_view& view, uint32_t word, uint32_t granules) {
    return std::min<uint32_t>(granules, longest_kept) >= view.word_longest[word] ||
           bit_at(view.pairs, word);
}

// --- The scan ----------------------------------------------------------------------------------

struct scan_context {
    mem_heap* heap;
    index_view view;
    uint32_t needed;       // bytes of the block the request needs
    uint32_t need;         // the same in granules, rounded up, as summaries compare it
    bool in_step;
};

uint32_t granule_of(const mem_heap* heap, uint32_t block) {
    return (block - heap->start_block) / index_granule;
}

uint32_t address_of(const mem_heap* heap, uint32_t granule) {
    return heap->start_block + granule * index_granule;
}

// Bytes of the block that starts at `granule` and ends at the start `end` (or the area's end).
uint32_t bytes_between(const scan_context& scan, uint32_t granule, uint32_t end) {
    return std::min(end * index_granule, scan.heap->total_bytes) - granule * index_granule;
}

// A header the index vouches for as a free block: sound, free, a block start in the index, of
// the index's length.
bool free_block_agrees(scan_context& scan, uint32_t granule, uint32_t end) {
    const uint32_t block = address_of(scan.heap, granule);
    const block_header* header = block_at(block);
    if (sound_block(scan.heap, block) && header->free_flag != 0 && starts_block(scan.view, granule) &&
        !is_used(scan.view, granule) && header->size == bytes_between(scan, granule, end)) {
        return true;
    }
    scan.in_step = false;
    return false;
}

// The scan's merge at `head`: absorbs the free blocks behind it (never wrapping to the first
// block) until it holds `needed` bytes, exactly as the scan over the chain does, taking the
// merged blocks out of the index. The blocks to absorb come from the bitmaps, so their headers
// are read to confirm them, not to find the next one. False when a header disagrees.
bool merge_from(scan_context& scan, uint32_t head) {
    const index_view& view = scan.view;
    uint32_t end = next_start(view, head);
    if (!free_block_agrees(scan, head, end)) return false;
    block_header* block = block_at(address_of(scan.heap, head));
    uint32_t absorbed = 0;
    uint32_t last = head;
    while (bytes_between(scan, head, end) < scan.needed && end < view.granules &&
           !is_used(view, end)) {
        const uint32_t after = next_start(view, end);
        if (!free_block_agrees(scan, end, after)) return false;
        last = end;
        end = after;
        absorbed += 1;
    }
    if (absorbed == 0) return true;
    block->size = bytes_between(scan, head, end);
    block->last_flag = block_at(address_of(scan.heap, last))->last_flag;
    scan.heap->block_count -= absorbed;
    // The absorbed starts out, and the summaries of each word that held one brought up to date
    // once the last start in it is out; then the head's, which only grew (its pair may be gone).
    const uint32_t head_word = head / 64;
    for (uint32_t start = next_start(view, head); start <= last;) {
        const uint32_t following = next_start(view, start);
        clear_start(view, start);
        if (start / 64 != head_word && (following > last || following / 64 != start / 64)) {
            refresh_word(view, start / 64);
        }
        start = following;
    }
    refresh_word(view, head_word);
    return true;
}

// Whether the free block at `granule` starts a run the scan must stop at: one that holds the
// request, or that a free block follows (the scan merges it), or that follows a free block
// behind `clip`, where the scan began.
bool stops_scan(const scan_context& scan, uint32_t granule, uint32_t clip) {
    const index_view& view = scan.view;
    if (granule > clip && !is_used(view, previous_start(view, granule))) return true;
    const uint32_t end = next_start(view, granule);
    return bytes_between(scan, granule, end) >= scan.needed ||
           (end < view.granules && !is_used(view, end));
}

// The first free block of word `word` at or after `from` and below `before` that stops the scan.
uint32_t stop_in_word(const scan_context& scan, uint32_t word, uint32_t from, uint32_t before,
                      uint32_t clip) {
    const index_view& view = scan.view;
    uint64_t free = view.starts[word] & ~view.used[word];
    if (word == from / 64) free &= from_bit(from % 64);
    for (; free != 0; free &= free - 1) {
        const uint32_t granule = word * 64 + std::countr_zero(free);
        if (granule >= before) return none;
        if (stops_scan(scan, granule, clip)) return granule;
    }
    return none;
}

// The first free block at or after `from` and below `before` that stops the scan. Words and
// groups that hold neither a block long enough nor a free block followed by a free one are
// passed unread.
uint32_t next_stop(const scan_context& scan, uint32_t from, uint32_t before, uint32_t clip) {
    const index_view& view = scan.view;
    if (from >= before) return none;
    const uint32_t first_word = from / 64;
    if (const uint32_t found = stop_in_word(scan, first_word, from, before, clip); found != none) {
        return found;
    }
    const uint16_t need = static_cast<uint16_t>(std::min<uint32_t>(scan.need, longest_kept));
    for (uint32_t word = first_word + 1; word * 64 < before;) {
        const uint32_t group = word / index_group_words;
        const uint64_t pairs_on = view.pairs[group] & from_bit(word % index_group_words);
        if (view.group_longest[group] < need && pairs_on == 0) {
            word = (group + 1) * index_group_words;
            continue;
        }
        const uint32_t span_end = (word / index_span_words + 1) * index_span_words;
        if (view.span_longest[word / index_span_words] < need &&
            (pairs_on & ~from_bit(span_end - group * index_group_words)) == 0) {
            word = span_end;
            continue;
        }
        if (bit_at(view.pairs, word) || view.word_longest[word] >= need) {
            if (const uint32_t found = stop_in_word(scan, word, word * 64, before, clip);
                found != none) {
                return found;
            }
        }
        ++word;
    }
    return none;
}

// The first granule of the run of free blocks that holds the free block `granule`, not before
// `clip`.
uint32_t run_start(const index_view& view, uint32_t granule, uint32_t clip) {
    while (granule > clip) {
        const uint32_t before = previous_start(view, granule);
        if (is_used(view, before)) break;
        granule = before;
    }
    return granule;
}

// The scan over [from, before) for runs that begin there: each run it stops at is merged from
// its first block (not before `clip`) until it holds the request (taken) or whole. The block
// taken, or 0.
uint32_t scan_runs(scan_context& scan, uint32_t from, uint32_t before, uint32_t clip) {
    const index_view& view = scan.view;
    for (uint32_t stop = next_stop(scan, from, before, clip); stop != none;
         stop = next_stop(scan, from, before, clip)) {
        const uint32_t head = run_start(view, stop, clip);
        if (!merge_from(scan, head)) return 0;
        const uint32_t end = next_start(view, head);
        if (bytes_between(scan, head, end) >= scan.needed) return address_of(scan.heap, head);
        from = end;
    }
    return 0;
}

// The rest of the round of a scan that began at `rover` and stands at `from`: on to the area's
// end and then from the first block up to the rover, or, once past the area's end, up to the
// rover. The run in front of the rover may reach past it, and the rover ends where the scan over
// the chain leaves it.
uint32_t search_and_merge(scan_context& scan, uint32_t from, uint32_t rover) {
    const index_view& view = scan.view;
    const bool wrapped = from < rover;
    if (const uint32_t taken = scan_runs(scan, from, wrapped ? rover : view.granules, from);
        taken != 0 || !scan.in_step) {
        return taken;
    }
    if (rover == 0) {
        scan.heap->rover = scan.heap->start_block;  // the round ended at the area's end
        return 0;
    }
    if (!wrapped) {
        if (const uint32_t taken = scan_runs(scan, 0, rover, 0); taken != 0 || !scan.in_step) {
            return taken;
        }
    }
    // A free rover block behind a free block: the run in front of it is merged through it (the
    // search above passed its first blocks unread when nothing else stopped it).
    if (starts_block(view, rover) && !is_used(view, rover) &&
        !is_used(view, previous_start(view, rover))) {
        const uint32_t head = run_start(view, rover, 0);
        if (!merge_from(scan, head)) return 0;
        if (bytes_between(scan, head, next_start(view, head)) >= scan.needed) {
            return address_of(scan.heap, head);
        }
    }
    scan.heap->rover = address_of(scan.heap, rover);
    if (!starts_block(view, rover)) {
        // The rover's block went into the run in front of it: the scan stopped behind that.
        scan.heap->rover = next_block(scan.heap, address_of(scan.heap, previous_start(view, rover)));
    }
    return 0;
}

// The granule where the block at `block` ends: the next one's start, or the area's end.
uint32_t end_of(const mem_heap* heap, const index_view& view, uint32_t block) {
    const block_header* header = block_at(block);
    return header->last_flag != 0 ? view.granules : granule_of(heap, block + header->size);
}

// Whether `block` is a block start of the index's heap, on a granule.
bool on_granule(const mem_heap* heap, uint32_t block) {
    return block - heap->start_block < heap->total_bytes &&
           (block - heap->start_block) % index_granule == 0;
}

}  // namespace

uint32_t block_index_bytes(uint32_t total_bytes) {
    const index_shape shape = shape_of(total_bytes);
    return uint64_t{shape.bytes} * index_cost_share <= total_bytes ? shape.bytes : 0;
}

namespace {

void mark_built(block_index* record, bool built) {
    if ((record->built != 0) == built) return;
    record->built = built ? 1 : 0;
    if (built) index_pool_block->built += 1;
    else index_pool_block->built -= 1;
}

// The record of `heap`, in step or not. The last one found is looked at first: a record names
// its heap, and no heap has two.
block_index* record_of(const mem_heap* heap) {
    static std::atomic<uint32_t> last_found{0};
    const auto address = reinterpret_cast<uintptr_t>(heap);
    if (index_pool_block == nullptr || address > UINT32_MAX) return nullptr;
    block_index* records = index_pool_block->records;
    const uint32_t last = last_found.load(std::memory_order_relaxed);
    if (records[last].heap == address) return &records[last];
    for (uint32_t slot = 0; slot < index_records; ++slot) {
        if (records[slot].heap != address) continue;
        last_found.store(slot, std::memory_order_relaxed);
        return &records[slot];
    }
    return nullptr;
}

}  // namespace

block_index* block_index_in_step(const mem_heap* heap) {
    block_index* record = record_of(heap);
    return record != nullptr && record->built != 0 ? record : nullptr;
}

void block_index_detach(const mem_heap* heap) {
    if (block_index* record = record_of(heap)) {
        mark_built(record, false);
        *record = block_index{};
    }
}

void block_index_forget_all() {
    if (index_pool_block == nullptr) return;
    std::memset(index_pool_block->records, 0, sizeof index_pool_block->records);
    index_pool_block->built = 0;
}

namespace {

// Places an index for `heap` at `offset`, its data clear; null when it does not fit.
block_index* place(const mem_heap* heap, uint32_t slot, uint32_t offset) {
    block_index_pool& pool = *index_pool_block;
    const uint32_t bytes = block_index_bytes(heap->total_bytes);
    if (bytes == 0 || offset > index_pool_bytes || index_pool_bytes - offset < bytes) return nullptr;
    const index_shape shape = shape_of(heap->total_bytes);
    auto* data = reinterpret_cast<char*>(pool.data);
    if (offset < pool.clean_from) {
        std::memset(data + offset, 0, std::min(pool.clean_from, offset + bytes) - offset);
    }
    pool.clean_from = std::max(pool.clean_from, offset + bytes);
    block_index& record = pool.records[slot];
    record = block_index{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap)),
                         offset, bytes, shape.granules, shape.words, shape.groups, 0, 0,
                         parts_at(offset, shape.words, shape.groups)};
    return &record;
}

// Clears the data of an index, as far as block starts were ever written to it.
void clear_data(const index_view& view) {
    const uint32_t words = view.record->touched;
    const uint32_t groups = words_for(words);
    std::memset(view.used, 0, words * 8);
    std::memset(view.starts, 0, words * 8);
    std::memset(view.with_start, 0, groups * 8);
    std::memset(view.pairs, 0, groups * 8);
    std::memset(view.group_with_start, 0, words_for(groups) * 8);
    std::memset(view.word_longest, 0, words * 2);
    std::memset(view.span_longest, 0, spans_for(words) * 2);
    std::memset(view.group_longest, 0, groups * 2);
    view.record->touched = 0;
}

// The summaries of every word, span and group, from bitmaps that show the chain (the data was
// clear): a step per block and per group that holds one.
void summarise_all(const index_view& view) {
    for (uint32_t group = next_set(view.group_with_start, 0, view.groups); group < view.groups;
         group = next_set(view.group_with_start, group + 1, view.groups)) {
        for (uint64_t words = view.with_start[group]; words != 0; words &= words - 1) {
            const uint32_t word = group * index_group_words + std::countr_zero(words);
            const word_summary summary = summarise_word(view, word);
            view.word_longest[word] = summary.longest;
            if (summary.pair) set_bit(view.pairs, word);
        }
        const uint32_t spans_end = std::min(spans_for(view.words), (group + 1) * spans_per_group);
        for (uint32_t span = group * spans_per_group; span < spans_end; ++span) {
            view.span_longest[span] = longest_in_span(view, span);
        }
        view.group_longest[group] = longest_in_group(view, group);
    }
}

// Writes the chain of `heap` into its index, cleared first. False when the index cannot show it.
bool build_from_chain(const mem_heap* heap, block_index* record) {
    const index_view view = view_of(record);
    clear_data(view);
    uint32_t blocks = 0;
    chain_walk walk = chain_walk_begin(*heap);
    for (; chain_walk_on(walk); chain_walk_step(walk)) {
        const uint32_t block = walk.block;
        if (!sound_block(heap, block) || (block - heap->start_block) % index_granule != 0 ||
            ++blocks > heap->block_count) {
            return false;
        }
        const uint32_t granule = granule_of(heap, block);
        write_start(view, granule);
        const bool free = block_at(block)->free_flag != 0;
        if (!free) write_used(view, granule, true);
    }
    if (!chain_walk_through(walk) || blocks != heap->block_count) return false;
    summarise_all(view);
    return true;
}

// Shows the area as one free block in an index of its length.
void write_one_free_block(block_index* record) {
    const index_view view = view_of(record);
    clear_data(view);
    write_start(view, 0);
    refresh_word(view, 0);
}

}  // namespace

bool block_index_attach_fresh(const mem_heap* heap) {
    if (index_pool_block == nullptr) return false;
    block_index_detach(heap);
    block_index_pool& pool = *index_pool_block;
    uint32_t offset = 0;
    uint32_t slot = index_records;
    for (uint32_t i = 0; i < index_records; ++i) {
        const block_index& record = pool.records[i];
        if (record.heap == 0) {
            if (slot == index_records) slot = i;
        } else {
            offset = std::max(offset, record.offset + record.bytes);
        }
    }
    return slot != index_records && place(heap, slot, offset) != nullptr;
}

void index_note_long_chain(const mem_heap* heap) {
    block_index* record = record_of(heap);
    if (record == nullptr || record->built != 0) return;
    if (build_from_chain(heap, record)) mark_built(record, true);
}

void index_note_one_free_block(const mem_heap* heap) {
    block_index* record = record_of(heap);
    if (record == nullptr) return;
    if (record->granules != shape_of(heap->total_bytes).granules) {
        block_index_detach(heap);
        return;
    }
    write_one_free_block(record);
    mark_built(record, true);
}

void block_index_rebuild(const mem_heap* const* heaps, uint32_t count) {
    if (index_pool_block == nullptr) return;
    block_index_forget_all();
    uint32_t offset = 0;
    for (uint32_t i = 0; i < count && i < index_records; ++i) {
        block_index* record = place(heaps[i], i, offset);
        if (record == nullptr) continue;
        if (!build_from_chain(heaps[i], record)) {
            *record = block_index{};
            continue;
        }
        mark_built(record, true);
        offset += record->bytes;
    }
}

const char* block_index_disagreement(const mem_heap* heap, uint32_t* at) {
    *at = 0;
    if (index_pool_block != nullptr) {
        uint32_t built = 0;
        for (const block_index& each : index_pool_block->records) built += each.built != 0 ? 1 : 0;
        if (built != index_pool_block->built) {
            return "the next-fit index pool counts another number of indexes built";
        }
    }
    block_index* record = block_index_of(heap);
    if (record == nullptr) return nullptr;
    const index_view view = view_of(record);
    *at = 0;
    if (record->granules != (heap->total_bytes + index_granule - 1) / index_granule) {
        return "the next-fit index covers another area length";
    }
    const block_index_parts parts = parts_at(record->offset, record->words, record->groups);
    if (std::memcmp(&parts, &record->parts, sizeof parts) != 0) {
        return "the next-fit index's record places its parts elsewhere than its shape calls for";
    }
    // The bitmaps the chain calls for, a word at a time, against the ones kept.
    uint64_t used = 0;
    uint64_t starts = 0;
    uint32_t word = 0;
    auto compare_up_to = [&](uint32_t target) -> const char* {
        for (; word < target; ++word, used = 0, starts = 0) {
            if (view.used[word] != used) {
                return "the next-fit index disagrees with the chain on the blocks in use";
            }
            if (view.starts[word] != starts || bit_at(view.with_start, word) != (starts != 0)) {
                return "the next-fit index disagrees with the chain on where blocks start";
            }
        }
        return nullptr;
    };
    for (chain_walk walk = chain_walk_begin(*heap); chain_walk_on(walk); chain_walk_step(walk)) {
        const uint32_t block = walk.block;
        *at = block;
        if ((block - heap->start_block) % index_granule != 0) {
            return "the block starts between granules of the next-fit index";
        }
        const uint32_t granule = granule_of(heap, block);
        if (const char* what = compare_up_to(granule / 64)) return what;
        starts |= uint64_t{1} << (granule % 64);
        if (block_at(block)->free_flag == 0) used |= uint64_t{1} << (granule % 64);
    }
    *at = 0;
    if (const char* what = compare_up_to(record->words)) return what;
    // The summaries, now that the bitmaps are known to show the chain.
    for (uint32_t group = 0; group < record->groups; ++group) {
        *at = address_of(heap, group * index_group_words * 64);
        if (bit_at(view.group_with_start, group) != (view.with_start[group] != 0)) {
            return "the next-fit index disagrees with the chain on where blocks start";
        }
        for (uint32_t w = group * index_group_words;
             w < std::min(record->words, (group + 1) * index_group_words); ++w) {
            const word_summary summary = summarise_word(view, w);
            *at = address_of(heap, w * 64);
            if (view.word_longest[w] != summary.longest) {
                return "a word's summary in the next-fit index disagrees with the blocks under it";
            }
            if (bit_at(view.pairs, w) != summary.pair) {
                return "the next-fit index disagrees with the chain on two free blocks in a row";
            }
        }
        const uint32_t spans_end = std::min(spans_for(record->words), (group + 1) * spans_per_group);
        for (uint32_t span = group * spans_per_group; span < spans_end; ++span) {
            if (view.span_longest[span] != longest_in_span(view, span)) {
                *at = address_of(heap, span * index_span_words * 64);
                return "a span's summary in the next-fit index disagrees with the words under it";
            }
        }
        if (view.group_longest[group] != longest_in_group(view, group)) {
            *at = address_of(heap, group * index_group_words * 64);
            return "a group's summary in the next-fit index disagrees with the words under it";
        }
    }
    *at = 0;
    return nullptr;
}

uint32_t index_scan_from(mem_heap* heap, block_index* index, uint32_t needed, uint32_t current,
                         uint32_t began, bool* in_step) {
    scan_context scan{heap, view_of(index), needed, (needed + index_granule - 1) / index_granule,
                      true};
    uint32_t taken = 0;
    if (!on_granule(heap, current) || !on_granule(heap, began) ||
        !starts_block(scan.view, granule_of(heap, current)) ||
        !starts_block(scan.view, granule_of(heap, began))) {
        scan.in_step = false;
    } else if (current != began) {
        taken = search_and_merge(scan, granule_of(heap, current), granule_of(heap, began));
    } else {
        heap->rover = began;  // the round is over
    }
    if (taken != 0 && block_at(taken)->size < needed) scan.in_step = false;
    if (!scan.in_step) {
        mark_built(index, false);
        taken = 0;
    }
    *in_step = scan.in_step;
    return taken;
}

// The notes write what a change does to the summaries where that is known without looking at
// the rest of a word (a free block that appears or grows only raises them), and bring a word's
// summaries up to date from its bitmaps only where a free block that may have been its longest,
// or one of a pair, went away.

namespace {

// Takes the starts of the `absorbed` free blocks that the free block at `head` merged (up to
// `end`) out of the index, each word that held one brought up to date once the last start in it
// is out; the head's word is left to the caller. False when the index did not show them so.
bool clear_absorbed(const index_view& view, uint32_t head, uint32_t end, uint32_t absorbed) {
    if (!starts_block(view, head) || is_used(view, head)) return false;
    const uint32_t head_word = head / 64;
    uint32_t start = next_start(view, head);
    uint32_t cleared = 0;
    for (; start < end && cleared < absorbed; ++cleared) {
        if (is_used(view, start)) return false;
        const uint32_t following = next_start(view, start);
        clear_start(view, start);
        if (start / 64 != head_word && (following >= end || following / 64 != start / 64)) {
            refresh_word(view, start / 64);
        }
        start = following;
    }
    return start == end && cleared == absorbed;
}

// Whether the block at `block` ends on a granule or at the area's end.
bool ends_on_granule(const mem_heap* heap, uint32_t block) {
    const uint32_t after = block + block_at(block)->size;
    return block_at(block)->last_flag != 0 || (after - heap->start_block) % index_granule == 0;
}

}  // namespace

[[gnu::flatten]] bool index_note_merged(const mem_heap* heap, block_index* index, uint32_t into,
                                        uint32_t absorbed) {
    const index_view view = view_of(index);
    const uint32_t head = granule_of(heap, into);
    if (!on_granule(heap, into) || !ends_on_granule(heap, into) ||
        !clear_absorbed(view, head, end_of(heap, view, into), absorbed)) {
        mark_built(index, false);
        return false;
    }
    refresh_word(view, head / 64);
    return true;
}

[[gnu::flatten]] void index_note_taken(mem_heap* heap, block_index* index, uint32_t block, bool split,
                                       uint32_t absorbed) {
    const index_view view = view_of(index);
    const uint32_t granule = granule_of(heap, block);
    // A block that ends between granules (where another begins) cannot be shown.
    if (!ends_on_granule(heap, block)) {
        mark_built(index, false);
        return;
    }
    // Where the block ended before the split: the headers the block heap has just written say so.
    const uint32_t after = block + block_at(block)->size;
    const uint32_t end = end_of(heap, view, split ? after : block);
    // The blocks it absorbed on the way out first; its word is brought up to date below (its
    // pair bit, set for the blocks it absorbed, has it looked at again).
    if (absorbed != 0 && (!on_granule(heap, block) || !clear_absorbed(view, granule, end, absorbed))) {
        mark_built(index, false);
        return;
    }
    const uint32_t word = granule / 64;
    write_used(view, granule, true);
    uint32_t rest_word = none;
    if (split) {
        // The rest first: it often keeps the length the block had, and its group's summary.
        const uint32_t rest = granule_of(heap, after);
        write_start(view, rest);
        raise_longest(view, rest / 64, end - rest);
        if (free_start(view, end)) set_bit(view.pairs, rest / 64);
        if (rest / 64 != word) rest_word = rest / 64;
    }
    if (may_have_summed_up(view, word, end - granule)) refresh_word(view, word, rest_word);
    // A free block in front of it was one of a pair with it (in the same word, brought up to date
    // above: the pair bit was set).
    if (granule == 0) return;
    const uint32_t before = previous_start(view, granule);
    if (!is_used(view, before) && before / 64 != word) refresh_word(view, before / 64);
}

[[gnu::flatten]] void index_note_release(const mem_heap* heap, block_index* index, uint32_t block) {
    const index_view view = view_of(index);
    const uint32_t granule = granule_of(heap, block);
    // A header that is no block of the chain (inside another block) leaves the chain as it was.
    if ((block - heap->start_block) % index_granule != 0 || !starts_block(view, granule)) return;
    if (!is_used(view, granule)) {
        mark_built(index, false);
        return;
    }
    write_used(view, granule, false);
    const uint32_t end = next_start(view, granule);
    raise_longest(view, granule / 64, end - granule);
    if (free_start(view, end)) set_bit(view.pairs, granule / 64);
    if (granule == 0) return;
    const uint32_t before = previous_start(view, granule);
    if (!is_used(view, before)) set_bit(view.pairs, before / 64);
}
