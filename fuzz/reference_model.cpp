/*
 * Predicts the result of each export by bookkeeping alone: blocks are entries in a vector and no
 * buffer memory is touched. A device holds an ordered list of slots; malloc tries them in that
 * order and passes the request to a block_heap or to one of the single-holder graphics, carve and
 * imem regions, while free finds the slot again from the address. Graphics and carve take their
 * extra space from a neighbouring general heap, so they succeed only while that heap can give it
 * up, and hand it back when freed. The live map ties each returned address to its size and id,
 * which free needs to undo the totals. The window checks are separate and learn the mapping's base
 * from the first translation they see.
 */
#include "reference_model.h"

#include <algorithm>

namespace orvi_model {

namespace {

constexpr uint32_t header_bytes = 12;  // block header
constexpr uint32_t frame_offset = 32;  // block header + allocation header
constexpr uint32_t spacer_request = 965;
constexpr uint32_t heap1_phys = 0x00100000;
constexpr uint32_t heap1_size = 0x800000;
constexpr uint32_t heap2_phys = 0x15A00000;
constexpr uint32_t heap2_size = 0x1800000;
constexpr uint32_t graphics_small = 0x900000;
// Equals graphics_small plus heap_4mb_size (0x900000 + 0x400000), so the 4 MB heap covers exactly
// the stretch the graphics heap grows into. Changing one of the three means changing the others.
constexpr uint32_t graphics_large = 0xD00000;
constexpr uint32_t heap_4mb_size = 0x400000;
constexpr uint32_t small_size = 0x10000;
constexpr uint32_t carve_size = 0x200000;
constexpr uint32_t imem_base = 0x80000000;
constexpr uint32_t imem_size = 0x40000;
constexpr uint32_t imem_client = 16;

struct id_attr {
    uint32_t id;
    uint32_t attr;
};
// The attribute is a bit a slot must carry to serve the id. Ids 11 and 18 have no row, so malloc
// turns them away before any slot is tried. Id 12 asks for 256, which no registered slot carries,
// so its requests end in the failure record.
constexpr id_attr client_table[] = {
    {0, 1},   {21, 1},  {1, 1},    {2, 2},    {3, 64}, {4, 1},    {5, 1},   {19, 1},
    {15, 16}, {6, 1},   {7, 1},    {8, 1},    {9, 16}, {12, 256}, {10, 32}, {13, 1},
    {20, 1},  {14, 16}, {16, 512}, {17, 512}, {22, 1}, {23, 16},  {24, 1},  {25, 16},
};

}  // namespace

std::optional<uint32_t> client_attr(uint32_t id) {
    for (const id_attr& pair : client_table) {
        if (pair.id == id) return pair.attr;
    }
    return std::nullopt;
}

// Computed in 64 bits so that a size near UINT32_MAX gives a result above 32 bits instead of
// wrapping to a small block. A size of 984 gives 12 + 20 + 984 + 8 = 1024 and fits one kilobyte;
// 985 rounds up to 988, makes 1028 and takes 2048. Size 0 still takes 1024.
uint64_t framed_block(uint32_t size) {
    // Block header, allocation header, the bytes rounded up to 4, trailer; then whole kilobytes.
    const uint64_t bytes = 12 + 20 + ((uint64_t{size} + 3) / 4 * 4) + 8;
    return (bytes + 1023) / 1024 * 1024;
}

// --- block heap ------------------------------------------------------------------------------

void block_heap::init(uint32_t area_start, uint32_t size) {
    start = area_start;  // every heap of the plan starts on a 16-byte boundary
    total = size / 16 * 16;
    // Blocks tile the heap without gaps in ascending offset order, and each size includes the
    // 12-byte header. The searches and merges below depend on this.
    blocks = {{0, total, true, 0}};
    rover = 0;
    used = max_used = max_request = 0;
}

// Next-fit search: it starts at the rover, not at the first block, and wraps around once. Blocks
// merged on the way stay merged even when the request fails.
std::optional<uint32_t> block_heap::malloc(uint32_t size) {
    // The second test keeps size + 12 + 15 on the next line from wrapping.
    if (size == 0 || uint64_t{size} + 27 > UINT32_MAX) return std::nullopt;
    const uint32_t needed = (size + 12 + 15) / 16 * 16;
    int64_t budget = static_cast<int64_t>(blocks.size());
    uint32_t current = rover;
    std::optional<uint32_t> taken;
    while (budget > 0) {
        if (blocks[current].free) {
            // Absorb free blocks that follow, but never wrap from the last block to the first.
            while (blocks[current].size < needed && current + 1 < blocks.size() &&
                   blocks[current + 1].free) {
                blocks[current].size += blocks[current + 1].size;
                blocks.erase(blocks.begin() + current + 1);
                // An absorbed block counts as visited, so the search still ends after about one
                // lap although the list has become shorter.
                budget -= 1;
            }
            if (blocks[current].size >= needed) {
                taken = current;
                break;
            }
        }
        current = (current + 1) % static_cast<uint32_t>(blocks.size());
        rover = current;
        budget -= 1;
    }
    if (!taken) return std::nullopt;
    const uint32_t index = *taken;
    // Sizes in this plan are multiples of 16, so a leftover is either nothing or at least 16
    // bytes, enough for a header, and becomes a free block of its own.
    if (blocks[index].size > needed + header_bytes) {
        const block rest{blocks[index].offset + needed, blocks[index].size - needed, true, 0};
        blocks[index].size = needed;
        blocks.insert(blocks.begin() + index + 1, rest);
    }
    // Taken after the insert, so the modulo uses the new block count and the next search begins at
    // the leftover just split off, if there is one.
    rover = (index + 1) % static_cast<uint32_t>(blocks.size());
    blocks[index].free = false;
    blocks[index].request = size;
    used += size;
    max_used = std::max(max_used, used);
    max_request = std::max(max_request, size);
    return start + blocks[index].offset + header_bytes;
}

// Takes the address of the block header, not of the data behind it. An address that starts no
// block, or starts a free one, is ignored.
void block_heap::free_block_at(uint32_t block_address) {
    const uint32_t offset = block_address - start;
    auto found = std::lower_bound(blocks.begin(), blocks.end(), offset,
                                  [](const block& b, uint32_t value) { return b.offset < value; });
    if (found == blocks.end() || found->offset != offset || found->free) return;
    const uint32_t index = static_cast<uint32_t>(found - blocks.begin());
    used -= found->request;
    found->free = true;
    // A rover waiting just behind the freed block steps back to it, so the next search tries this
    // space first. Neighbours are not merged here; malloc and coalesce do that later.
    if (rover == (index + 1) % blocks.size()) rover = index;
    // Requests are never zero, so a zero sum means no block is in use and the heap can collapse
    // into one free block.
    if (used == 0) {
        blocks = {{0, total, true, 0}};
        rover = 0;
    }
}

// Joins each run of free blocks, moves the rover to the first free block (or 0 if there is none)
// and returns the index of the last block, whether free or in use.
uint32_t block_heap::coalesce() {
    std::vector<block> merged;
    merged.reserve(blocks.size());
    // Index of the free block that collects the current run; -1 right after a block in use, so the
    // next free block starts a new run.
    int64_t head = -1;
    int64_t first_free = -1;
    for (const block& b : blocks) {
        if (!b.free) {
            merged.push_back(b);
            head = -1;
        } else if (head < 0) {
            merged.push_back(b);
            head = static_cast<int64_t>(merged.size()) - 1;
            if (first_free < 0) first_free = head;
        } else {
            merged[static_cast<size_t>(head)].size += b.size;
        }
    }
    blocks = std::move(merged);
    rover = first_free < 0 ? 0 : static_cast<uint32_t>(first_free);
    return head >= 0 ? static_cast<uint32_t>(head) : static_cast<uint32_t>(blocks.size() - 1);
}

// Only the end of the heap moves. A refused shrink still leaves the blocks merged and the rover
// reset.
bool block_heap::resize(uint32_t new_size) {
    const uint32_t tail = coalesce();
    if (new_size < total) {
        const uint32_t shrink = total - new_size;
        // The last block must be free and keep more than a header after the cut. Taking 0x200000
        // from heap1 therefore needs a free tail larger than 0x20000C bytes.
        if (!blocks[tail].free || blocks[tail].size <= shrink + header_bytes) return false;
        blocks[tail].size -= shrink;
    } else {
        const uint32_t growth = new_size - total;
        if (blocks[tail].free)
            blocks[tail].size += growth;
        else
            blocks.push_back({total, growth, true, 0});
    }
    total = new_size;
    return true;
}

// The first block is exempt because it holds the spacer that register_heap allocates; a heap with
// nothing else in use counts as empty.
bool block_heap::only_first_block_in_use() const {
    return std::all_of(blocks.begin() + 1, blocks.end(), [](const block& b) { return b.free; });
}

// --- device ------------------------------------------------------------------------------------

device::device(uint32_t heap1_virt, uint32_t heap2_virt) : heap1_(heap1_virt), heap2_(heap2_virt) {}

// Registration order is search order in malloc: requests with attribute 16 try the big heap first
// and reach the 4 MB heap only when that one is full.
void device::start_up() {
    started_ = true;
    slots_.clear();
    live_.clear();
    failures_ = {};
    std::fill(std::begin(id_total_), std::end(id_total_), 0);
    std::fill(std::begin(id_max_), std::end(id_max_), 0);
    graphics_ = carve_ = imem_ = {};
    imem_enabled_ = false;

    heap1_plan_size_ = heap1_size;
    register_heap(heap_kind::general, plan_heap::heap1, heap1_, heap1_size, 1);
    // Only the base is set. A carve_ size of zero marks the region as not carved out, and heap1
    // still owns these bytes.
    carve_.base = heap1_ + heap1_size - carve_size;
    graphics_.base = heap2_;
    graphics_.size = graphics_small;
    heap_4mb_plan_size_ = heap_4mb_size;
    register_heap(heap_kind::graphics, plan_heap::none, heap2_, graphics_small, 64);
    register_heap(heap_kind::general, plan_heap::small, heap2_ + heap2_size - small_size,
                  small_size, 32);
    register_heap(heap_kind::general, plan_heap::big, heap2_ + graphics_large,
                  heap2_size - graphics_large - small_size, 16);
    register_heap(heap_kind::general, plan_heap::heap_4mb, heap2_ + graphics_small, heap_4mb_size,
                  16);
    imem_.base = imem_base;
    imem_.size = imem_size;
    register_heap(heap_kind::imem, plan_heap::none, imem_base, imem_size, 512);
}

bool device::register_heap(heap_kind kind, plan_heap plan, uint32_t start, uint32_t size,
                           uint32_t attr) {
    // Tested before anything is changed, so a full slot list leaves heap1 and the regions as they
    // were.
    if (slots_.size() == slot_count) return false;
    switch (kind) {
        case heap_kind::graphics: graphics_.used = 0; break;
        case heap_kind::imem:
            imem_.owner = imem_no_holder;
            imem_.used = 0;
            break;
        case heap_kind::carve:
            if (carve_.size != 0 || start != carve_.base || size != carve_size || attr != 2)
                return false;
            // Heap1 must give up its top 2 MB before the carve slot may cover them. If it cannot
            // shrink, nothing is registered.
            if (heap1_plan_size_ != heap1_size - carve_size) {
                if (!resize_heap(heap1_, heap1_size - carve_size)) return false;
                heap1_plan_size_ = heap1_size - carve_size;
            }
            carve_.size = carve_size;
            carve_.used = 0;
            break;
        case heap_kind::general: break;
    }
    slot entry{kind, plan, attr, start, size, {}};
    if (kind == heap_kind::general) {
        entry.heap.init(start, size);
        // The 965 bytes become a block of (965 + 27) rounded down to 16, which is 992. The next
        // block starts at 992, and its 32-byte frame ends at 1024.
        entry.heap.malloc(spacer_request);  // puts every later buffer on a 1 KB boundary
    }
    slots_.push_back(std::move(entry));
    return true;
}

int device::find_containing(uint32_t address) const {
    for (size_t i = 0; i < slots_.size(); ++i) {
        // Unsigned subtraction covers both bounds: an address below the start wraps to a huge
        // value and fails the comparison.
        if (address - slots_[i].start < slots_[i].size) return static_cast<int>(i);
    }
    return -1;
}

int device::find_start(uint32_t start) const {
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].start == start) return static_cast<int>(i);
    }
    return -1;
}

