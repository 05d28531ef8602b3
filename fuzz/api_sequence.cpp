/*
 * Turns a string of bytes into a sequence of library calls and checks each outcome against a
 * reference model. run_sequence starts from a power-cycled device and hands the bytes to a run,
 * which draws operations and arguments from them, makes the same call on the library and on the
 * model, and compares the results and the shared state. Live buffers carry a pattern derived from
 * their address, so overwritten contents show as well. The first difference ends the run and is
 * returned with the latest calls. Only the window model is shared between runs in a process.
 */
#include "api_sequence.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <sstream>

#include "address.h"
#include "heap_manager/heap_check.h"
#include "heap_manager/shared_state.h"
#include "platform/host.h"
#include "reference_model.h"
#include "wce_orvi.h"

namespace orvi_fuzz {

namespace {

using orvi_model::heap_kind;

// --- input ---------------------------------------------------------------------------------------

class reader {
public:
    reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    // Past the end of the input it yields zeros, so an operation begun on the last bytes still
    // gets all its arguments; go() tests done() only between operations.
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t u16() { return byte() | uint32_t{byte()} << 8; }
    uint32_t u32() { return u16() | u16() << 16; }
    // One input byte selects the entry, so a table should have at most 256 of them for all to be
    // reachable.
    template <size_t n>
    uint32_t pick(const uint32_t (&table)[n]) {
        return table[byte() % n];
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Sizes around every boundary the library has.
uint32_t draw_size(reader& in) {
    // 0xFBD8 is 0x10000 - 1064, the largest buffer a fresh 64 KB heap can hold by the rule below,
    // and 0xFBD9 is one byte too many. The 0xF7D8 pair lies 1 KB lower.
    static constexpr uint32_t small_heap[] = {0x10000, 0xFFFF, 0xFBD8, 0xFBD9,
                                              0xF7D8,  0xF7D9, 0x8000};
    static constexpr uint32_t carve[] = {0x200000, 0x200001, 0x1FFFFF, 0x100000, 0x300000, 1};
    static constexpr uint32_t imem[] = {0x40000, 0x40001, 0x3FFFF, 0x10000, 1};
    static constexpr uint32_t graphics[] = {0x900000, 0x900001,  0xD00000, 0xD00001,
                                            0x8FFFFF, 0x1800000, 1};
    // Sizes where adding overhead overflows 32 bits: 0xFFFFFBD7 + 1064 is 0xFFFFFFFF, while
    // 0xFFFFFBD8 + 1064 wraps to 0.
    static constexpr uint32_t huge[] = {0xFFFFFBD5, 0xFFFFFBD6, 0xFFFFFBD7, 0xFFFFFBD8, 0xFFFFFBD9,
                                        0xFFFFFBFF, 0xFFFFFC00, 0xFFFFFFFE, 0xFFFFFFFF, 0x80000000};
    // Whole heaps: the largest buffer a fresh heap holds is its size - 1064.
    static constexpr uint32_t heaps[] = {0x800000, 0x7FFBD8, 0x7FFBD9, 0x600000,
                                         0x5FFBD8, 0x5FFBD9, 0x400000, 0x3FFBD8,
                                         0x3FFBD9, 0xAF0000, 0xAEFBD8, 0xAEFBD9};
    switch (in.byte() % 16) {
        case 0: return 0;
        case 1: return 1 + in.byte() % 4;
        case 2: return in.byte();
        // 984 is what the largest buffer of a whole heap leaves when divided by 1024 (0x7FFBD8,
        // for example). This case and the next straddle that step by one byte.
        case 3: return (in.byte() % 16) * 1024 + 984;
        case 4: return (in.byte() % 16) * 1024 + 985;
        // Lands up to 128 bytes either side of a kilobyte boundary. With a first byte of 0 the
        // result can go negative and wrap to a huge request: 0 and 28 give -100, that is
        // 0xFFFFFF9C.
        case 5: return (in.byte() % 64) * 1024 + in.byte() - 128;
        case 6: return in.pick(small_heap);
        case 7: return in.pick(carve);
        case 8: return in.pick(imem);
        case 9: return in.pick(graphics);
        case 10: return in.pick(huge);
        // Moves the entry by -1 KB, 0 or +1 KB: 0x800000 becomes 0x7FFC00, 0x800000 or 0x800400.
        case 11: return in.pick(heaps) + (in.byte() % 3) * 1024 - 1024;
        case 12: return in.u16();
        case 13: return in.u16() << 4;
        case 14: return in.u32();
        default: return (in.byte() + 1u) * 4096 - in.byte() % 64;
    }
}

uint32_t draw_id(reader& in) {
    const uint32_t choice = in.byte() % 29;  // 0 to 27, and the report id
    return choice == 28 ? 99 : choice;
}

// --- buffer contents -----------------------------------------------------------------------------

uint32_t mix(uint32_t x) {
    // Each step can be undone (shifts folded in by xor, multiplications by odd numbers), so
    // different inputs give different outputs. Pattern words therefore differ whenever the values
    // fed in differ.
    x ^= x >> 16;
    x *= 0x7FEB352D;
    x ^= x >> 15;
    x *= 0x846CA68B;
    x ^= x >> 16;
    return x;
}

// Word `offset / 4` of the pattern of the buffer at `address` (1 KB-aligned): two overlapping
// buffers never agree.
uint32_t pattern_word(uint32_t address, uint32_t offset) {
    return mix(address ^ (offset / 4 * 0x9E3779B9u));
}

// Picks one byte of the word as a little-endian host lays it out: offset 6 is bits 16 to 23 of
// word 1. Needed for the last one to three bytes of a buffer.
uint8_t pattern_byte(uint32_t address, uint32_t offset) {
    return static_cast<uint8_t>(pattern_word(address, offset) >> (offset % 4 * 8));
}

bool touchable(heap_kind kind) {
#if defined(ORVI_HOST_INTERNAL_MEMORY_UNMAPPABLE)
    // Here the host cannot map the internal memory, so its buffers are never written or read;
    // their addresses and accounting are still compared.
    return kind != heap_kind::imem;
#else
    (void)kind;
    return true;
#endif
}

// Coverage of these loops would only tell the fuzzer how large buffers are.
#if defined(__clang__)
#define ORVI_FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define ORVI_FUZZ_NO_COVERAGE
#endif

// Writes (or checks) the pattern over [from, from + length), which starts on a word boundary.
// Returns the offset of the first damaged word or byte, or -1.
ORVI_FUZZ_NO_COVERAGE int64_t pattern_span(uint32_t address, uint32_t from, uint32_t length,
                                           bool write) {
    // Whole words first, then the leftover bytes: a length of 10 from 0 covers words at 0 and 4
    // and bytes at 8 and 9. When writing, nothing is compared and the result is -1.
    uint32_t at = from;
    for (; at + 4 <= from + length; at += 4) {
        uint32_t* word = addr_ptr<uint32_t>(address + at);
        if (write)
            *word = pattern_word(address, at);
        else if (*word != pattern_word(address, at))
            return at;
    }
    for (; at < from + length; ++at) {
        uint8_t* byte = addr_ptr(address + at);
        if (write)
            *byte = pattern_byte(address, at);
        else if (*byte != pattern_byte(address, at))
            return at;
    }
    return -1;
}

// The parts of a buffer that carry the pattern: all of a small one; the first and last 4 KB of
// a large one and a word every 256 bytes between, enough to see any overlap of whole kilobytes.
ORVI_FUZZ_NO_COVERAGE int64_t pattern_pass(uint32_t address, uint32_t size, bool write) {
    constexpr uint32_t whole = 0x10000;
    constexpr uint32_t edge = 0x1000;
    if (size <= whole) return pattern_span(address, 0, size, write);
    // Size 0x10001 gives 0xF001, rounded down to 0xF000, so the tail span covers 0x1001 bytes.
    // Rounding down can only lengthen the tail, so the last byte is still included.
    const uint32_t tail = (size - edge) & ~uint32_t{3};  // spans start on word boundaries
    int64_t damaged = pattern_span(address, 0, edge, write);
    // Writing leaves damaged at -1, so a write visits the same places as a check that finds no
    // damage. Both must keep using the same steps, or a check would read words that were never
    // filled.
    for (uint32_t at = edge; damaged < 0 && at + 4 <= tail; at += 256) {
        damaged = pattern_span(address, at, 4, write);
    }
    return damaged >= 0 ? damaged : pattern_span(address, tail, size - tail, write);
}

void fill(uint32_t address, uint32_t size) { pattern_pass(address, size, true); }

// Offset of the first word or byte that lost its pattern, or -1.
int64_t damaged_at(uint32_t address, uint32_t size) { return pattern_pass(address, size, false); }

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// --- one run -------------------------------------------------------------------------------------

orvi_model::window& process_window() {
    static orvi_model::window window;  // the window outlives devices: it is per process
    return window;
}

// One replay of an input against one attached device. The model must see each state-changing call
// the library sees, in the same order, because results, addresses and counters are compared for
// equality.
class run {
public:
    // The model gets the host's real bank addresses, so the addresses it predicts can be compared
    // with the library's directly, without any translation.
    run(const uint8_t* data, size_t size, const options& how)
        : in_(data, size),
          how_(how),
          model_(host::memory_banks[0].system_virt, host::memory_banks[1].system_virt) {}

    // After each step the cheap comparison runs, and the deep one whenever the call count is a
    // multiple of deep_check_every, which must not be 0. The first divergence stops the loop,
    // since later differences would only follow from it.
    outcome go() {
        while (!in_.done() && divergence_.empty()) {
            step();
            if (divergence_.empty()) compare_state();
            if (divergence_.empty() && calls_ % how_.deep_check_every == 0) deep_check();
        }
        // The input is used up at this point, so this last pass verifies all the live buffers
        // instead of a few.
        if (divergence_.empty()) deep_check();
        outcome result;
        result.calls = calls_;
        if (!divergence_.empty()) {
            std::ostringstream text;
            text << "after call " << calls_ << ": " << divergence_ << "\nlast calls:";
            for (const std::string& line : trace_) text << "\n  " << line;
            result.divergence = text.str();
        }
        return result;
    }

private:
    // Has to run before the call it describes: answered() appends the result to the newest trace
    // entry. Only the last 12 calls are kept for the report.
    void note(const std::string& call) {
        ++calls_;
        trace_.push_back(call);
        if (trace_.size() > 12) trace_.pop_front();
    }

    // The library's answer to the call noted last.
    uint32_t answered(uint32_t result) {
        trace_.back() += " = " + hex(result);
        if (how_.trace) std::fprintf(stderr, "orvi_fuzz: %s\n", trace_.back().c_str());
        return result;
    }

    // Keeps the first message. Checks that run on after a mismatch therefore cannot replace the
    // cause with a consequence.
    void diverge(const std::string& what) {
        if (divergence_.empty()) divergence_ = what;
    }

    // Both values must have the same type, hence the uint32_t conversions at the calls. The
    // message shows the low 32 bits in hex.
    template <typename T>
    void expect_equal(const char* what, T actual, T expected) {
        if (actual != expected) {
            diverge(std::string(what) + " is " + hex(static_cast<uint32_t>(actual)) +
                    ", expected " + hex(static_cast<uint32_t>(expected)));
        }
    }

    // Allocations and releases most often; one call in sixteen is a full check.
    void step() {
        const uint32_t op = in_.byte() % 16;
        if (op < 6) return call_malloc();
        if (op < 11) return call_free();
        switch (op) {
            case 11:
                note("orvi_boot_init()");
                return expect_equal("orvi_boot_init()", answered(orvi_boot_init()),
                                    model_.boot_init());
            case 12: {
                const uint32_t v = draw_address();
                note("orvi_get_phys_addr(" + hex(v) + ")");
                return expect_equal("orvi_get_phys_addr", answered(orvi_get_phys_addr(v)),
                                    model_.get_phys_addr(v));
            }
            case 13: {
                const uint32_t p = draw_physical();
                note("orvi_get_virt_addr(" + hex(p) + ")");
                return expect_equal("orvi_get_virt_addr", answered(orvi_get_virt_addr(p)),
                                    model_.get_virt_addr(p));
            }
            case 14: return call_window();
            default: return deep_check();
        }
    }

    void call_malloc() {
        // Size and id are drawn in separate statements so that the input bytes always map to them
        // in the same order, which keeps a saved input replayable.
        const uint32_t size = draw_size(in_);
        const uint32_t id = draw_id(in_);
        note("orvi_malloc(" + hex(size) + ", " + std::to_string(id) + ")");
        const uint32_t got = answered(orvi_malloc(size, id));
        const uint32_t expected = model_.malloc(size, id);
        expect_equal("orvi_malloc", got, expected);
        // A mismatch is already recorded, and an agreed refusal leaves no buffer to inspect.
        // Beyond this point the code relies on the model listing the buffer as live.
        if (got == 0 || got != expected) return;
        if (got % 1024 != 0) return diverge("buffer " + hex(got) + " is not 1 KB-aligned");
        const auto& live = model_.live();
        const auto self = live.find(got);
        // Inside one heap of the model's registry, and clear of every other live buffer.
        bool inside = false;
        for (const orvi_model::slot& s : model_.slots()) {
            // An address below the heap's start wraps to a large number and fails the first test:
            // 1 KB below gives 0xFFFFFC00. The 64-bit sum keeps a huge size from wrapping back
            // into range.
            inside |= got - s.start < s.size && uint64_t{got - s.start} + size <= s.size;
        }
        if (!inside && size != 0) return diverge("buffer " + hex(got) + " leaves its heap");
        // The live buffers are sorted by address and each passed this test when it was added, so
        // checking the two neighbours is enough to rule out any overlap.
        if (self != live.begin()) {
            const auto before = std::prev(self);
            if (uint64_t{before->first} + before->second.size > got) {
                return diverge("buffer " + hex(got) + " overlaps " + hex(before->first));
            }
        }
        const auto after = std::next(self);
        if (after != live.end() && uint64_t{got} + size > after->first) {
            return diverge("buffer " + hex(got) + " overlaps " + hex(after->first));
        }
        // The pattern written here is what call_free and deep_check look for later.
        if (touchable(self->second.kind)) fill(got, size);
    }

    void call_free() {
        const uint32_t address = draw_address();
        note("orvi_free(" + hex(address) + ")");
        const auto held = model_.live().find(address);
        // Contents are checked before the release, while the memory still belongs to the buffer.
        // An address that is not live goes to the library anyway, since bad releases are tested
        // too.
        if (held != model_.live().end() && touchable(held->second.kind)) {
            const int64_t damaged = damaged_at(address, held->second.size);
            if (damaged >= 0) {
                return diverge("buffer " + hex(address) + " lost its contents at +" +
                               hex(static_cast<uint32_t>(damaged)));
            }
        }
        // Must precede the model's free, after which the iterator may no longer be valid. The 64
        // latest releases are kept as material for double frees.
        if (held != model_.live().end()) released_.push_back(address);
        if (released_.size() > 64) released_.pop_front();
        // Gives no result to compare, so its effect shows only in compare_state, through the
        // totals, the failure counters and the heap records. For the same reason the trace line is
        // printed here and not by answered().
        orvi_free(address);
        if (how_.trace) std::fprintf(stderr, "orvi_fuzz: %s\n", trace_.back().c_str());
        model_.free(address);
    }

    void call_window() {
        // The window is 0xD00000 bytes from 0xAC000000: 0xACCFFFFF is its last byte, 0xACD00000
        // the first one past it and 0xABFFFFFF the last one before it.
        static constexpr uint32_t physical[] = {0xAC000000, 0xACCFFFFF, 0xACD00000, 0xABFFFFFF,
                                                0x00100000, 0xAC001000, 0};
        orvi_model::window& window = process_window();
        if (in_.byte() % 2 == 0) {
            const uint32_t p =
                in_.byte() % 2 ? in_.pick(physical) : 0xAC000000 + in_.u32() % 0xD00000;
            note("orvi_phys_to_virt(" + hex(p) + ")");
            // The window model judges the answer instead of predicting it: it returns a
            // description of what is wrong, or an empty string.
            const std::string wrong = window.check_phys_to_virt(p, answered(orvi_phys_to_virt(p)));
            if (!wrong.empty()) diverge(wrong);
        } else {
            const uint32_t base = window.virt();
            // Offset 0xFFFFFFFF wraps to the byte just below the window. The random offset takes
            // its four input bytes even when another entry, or draw_address, supplies the address.
            const uint32_t offsets[] = {0, 1, 0xCFFFFF, 0xD00000, 0xFFFFFFFF, in_.u32() % 0xD00000};
            const uint32_t v = in_.byte() % 4 == 0 ? draw_address() : base + in_.pick(offsets);
            note("orvi_virt_to_phys(" + hex(v) + ")");
            const std::string wrong = window.check_virt_to_phys(v, answered(orvi_virt_to_phys(v)));
            if (!wrong.empty()) diverge(wrong);
        }
        // Neither translation starts the library.
        expect_equal("the started flag", uint32_t{state().initialised}, uint32_t{model_.started()});
    }

    // Live and released buffers, their insides, region bases, and addresses in no heap.
    uint32_t draw_address() {
        const auto& live = model_.live();
        const uint32_t h1 = model_.heap1_base();
        const uint32_t h2 = model_.heap2_base();
        const uint32_t bases[] = {h1,
                                  h1 + 1024,
                                  h1 + 0x600000,
                                  h1 + 0x600400,
                                  h2,
                                  h2 + 1024,
                                  h2 + 0x900000,
                                  h2 + 0x900400,
                                  h2 + 0xD00000,
                                  h2 + 0xD00400,
                                  h2 + 0x17F0000,
                                  h2 + 0x17F0400,
                                  0x80000000,
                                  0x80000400,
                                  h1 + 0x800000,
                                  h2 + 0x1800000,
                                  h2 + 0x17FFC00};
        static constexpr uint32_t foreign[] = {1,          0x1000,     0x00100000, 0x15A00000,
                                               0x20000000, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFC00,
                                               0x80040000, 0x7FFFFC00, 0xAC000000};
        // Added to a buffer's address with wraparound: 0xFFFFFC00 steps back 1 KB and 0xFFFFFFE0
        // steps back 32 bytes, so addresses in front of the buffer are tried as well as ones
        // inside or past it.
        static constexpr uint32_t inside[] = {16, 1024, 1, 4, 0xFFFFFC00, 0xFFFFFFE0, 2048, 0x400};
        // Five of the twelve choices name a live buffer, so that releases often succeed. With no
        // candidate the choice falls through to the switch: 0 then yields the null address, and 1
        // to 5, 9 and 11 end in its default case.
        const uint32_t choice = in_.byte() % 12;
        if ((choice <= 3 || choice == 9) && !live.empty()) {
            auto it = live.begin();
            std::advance(it, in_.byte() % live.size());
            return it->first;
        }
        if ((choice == 4 || choice == 11) && !released_.empty()) {
            const uint32_t stale = released_[in_.byte() % released_.size()];
            return choice == 4 ? stale : stale + in_.pick(inside);
        }
        if (choice == 5 && !live.empty()) {
            auto it = live.begin();
            std::advance(it, in_.byte() % live.size());
            return it->first + in_.pick(inside);
        }
        switch (choice) {
            case 0: return 0;
            case 6: return bases[in_.byte() % (sizeof bases / sizeof bases[0])];
            case 7: return in_.pick(foreign);
            case 8: return in_.u32();
            // A 1 KB-aligned offset below 24 MB from either heap base. Such an address looks like
            // a buffer's, but usually nothing was handed out there.
            default: return (in_.byte() % 2 ? h1 : h2) + (in_.u16() << 10) % 0x1800000;
        }
    }

    uint32_t draw_physical() {
        static constexpr uint32_t edges[] = {0,          0x00100000, 0x008FFFFF, 0x00900000,
                                             0x000FFFFF, 0x15A00000, 0x171FFFFF, 0x17200000,
                                             0x159FFFFF, 0x80000000, 0xAC000000, 0xFFFFFFFF};
        switch (in_.byte() % 4) {
            // The two ranges run 1 MB past the ends listed in the edges (0x00900000 and
            // 0x17200000), so random draws also produce addresses just outside the banks.
            case 0: return 0x00100000 + (in_.u32() % 0x900000);
            case 1: return 0x15A00000 + (in_.u32() % 0x1900000);
            case 2: return in_.u32();
            default: return in_.pick(edges);
        }
    }

    // Everything the shared state block shows that is cheap to read, after every call.
    void compare_state() {
        const shared_state& s = state();
        expect_equal("the started flag", uint32_t{s.initialised}, uint32_t{model_.started()});
        // Before the library has started, only the flag itself is compared.
        if (!model_.started()) return;
        const orvi_model::failures& f = model_.failure_record();
        expect_equal("alloc_fail_count", s.failures.alloc_fail_count, f.alloc_fail_count);
        expect_equal("bad_free_count", s.failures.bad_free_count, f.bad_free_count);
        expect_equal("null_free_count", s.failures.null_free_count, f.null_free_count);
        expect_equal("last_fail_size", s.failures.last_fail_size, f.last_fail_size);
        expect_equal("last_fail_addr", s.failures.last_fail_addr, f.last_fail_addr);
        expect_equal("last_fail_id", s.failures.last_fail_id, f.last_fail_id);
        // The loop ends at the first difference, which saves building names for the remaining ids.
        for (uint32_t id = 0; id < client_ids && divergence_.empty(); ++id) {
            expect_equal(("id_total[" + std::to_string(id) + "]").c_str(), s.id_total[id],
                         model_.id_total(id));
            expect_equal(("id_max[" + std::to_string(id) + "]").c_str(), s.id_max[id],
                         model_.id_max(id));
        }
        compare_registry(s);
        compare_region("graphics heap", s.plan[plan_graphics], model_.graphics());
        compare_region("carve-out region", s.plan[plan_carve], model_.carve());
        compare_region("internal memory", s.plan[plan_imem], model_.imem());
        expect_equal("imem_enabled", s.imem.imem_enabled, uint32_t{model_.imem_enabled()});
        expect_equal("size of HEAP1's general heap record", s.plan[plan_heap1].size,
                     model_.heap1_plan_size());
        expect_equal("size of the 4 MB heap record", s.plan[plan_4mb].size,
                     model_.heap_4mb_plan_size());
    }

    void compare_region(const char* name, const region_rec& actual,
                        const orvi_model::region& expected) {
        const std::string prefix = std::string(name) + " ";
        expect_equal((prefix + "base").c_str(), actual.base, expected.base);
        expect_equal((prefix + "size").c_str(), actual.size, expected.size);
        expect_equal((prefix + "used_bytes").c_str(), actual.used_bytes, expected.used);
        expect_equal((prefix + "max_used").c_str(), actual.max_used, expected.max_used);
        expect_equal((prefix + "max_request").c_str(), actual.max_request, expected.max_request);
        expect_equal((prefix + "owner_id").c_str(), actual.owner_id, expected.owner);
    }

    void compare_registry(const shared_state& s) {
        const auto& slots = model_.slots();
        // Slots are compared by index, so the library must place each heap in the same slot as the
        // model, not merely hold the same set of heaps.
        for (uint32_t index = 0; index < heap_slots && divergence_.empty(); ++index) {
            const heap_entry& actual = s.registry[index];
            const std::string name = "slot " + std::to_string(index) + " ";
            // Past the model's last slot a size of 0 marks the entry free; its other fields may
            // hold anything.
            if (index >= slots.size()) {
                expect_equal((name + "size (a free slot)").c_str(), actual.size, 0u);
                continue;
            }
            const orvi_model::slot& expected = slots[index];
            expect_equal((name + "attr").c_str(), actual.attr, expected.attr);
            expect_equal((name + "start").c_str(), actual.start, expected.start);
            expect_equal((name + "size").c_str(), actual.size, expected.size);
            expect_equal((name + "end").c_str(), actual.end, expected.start + expected.size);
            // Indexed by the numeric value of heap_kind, so the order here has to follow that
            // enumeration.
            static constexpr uint32_t sets[] = {heap_func_none, heap_func_graphics, heap_func_carve,
                                                heap_func_imem};
            expect_equal((name + "operation set").c_str(), actual.func,
                         sets[static_cast<int>(expected.kind)]);
            const mem_heap& heap = actual.heap;
            // Exclusive heaps have no block list. A total of 0 is all that is required of their
            // block heap record, and the remaining fields are not compared.
            if (expected.kind != heap_kind::general) {
                expect_equal((name + "total_bytes (exclusive heap)").c_str(), heap.total_bytes, 0u);
                continue;
            }
            const orvi_model::block_heap& model_heap = expected.heap;
            expect_equal((name + "start_block").c_str(), heap.start_block, model_heap.start);
            expect_equal((name + "total_bytes").c_str(), heap.total_bytes, model_heap.total);
            expect_equal((name + "block_count").c_str(), heap.block_count,
                         static_cast<uint32_t>(model_heap.blocks.size()));
            expect_equal((name + "rover").c_str(), heap.rover, model_heap.rover_address());
            expect_equal((name + "used_bytes").c_str(), heap.used_bytes, model_heap.used);
            expect_equal((name + "max_used").c_str(), heap.max_used, model_heap.max_used);
            expect_equal((name + "max_request").c_str(), heap.max_request, model_heap.max_request);
        }
    }

    // Every block of every general heap, the library's heap checker, and every live buffer.
    void deep_check() {
        // Walks the model's blocks and reads the library's header at each matching address, so a
        // block that was split or merged differently shows up as a wrong size or flag.
        if (!model_.started()) return;
        const auto& slots = model_.slots();
        for (size_t index = 0; index < slots.size() && divergence_.empty(); ++index) {
            if (slots[index].kind != heap_kind::general) continue;
            const orvi_model::block_heap& heap = slots[index].heap;
            for (size_t i = 0; i < heap.blocks.size() && divergence_.empty(); ++i) {
                const orvi_model::block& b = heap.blocks[i];
                const block_header* actual = block_at(heap.start + b.offset);
                const std::string name = "slot " + std::to_string(index) + " block at " +
                                         hex(heap.start + b.offset) + " ";
                expect_equal((name + "size").c_str(), actual->size, b.size);
                // Flags are reduced to zero or nonzero before comparing, so any nonzero value
                // counts as set.
                expect_equal((name + "free flag").c_str(), uint32_t{actual->free_flag != 0},
                             uint32_t{b.free});
                expect_equal((name + "last flag").c_str(), uint32_t{actual->last_flag != 0},
                             uint32_t{i + 1 == heap.blocks.size()});
                if (!b.free) {
                    // A used block is its 12-byte header, the request and the padding: a 1024-byte
                    // block holding 984 bytes must record a pad of 28. Free blocks are not held to
                    // this.
                    expect_equal((name + "pad").c_str(), uint32_t{actual->pad},
                                 b.size - 12 - b.request);
                }
            }
        }
        if (!divergence_.empty()) return;
        const heap_check_result checked = heap_check_device();
        if (!checked.sound) return diverge(std::string("heap check: ") + checked.message);
        // Every buffer is checked when it is released and at the end; between, a few in turn.
        const auto& live = model_.live();
        // Once the input is used up all live buffers are verified; until then four per check,
        // which bounds the cost when many are live. With fewer than four, some are simply verified
        // again.
        const bool all = in_.done();
        // The buffer remembered last time may have been released since; lower_bound then resumes
        // at the next higher address.
        auto it = live.lower_bound(next_verified_);
        for (size_t checked_buffers = 0;
             !live.empty() && (all ? checked_buffers < live.size() : checked_buffers < 4);
             ++checked_buffers) {
            if (it == live.end()) it = live.begin();
            const auto& [address, held] = *it;
            if (touchable(held.kind)) {
                const int64_t damaged = damaged_at(address, held.size);
                if (damaged >= 0) {
                    return diverge("buffer " + hex(address) + " lost its contents at +" +
                                   hex(static_cast<uint32_t>(damaged)));
                }
            }
            ++it;
            // After the highest buffer the mark returns to 0, so the next check starts again from
            // the lowest address.
            next_verified_ = it == live.end() ? 0 : it->first;
        }
    }

    reader in_;
    options how_;
    orvi_model::device model_;
    // Addresses released earlier, oldest first. One of them may have been handed out again since,
    // so drawing it can also hit a live buffer.
    std::deque<uint32_t> released_;
    std::deque<std::string> trace_;
    std::string divergence_;
    // Counts noted library calls only; a deep check chosen as an operation does not add to it.
    uint64_t calls_ = 0;
    uint32_t next_verified_ = 0;  // where the deep checks go on verifying live buffers
};

}  // namespace

// The first two settings replace whatever the user had, while ORVI_LIBPATH is only filled in when
// unset. The reload comes last so that the host picks up the changed values.
void prepare_process() {
    setenv("ORVI_DEBUG", "off", 1);
    setenv("ORVI_ERRDEV", "/dev/null", 1);
#ifdef ORVI_FUZZ_REMOTE_DIR
    if (std::getenv("ORVI_LIBPATH") == nullptr) setenv("ORVI_LIBPATH", ORVI_FUZZ_REMOTE_DIR, 1);
#endif
    host::reload_environment();
}

outcome run_sequence(const uint8_t* data, size_t size, const std::string& device_name,
                     const options& how) {
    // Clears whatever an earlier run left under this name, because the model starts out blank.
    // Runs going on at the same time therefore need different device names.
    host::power_cycle(device_name);
    if (!host::attach(device_name)) {
        outcome failed;
        // A failed attach is reported as a divergence, so a caller that checks only that field
        // does not take it for a clean run.
        failed.divergence = "cannot attach to device " + device_name;
        return failed;
    }
    outcome result = run(data, size, how).go();
    host::power_cycle(device_name);
    return result;
}

// The state advances once per 8 bytes, and equal starting states give equal inputs. A length of 10
// takes two steps and drops six bytes of the second, so two calls for 10 bytes do not equal one
// call for 20.
std::vector<uint8_t> input_generator::next(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i += 8) {
        state_ += 0x9E3779B97F4A7C15ull;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (size_t k = 0; k < 8 && i + k < length; ++k)
            bytes[i + k] = static_cast<uint8_t>(z >> (8 * k));
    }
    return bytes;
}

}  // namespace orvi_fuzz
