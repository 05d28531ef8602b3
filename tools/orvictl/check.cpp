// check: the heap checker over every registry slot and the whole device, then the records that
// the checker leaves alone: the slot order, the memory plan against the registry, the exclusive
// regions' records against their slots, and the region table.
#include <cstdio>

#include "boundary/startup.h"
#include "commands.h"
#include "reading.h"
#include "heap_manager/heap_check.h"
#include "regions/exclusive_regions.h"
#include "text.h"

namespace orvictl {

namespace {

// Collects what the record checks below find, each text prefixed with its group, in the order
// found. The checks only append and return nothing, so one pass can report several violations
// instead of stopping at the first.
class findings {
public:
    void add(const char* group, const std::string& text) {
        list_.push_back(std::string(group) + ": " + text);
    }
    // Moves the list out, so this is the last call on a collector, after all checks have run.
    std::vector<std::string> take() { return std::move(list_); }

private:
    std::vector<std::string> list_;
};

// The slot holding the plan record `plan`'s heap, or -1.
int32_t slot_of_plan(const shared_state& s, uint32_t plan) {
    // `plan` indexes the plan directly and must be a valid record number. Only the record's base
    // is used here, not its size, so a heap is found even when its record has size 0.
    const region_rec& r = s.plan[plan];
    for (uint32_t index = 0; index < heap_slots; ++index) {
        const heap_entry& e = s.registry[index];
        // Size 0 marks an empty slot. It is skipped before its kind or start is looked at, so
        // leftover values in it cannot match.
        if (e.size == 0) continue;
        const heap_kind kind = kind_of(e);
        // Graphics, carve-out and internal memory are matched by kind alone, so a slot with a
        // wrong start is still found and check_plan can print the difference. The general heaps
        // share one kind and are told apart by their start. One with a wrong start therefore gives
        // -1. The first match wins.
        const bool match = plan == plan_graphics ? kind == heap_kind::graphics
                           : plan == plan_carve  ? kind == heap_kind::carve_out
                           : plan == plan_imem   ? kind == heap_kind::internal_memory
                                                 : kind == heap_kind::general && e.start == r.base;
        if (match) return static_cast<int32_t>(index);
    }
    return -1;
}

void check_region_table(const shared_state& s, findings& out) {
    // The sizes and physical addresses are fixed, while the virtual bases come from the device's
    // own state, so the table is compared with the bases this device really uses.
    const region_table_entry expected[2] = {{heap1_length, heap1_phys, s.heap1_base},
                                            {heap2_length, heap2_phys, s.heap2_base}};
    for (uint32_t index = 0; index < region_table_entries; ++index) {
        const region_table_entry& e = s.region_table[index];
        // Entries from index 2 on must equal a value-initialised entry, so anything left behind
        // the two heaps is reported.
        const region_table_entry want = index < 2 ? expected[index] : region_table_entry{};
        if (e.size != want.size || e.phys != want.phys || e.virt != want.virt) {
            out.add("region table", strf("entry %u is {size 0x%x, phys 0x%x, virt 0x%x}, expected "
                                         "{0x%x, 0x%x, 0x%x}",
                                         index, e.size, e.phys, e.virt, want.size, want.phys, want.virt));
        }
    }
}

// Compares each record with the layout computed from the heap bases and sizes, then with the
// registry slot that holds it, and last checks the rules that tie two records together.
void check_plan(const shared_state& s, findings& out) {
    struct planned {
        uint32_t index;
        uint32_t base;
        uint32_t size_a;  // the sizes the record may have
        uint32_t size_b;
        uint32_t attr;
    };
    // The carve-out region is the last carve_size bytes of HEAP1, so its base is also where the
    // shortened general heap ends. Where a heap can change size, the two size columns hold both
    // states: the 4 MB heap is either whole or 0, and HEAP1's heap is whole or shorter by
    // carve_size.
    const planned plan[] = {
        {plan_carve, s.heap1_base + s.heap1_size - carve_size, 0, carve_size, 2},
        {plan_heap1, s.heap1_base, s.heap1_size, s.heap1_size - carve_size, 1},
        {plan_graphics, s.heap2_base, graphics_base_size, graphics_max_size, 64},
        {plan_4mb, s.heap2_base + graphics_base_size, heap_4mb_size, 0, 16},
        {plan_big, s.heap2_base + big_heap_offset, s.heap2_size - big_heap_offset - small_heap_size,
         s.heap2_size - big_heap_offset - small_heap_size, 16},
        {plan_small, s.heap2_base + s.heap2_size - small_heap_size, small_heap_size, small_heap_size, 32},
        {plan_imem, imem_base, imem_size, imem_size, 512},
    };
    for (const planned& p : plan) {
        const region_rec& r = s.plan[p.index];
        // Either size passes here regardless of the other records. Whether the sizes fit together,
        // such as a grown graphics heap beside a 4 MB heap that is still whole, is tested after
        // the loop.
        if (r.base != p.base || (r.size != p.size_a && r.size != p.size_b) || r.attr != p.attr) {
            // The inner strf result is a temporary that lives until the whole call ends, so its
            // c_str() stays valid while the outer text is formatted.
            out.add("memory plan",
                    strf("the %s record is {base 0x%x, size 0x%x, attr 0x%x}, expected base 0x%x, "
                         "size 0x%x%s, attr 0x%x",
                         plan_name(p.index), r.base, r.size, r.attr, p.base, p.size_a,
                         p.size_a != p.size_b ? strf(" or 0x%x", p.size_b).c_str() : "", p.attr));
        }
        // Each record with a size is a registered heap of that size and attribute, and a
        // record of size 0 (carve-out, 4 MB heap) is none.
        const int32_t slot = slot_of_plan(s, p.index);
        if (r.size == 0) {
            // slot_of_plan ignores the record's size, which is why it can still find a heap that
            // should be gone.
            if (slot >= 0) {
                out.add("memory plan", strf("the %s record has size 0, yet slot %d holds it",
                                            plan_name(p.index), slot));
            }
            continue;
        }
        // This must come before the registry is indexed, since slot is -1 here.
        if (slot < 0) {
            out.add("memory plan", strf("the %s record has size 0x%x, but no registry slot holds it",
                                        plan_name(p.index), r.size));
            continue;
        }
        const heap_entry& e = s.registry[slot];
        if (e.start != r.base || e.size != r.size || e.attr != r.attr) {
            out.add("memory plan", strf("slot %d (%s) spans 0x%x + 0x%x with attr 0x%x, its record says "
                                        "0x%x + 0x%x with attr 0x%x",
                                        slot, plan_name(p.index), e.start, e.size, e.attr, r.base,
                                        r.size, r.attr));
        }
    }
    // The graphics heap and the 4 MB heap share one stretch of HEAP2: what one gains the other
    // gives up. Base size plus a whole 4 MB heap is right, and so is full size plus 0. Base size
    // plus 0 passes the loop above but fails this sum.
    const region_rec& g = s.plan[plan_graphics];
    const region_rec& four = s.plan[plan_4mb];
    if (g.size + four.size != graphics_max_size) {
        out.add("memory plan", strf("graphics heap 0x%x + 4 MB heap 0x%x do not add up to 0x%x",
                                    g.size, four.size, graphics_max_size));
    }
    const region_rec& carve = s.plan[plan_carve];
    const int32_t heap1_slot = slot_of_plan(s, plan_heap1);
    // While the carve-out exists, HEAP1's general heap must be the shortened one and its end must
    // meet the carve-out's base, leaving neither gap nor overlap. A missing HEAP1 heap is left to
    // check_slot_order, which reports slot -1.
    if (carve.size != 0 && heap1_slot >= 0) {
        const heap_entry& e = s.registry[heap1_slot];
        if (s.plan[plan_heap1].size != s.heap1_size - carve_size || e.end != carve.base) {
            out.add("memory plan", strf("the carve-out region is carved out, but HEAP1's general heap "
                                        "ends at 0x%x (record size 0x%x), not at its base 0x%x",
                                        e.end, s.plan[plan_heap1].size, carve.base));
        }
    }
}

// Works from the registry back to the plan, the opposite direction to check_plan, so it finds
// heaps that no record accounts for.
void check_slot_order(const shared_state& s, findings& out) {
    for (uint32_t index = 0; index < heap_slots; ++index) {
        const heap_entry& e = s.registry[index];
        if (e.size == 0) continue;
        bool planned = false;
        for (uint32_t plan = 0; plan < plan_records; ++plan) {
            // slot_of_plan returns only the first match, so a duplicate is caught too: with
            // graphics heaps in slots 1 and 5 it answers 1, and slot 5 is reported as no heap of
            // the plan.
            if (slot_of_plan(s, plan) == static_cast<int32_t>(index)) planned = true;
        }
        if (!planned) {
            out.add("slot order", strf("slot %u (0x%x + 0x%x, attr 0x%x) is no heap of the memory plan",
                                       index, e.start, e.size, e.attr));
        }
    }
    // Only heaps behind them are ever removed, so HEAP1's general heap and the graphics heap keep
    // slots 0 and 1, and the small, big and 4 MB heaps keep their order.
    const int32_t heap1 = slot_of_plan(s, plan_heap1);
    const int32_t graphics = slot_of_plan(s, plan_graphics);
    // A missing heap gives -1 and is reported by these two tests as well.
    if (heap1 != 0) out.add("slot order", strf("HEAP1's general heap is in slot %d, not slot 0", heap1));
    if (graphics != 1) out.add("slot order", strf("the graphics heap is in slot %d, not slot 1", graphics));
    const int32_t small = slot_of_plan(s, plan_small);
    const int32_t big = slot_of_plan(s, plan_big);
    const int32_t four = slot_of_plan(s, plan_4mb);
    // Order is compared only when both heaps are present. Without the guards, a big heap in slot 3
    // and an absent 4 MB heap would compare 3 > -1 and be reported, although that absence is
    // allowed.
    if (small >= 0 && big >= 0 && small > big) {
        out.add("slot order", strf("the small heap (slot %d) comes after the big heap (slot %d)", small, big));
    }
    if (big >= 0 && four >= 0 && big > four) {
        out.add("slot order", strf("the big heap (slot %d) comes after the 4 MB heap (slot %d): attribute "
                                   "16 would try the 4 MB heap first",
                                   big, four));
    }
}

void check_regions(const shared_state& s, findings& out) {
    const region_rec& g = s.plan[plan_graphics];
    // A full-size graphics heap is accepted only while it lends more than the base size could
    // hold. Lending exactly graphics_base_size bytes already counts as a violation.
    if (g.size == graphics_max_size && g.used_bytes <= graphics_base_size) {
        out.add("exclusive regions", strf("the graphics heap is grown to 13 MB while it lends 0x%x bytes",
                                          g.used_bytes));
    }
    const region_rec& c = s.plan[plan_carve];
    if (c.size == 0 && c.used_bytes != 0) {
        out.add("exclusive regions", strf("the carve-out region lends 0x%x bytes while not carved out",
                                          c.used_bytes));
    }
    const region_rec& m = s.plan[plan_imem];
    const uint32_t power = s.imem.imem_enabled;
    // imem_switching_off is taken as the highest valid state. The two tests below both exclude
    // larger values, so a bad switch word gives one finding and not several.
    if (power > imem_switching_off) {
        out.add("exclusive regions", strf("the internal memory's switch word is %u", power));
    }
    if (power == imem_on && m.owner_id != imem_client_id) {
        out.add("exclusive regions", strf("the internal memory is on, but its holder is %u, not %u",
                                          m.owner_id, imem_client_id));
    }
    // A switch in progress (or left by a client that died in it) lends nothing either.
    if (power != imem_on && power <= imem_switching_off &&
        (m.owner_id != imem_no_holder || m.used_bytes != 0)) {
        out.add("exclusive regions", strf("the internal memory is %s, but records holder %u and 0x%x "
                                          "bytes lent",
                                          power == imem_off ? "off" : "switching", m.owner_id,
                                          m.used_bytes));
    }
}

std::string slot_label(const shared_state& s, uint32_t slot) {
    return strf("slot %u  %s", slot, heap_name(s, s.registry[slot]).c_str());
}

}  // namespace

// The heap checker takes no state argument and looks at the attached device, while labels and
// record checks use `s`. The caller must therefore pass a copy of that same device and keep it
// from changing in between, as run_check does with its lock. `report` may be null.
std::vector<std::string> check_device(const shared_state& s, std::vector<std::string>* report) {
    std::vector<std::string> violations;
    // Every result becomes a report line when a report is wanted, but only unsound ones enter the
    // returned list. The label is padded in the report and left plain in the violation.
    auto note = [&](const std::string& label, bool sound, const std::string& text) {
        if (report != nullptr) {
            report->push_back(strf("  %-28s  %s%s", label.c_str(), sound ? "" : "VIOLATION: ", text.c_str()));
        }
        if (!sound) violations.push_back(label + ": " + text);
    };

    bool slots_sound = true;
    for (uint32_t slot = 0; slot < heap_slots; ++slot) {
        const heap_check_result result = heap_check_slot(slot);
        slots_sound = slots_sound && result.sound;
        // The label names the slot already; a sound summary need not say it again.
        std::string text = result.message;
        const std::string prefix = strf("slot %u ", slot);
        // rfind from position 0 can match only at the very start, so it serves as a starts-with
        // test. An unsound message keeps its full text.
        if (result.sound && text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
        note(slot_label(s, slot), result.sound, text);
    }
    // The device check stops at the first unsound slot, already reported above; it adds the slot
    // run, overlaps and the client totals against the live buffers.
    const heap_check_result device = heap_check_device();
    // If slot 2 is unsound, an unsound device result is dropped here, so the same fault is not
    // counted twice.
    if (device.sound || slots_sound) note("registry and totals", device.sound, device.message);

    // Before start-up there is no plan to compare with, so only the slot and device results are
    // returned. The line is spaced by hand to match the columns of note.
    if (s.initialised == 0) {
        if (report != nullptr) report->push_back("  records                       not checked: the library is not started");
        return violations;
    }
    findings found;
    check_slot_order(s, found);
    check_plan(s, found);
    check_regions(s, found);
    check_region_table(s, found);
    std::vector<std::string> records = found.take();
    if (records.empty()) {
        note("records", true, "sound: slot order, memory plan, exclusive regions, region table");
    }
    // The text already carries its group, so a violation reads, for example, "records: slot order:
    // the graphics heap is in slot 3, not slot 1".
    for (const std::string& text : records) note("records", false, text);
    return violations;
}

int run_check(const global_options& options) {
    const device_reader reader(options);
    std::vector<std::string> report;
    std::vector<std::string> violations;
    device_copy copy;
    // One lock over the copy and the library's checker, so that the slots and the records are
    // seen at one moment; the checker's own locking nests inside it.
    reader.copy(copy, copy_depth::state, true, [&] { violations = check_device(*copy.state, &report); });
    // Printing starts only after the copy has returned, so no output is written while the lock is
    // held.
    std::printf("Device %s: check\n", reader.device().c_str());
    for (const std::string& line : report) std::printf("%s\n", line.c_str());
    if (violations.empty()) {
        std::printf("sound\n");
        return exit_ok;
    }
    std::printf("%zu violation%s\n", violations.size(), violations.size() == 1 ? "" : "s");
    return exit_refused;
}

}  // namespace orvictl