bool device::resize_heap(uint32_t address, uint32_t new_size) {
    const int index = find_containing(address);
    if (index < 0) return false;
    slot& entry = slots_[static_cast<size_t>(index)];
    if (entry.kind == heap_kind::general) {
        // Stops here because block_heap::resize with no growth would append an empty block behind
        // a tail in use.
        if (new_size == entry.heap.total) return true;
        if (!entry.heap.resize(new_size)) return false;
        entry.size = new_size;
        return true;
    }
    if (entry.kind != heap_kind::graphics) return false;
    // The graphics heap grows over its neighbour or gives it back; slots behind it may move, the
    // graphics heap's own slot does not.
    if (new_size == graphics_large) {
        // Refused while the 4 MB heap holds any buffer, and the graphics heap then keeps its small
        // size.
        if (!unregister_heap(heap2_ + graphics_small)) return false;
        heap_4mb_plan_size_ = 0;
        graphics_.size = graphics_large;
    } else {
        if (!register_heap(heap_kind::general, plan_heap::heap_4mb, heap2_ + graphics_small,
                           heap_4mb_size, 16)) {
            return false;
        }
        heap_4mb_plan_size_ = heap_4mb_size;
        graphics_.size = graphics_small;
    }
    // Goes through the index because erasing or appending slots can invalidate the reference
    // entry. A 4 MB heap that comes back is appended last, so its place in the search order
    // changes.
    slots_[static_cast<size_t>(index)].size = new_size;
    return true;
}

// A general heap may go when only its first block is in use, the carve region when it has no
// holder. Graphics and imem slots are never removed.
bool device::unregister_heap(uint32_t start) {
    const int index = find_start(start);
    if (index < 0) return false;
    const slot& entry = slots_[static_cast<size_t>(index)];
    bool may_go = false;
    if (entry.kind == heap_kind::general)
        may_go = entry.heap.only_first_block_in_use();
    else if (entry.kind == heap_kind::carve)
        may_go = start == carve_.base && carve_.used == 0;
    if (!may_go) return false;
    slots_.erase(slots_.begin() + index);
    return true;
}

void device::add_total(uint32_t id, uint32_t size) {
    id_total_[id] += size;
    id_max_[id] = std::max(id_max_[id], id_total_[id]);
}

// The region has one holder at a time, and used == 0 means free, which is why a zero size is
// refused. The largest request is noted even when refused.
uint32_t device::graphics_malloc(uint32_t size, uint32_t id) {
    region& g = graphics_;
    g.max_request = std::max(g.max_request, size);
    if (g.used != 0 || size == 0 || size > graphics_large) return 0;
    if (size > g.size && !resize_heap(g.base, graphics_large)) return 0;
    g.owner = id;
    g.used = size;
    g.max_used = std::max(g.max_used, size);
    return g.base;
}

bool device::graphics_free(uint32_t address, uint32_t* id, uint32_t* size) {
    region& g = graphics_;
    if (g.used == 0 || address != g.base) return false;
    *id = g.owner;
    *size = g.used;
    // Shrinking comes before the release, so if the 4 MB heap cannot be registered again the
    // region stays held.
    if (g.size == graphics_large && !resize_heap(g.base, graphics_small)) return false;
    g.owner = owner_released;
    g.used = 0;
    return true;
}

bool device::carve_prepare() {
    if (carve_.size != 0) return true;
    return register_heap(heap_kind::carve, plan_heap::none, carve_.base, carve_size, 2);
}

uint32_t device::carve_malloc(uint32_t size, uint32_t id) {
    region& c = carve_;
    c.max_request = std::max(c.max_request, size);
    if (c.used != 0 || size == 0 || size > c.size) return 0;
    c.owner = id;
    c.used = size;
    c.max_used = std::max(c.max_used, size);
    return c.base;
}

bool device::carve_free(uint32_t address, uint32_t* id, uint32_t* size) {
    region& c = carve_;
    if (c.used == 0 || address != c.base) return false;
    *id = c.owner;
    *size = c.used;
    // Must be cleared first, since unregister_heap refuses a carve region that is in use. Heap1
    // grows back only after the slot is gone, so the two never overlap.
    c.used = 0;
    const bool removed = unregister_heap(c.base);
    c.size = 0;
    bool grown = false;
    if (removed) {
        grown = resize_heap(heap1_, heap1_size);
        if (grown) heap1_plan_size_ = heap1_size;
    }
    if (!removed || !grown) return false;
    c.owner = owner_released;
    return true;
}

uint32_t device::imem_malloc(uint32_t size, uint32_t id) {
    region& m = imem_;
    m.max_request = std::max(m.max_request, size);
    // Id 17 also has attribute 512 and gets this far, but only id 16 is served.
    if (id != imem_client || size == 0 || size > imem_size) return 0;
    if (!imem_enabled_) {
        // The host's remote client library always switches the memory on.
        imem_enabled_ = true;
        m.owner = imem_client;
    }
    if (m.used != 0) return 0;
    m.used = size;
    return m.base;
}

bool device::imem_free(uint32_t address, uint32_t* id, uint32_t* size) {
    region& m = imem_;
    if (!imem_enabled_ || address != m.base) return false;
    *id = m.owner;
    *size = m.used;
    imem_enabled_ = false;
    m.owner = imem_no_holder;
    m.used = 0;
    return true;
}

uint32_t device::boot_init() {
    if (!started_) start_up();
    return 1;
}

// Ids out of range or without an attribute, and a carve that cannot be set up, return 0 without a
// failure record. Only a search through the slots that finds nothing is recorded.
uint32_t device::malloc(uint32_t size, uint32_t id) {
    if (!started_) start_up();
    if (id >= client_count) return 0;
    const std::optional<uint32_t> attr = client_attr(id);
    if (!attr) return 0;
    if (*attr == 2 && !carve_prepare()) return 0;
    const uint64_t block_size = framed_block(size);
    // Slots may move behind the one being tried (the graphics heap's growth), so index afresh.
    for (size_t i = 0; i < slots_.size(); ++i) {
        if ((slots_[i].attr & *attr) != *attr) continue;
        const heap_kind kind = slots_[i].kind;
        uint32_t address = 0;
        if (kind == heap_kind::general) {
            if (block_size > UINT32_MAX) continue;
            // Subtracting 24 makes the heap's own rounding land on the framed size: 1024 - 24 =
            // 1000, and 1000 + 27 rounded down to 16 is 1024 again.
            const std::optional<uint32_t> data =
                slots_[i].heap.malloc(static_cast<uint32_t>(block_size) - 24);
            // The heap returns block + 12; adding 20 skips the allocation header and gives block +
            // 32, the distance free subtracts again.
            if (data) address = *data + (frame_offset - header_bytes);
        } else if (kind == heap_kind::graphics) {
            address = graphics_malloc(size, id);
        } else if (kind == heap_kind::carve) {
            address = carve_malloc(size, id);
        } else {
            address = imem_malloc(size, id);
        }
        if (address != 0) {
            add_total(id, size);
            live_[address] = {size, id, kind};
            return address;
        }
    }
    failures_.alloc_fail_count += 1;
    failures_.last_fail_size = size;
    failures_.last_fail_addr = 0;
    failures_.last_fail_id = id;
    return 0;
}

void device::free(uint32_t address) {
    if (!started_) start_up();
    if (address == 0) {
        failures_.null_free_count += 1;
        return;
    }
    const int index = find_containing(address);
    const auto held = live_.find(address);
    if (index >= 0 && slots_[static_cast<size_t>(index)].kind != heap_kind::general) {
        uint32_t id = 0;
        uint32_t size = 0;
        bool taken_back = false;
        switch (slots_[static_cast<size_t>(index)].kind) {
            case heap_kind::graphics: taken_back = graphics_free(address, &id, &size); break;
            case heap_kind::carve: taken_back = carve_free(address, &id, &size); break;
            default: taken_back = imem_free(address, &id, &size); break;
        }
        // A region that refuses changes nothing, not even the failure record.
        if (!taken_back) return;
        if (id < client_count) id_total_[id] -= size;
        if (held != live_.end()) live_.erase(held);
        return;
    }
    // Covers addresses outside every slot as well as those inside a general heap that are not the
    // start of a live buffer. The fields of the last failed allocation, apart from the address,
    // stay as they are.
    if (index < 0 || held == live_.end()) {
        failures_.bad_free_count += 1;
        failures_.last_fail_addr = address;
        return;
    }
    id_total_[held->second.id] -= held->second.size;
    slots_[static_cast<size_t>(index)].heap.free_block_at(address - frame_offset);
    live_.erase(held);
}

// Zero returns before start_up, so such a call leaves an unstarted device unstarted. Offsets carry
// over unchanged: heap1_ + 0x1000 gives 0x00101000. Addresses outside both areas give 0.
uint32_t device::get_phys_addr(uint32_t virt) {
    if (virt == 0) return 0;
    if (!started_) start_up();
    if (virt - heap1_ < heap1_size) return heap1_phys + (virt - heap1_);
    if (virt - heap2_ < heap2_size) return heap2_phys + (virt - heap2_);
    return 0;
}

uint32_t device::get_virt_addr(uint32_t phys) {
    if (phys == 0) return 0;
    if (!started_) start_up();
    if (phys - heap1_phys < heap1_size) return heap1_ + (phys - heap1_phys);
    if (phys - heap2_phys < heap2_size) return heap2_ + (phys - heap2_phys);
    return 0;
}

// --- window --------------------------------------------------------------------------------------

std::string window::check_phys_to_virt(uint32_t p, uint32_t result) {
    if (p - phys >= size) {
        return result == 0xFFFFFFFF ? "" : "an address outside the window was translated";
    }
    if (virt_ == 0) {
        // Works back to the window's start: with p at phys + 0x1234, a result of 0x7A01234 gives
        // 0x7A00000, which is page-aligned and accepted.
        const uint32_t start = result - (p - phys);
        if (result == 0xFFFFFFFF || start == 0 || start % 4096 != 0) {
            return "the first translation into the window gave no page-aligned mapping";
        }
        virt_ = start;
        return "";
    }
    return result == virt_ + (p - phys) ? "" : "the window moved or translates inexactly";
}

std::string window::check_virt_to_phys(uint32_t v, uint32_t result) const {
    // Until check_phys_to_virt has accepted a mapping, virt_ is 0 and every address is expected to
    // give 0xFFFFFFFF.
    const uint32_t expected = virt_ != 0 && v - virt_ < size ? phys + (v - virt_) : 0xFFFFFFFF;
    return result == expected ? "" : "virt_to_phys does not invert the window";
}

}  // namespace orvi_model
