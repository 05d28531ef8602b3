// trace --out FILE: the record of decisions as a trace-event JSON document, which Perfetto's UI
// and speedscope open as it is. The device is a process of its own (numbered apart from every
// client process of the record): a counter track per heap (bytes in use; for a general heap also
// its largest free run) and per client (bytes held), and one thread per exclusive region whose
// loans are spans. Refusals, bad releases, recoveries and repairs are instant events on the
// process and thread that decided them. Every event has a category (`cat`).
//
// Times are the events' stamps, spread within each tick of the system clock (see trace_times).
// Heaps are named by the registry as it was at each event (see slot_names). Bytes in use and
// bytes held come from the events themselves. A general heap's largest free run is worked out
// backwards from its block chain as it stands now, undoing the record's allocations and releases
// one by one; a heap reshaped within the record's span is drawn with its present extent.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <optional>

#include "commands.h"
#include "reading.h"
#include "device.h"
#include "heap_manager/heap_frame.h"
#include "record.h"
#include "regions/exclusive_regions.h"
#include "text.h"

namespace orvictl {

namespace {

using json = nlohmann::ordered_json;

constexpr uint32_t loan_tid_base = 100;  // threads of the exclusive regions' loans: 100, 101, ...

json counter(const std::string& category, const std::string& name, uint32_t pid, uint64_t ts, uint64_t value) {
    return {{"name", name}, {"cat", category}, {"ph", "C"}, {"ts", ts}, {"pid", pid}, {"tid", 0},
            {"args", {{"bytes", value}}}};
}

json metadata(const char* what, uint32_t pid, uint32_t tid, const std::string& name) {
    return {{"name", what}, {"cat", "__metadata"}, {"ph", "M"}, {"ts", 0}, {"pid", pid}, {"tid", tid},
            {"args", {{"name", name}}}};
}

// What a registry slot held when an event was decided.
struct slot_identity {
    heap_kind kind = heap_kind::free_slot;
    std::string name = "(free)";
    uint32_t size = 0;  // bytes the heap spans: the full scale of its rows in the timeline
};

bool lends(heap_kind kind) {
    return kind == heap_kind::graphics || kind == heap_kind::carve_out || kind == heap_kind::internal_memory;
}

heap_kind plan_kind(uint32_t plan) {
    return plan == plan_graphics ? heap_kind::graphics
           : plan == plan_carve  ? heap_kind::carve_out
           : plan == plan_imem   ? heap_kind::internal_memory
                                 : heap_kind::general;
}

// The heap that a registration of `start` with `attr` made, by the memory plan it matches.
slot_identity registered(const shared_state& s, uint32_t start, uint32_t size, uint32_t attr) {
    for (uint32_t plan = 0; plan < plan_records; ++plan) {
        if (s.plan[plan].base == start && (s.plan[plan].attr & 0xFFFF) == attr) {
            return {plan_kind(plan), plan_name(plan), size};
        }
    }
    return {heap_kind::unknown, strf("heap at 0x%08x", start), size};
}

// The heap that lent or took back `address`, by the memory plan: an exclusive region lends its
// base; a general heap's buffers lie inside it.
std::optional<slot_identity> lender_of(const shared_state& s, uint32_t address) {
    for (uint32_t plan = 0; plan < plan_records; ++plan) {
        const region_rec& r = s.plan[plan];
        const bool exclusive = lends(plan_kind(plan));
        // A carve-out given back keeps its base in the plan, and its size is that of every carve-out.
        const uint32_t size = plan == plan_carve ? carve_size : r.size;
        if (exclusive ? address == r.base : address - r.base < r.size) {
            return slot_identity{plan_kind(plan), plan_name(plan), size};
        }
    }
    return std::nullopt;
}

bool moves_bytes(const decision_event& e) {
    const decision_class klass = decision_texts[e.kind < decision_kinds ? e.kind : 0].klass;
    return klass == class_allocation || klass == class_release;
}

// The name of each event's slot as the registry was at the event. A slot registered within the
// record is named by its registration from there on, also after its heap was removed again (a
// carve-out given back keeps its name and its loans); a slot that the record never sees
// registered is named by the registry as it is now, or, when it is free now, by the memory plan
// record that lent the event's buffer.
std::vector<slot_identity> slot_names(const shared_state& s, const std::vector<decision_event>& events) {
    std::set<uint32_t> registered_in_record;
    for (const decision_event& e : events) {
        if (e.kind == decision_heap_init && e.fields.result == 0) registered_in_record.insert(e.fields.slot);
    }
    std::vector<slot_identity> at_slot(heap_slots);
    for (uint32_t slot = 0; slot < heap_slots; ++slot) {
        if (registered_in_record.count(slot) != 0) continue;
        at_slot[slot] = {kind_of(s.registry[slot]), heap_name(s, s.registry[slot]), s.registry[slot].size};
    }
    std::vector<slot_identity> names(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        const decision_fields& f = events[i].fields;
        if (f.slot >= heap_slots) continue;
        slot_identity& slot = at_slot[f.slot];
        if (events[i].kind == decision_heap_init && f.result == 0) slot = registered(s, f.address, f.size, f.extra[0]);
        if ((slot.kind == heap_kind::free_slot || slot.kind == heap_kind::unknown) && moves_bytes(events[i])) {
            if (const auto lender = lender_of(s, f.address)) slot = *lender;
        }
        names[i] = slot;
    }
    return names;
}

// The library stamps events with the system's tick, a few milliseconds apart. So that a viewer
// keeps them apart and in their order, the events of one tick are spread evenly over it: the
// tick is the smallest step seen between two stamps, at most the coarsest tick of any host's
// clock, so that the events before an idle gap stay in their own tick. A stamp that goes back
// (the time of day can be set back) starts a new tick after the one before it: the record's
// order is the order of the decisions. Times from the first event, in µs, never decreasing.
constexpr uint64_t coarsest_tick_us = 16000;

std::vector<uint64_t> trace_times(const std::vector<decision_event>& events) {
    uint64_t tick = coarsest_tick_us;
    for (size_t i = 1; i < events.size(); ++i) {
        const uint64_t now = events[i].microseconds, before = events[i - 1].microseconds;
        if (now > before) tick = std::min(tick, now - before);
    }
    std::vector<uint64_t> times(events.size());
    uint64_t position = 0;
    for (size_t first = 0; first < events.size();) {
        size_t end = first;
        while (end < events.size() && events[end].microseconds == events[first].microseconds) ++end;
        if (first != 0) {
            const uint64_t now = events[first].microseconds, before = events[first - 1].microseconds;
            position += now > before ? now - before : tick;
        }
        for (size_t i = first; i < end; ++i) times[i] = position + (i - first) * tick / (end - first);
        first = end;
    }
    return times;
}

// The device's process number in the trace: the smallest that no client process of the record
// has (some readers of trace-event files drop the events of process 0).
uint32_t device_process(const std::vector<decision_event>& events) {
    std::set<uint32_t> clients;
    for (const decision_event& e : events) clients.insert(e.process);
    uint32_t pid = 1;
    while (clients.count(pid) != 0) ++pid;
    return pid;
}

// The blocks in use of a general heap, by their start, for the walk backwards.
struct heap_blocks {
    uint32_t start = 0;
    // One past the heap's last byte, in the same address space as the keys of `used`.
    uint32_t end = 0;
    std::map<uint32_t, uint32_t> used;  // block start -> block size

    // Measures the gaps between the blocks in use, which the map yields in address order, and then
    // the gap up to the heap's end. With a heap of 0 to 100 and blocks of 20 at 10 and of 10 at
    // 50, the gaps are 10, 20 and 40, so the result is 40. An empty map gives the whole heap.
    uint32_t largest_free_run() const {
        uint32_t largest = 0;
        uint32_t from = start;
        for (const auto& [block, size] : used) {
            if (block > from && block - from > largest) largest = block - from;
            // `from` moves forward only, so a block lying inside one already passed does not open
            // a false gap.
            if (block + size > from) from = block + size;
        }
        if (end > from && end - from > largest) largest = end - from;
        return largest;
    }
};

}  // namespace

json trace_json(const std::string& device, const shared_state& s, const std::vector<chain_view>& chains) {
    const record_read read = read_record(s.decisions, 0);
    const std::vector<decision_event>& events = read.events;
    const uint64_t origin = events.empty() ? 0 : events.front().microseconds;
    const std::vector<uint64_t> times = trace_times(events);
    const std::vector<slot_identity> names = slot_names(s, events);
    const auto index = [&](const decision_event& e) { return static_cast<size_t>(&e - events.data()); };
    const auto ts = [&](const decision_event& e) { return times[index(e)]; };
    const auto label = [&](const decision_event& e) {
        return strf("slot %u %s", e.fields.slot, names[index(e)].name.c_str());
    };
    const auto current_label = [&](uint32_t slot) {
        return strf("slot %u %s", slot, heap_name(s, s.registry[slot]).c_str());
    };
    const uint64_t last_ts = events.empty() ? 0 : ts(events.back());
    const uint32_t device_pid = device_process(events);
    json scales = json::object();  // "slot N NAME" -> the heap's size
    for (uint32_t slot = 0; slot < heap_slots; ++slot) {
        if (s.registry[slot].size != 0) scales[current_label(slot)] = s.registry[slot].size;
    }
    for (const decision_event& e : events) {
        const slot_identity& heap = names[index(e)];
        if (e.fields.slot >= heap_slots || heap.kind == heap_kind::free_slot) continue;
        scales[label(e)] = std::max(scales.value(label(e), uint32_t{0}), heap.size);
    }

    json out = json::array();
    out.push_back(metadata("process_name", device_pid, 0, "device " + device));
    std::set<uint32_t> processes;
    for (const decision_event& e : events) processes.insert(e.process);
    for (uint32_t pid : processes) out.push_back(metadata("process_name", pid, 0, strf("client process %u", pid)));

    // Heaps: bytes in use from the events; the largest free run walked back from now.
    std::map<uint32_t, heap_blocks> general;
    for (const chain_view& chain : chains) {
        heap_blocks& blocks = general[chain.slot];
        const mem_heap& heap = s.registry[chain.slot].heap;
        blocks.start = heap.start_block;
        blocks.end = heap.start_block + heap.total_bytes;
        for (const block_view& b : chain.blocks) {
            if (b.role != block_role::free) blocks.used[b.block] = b.header.size;
        }
    }
    std::vector<json> runs;  // newest first
    for (auto e = events.rbegin(); e != events.rend(); ++e) {
        if (!moves_bytes(*e)) continue;
        const auto found = general.find(e->fields.slot);
        if (found == general.end() || names[index(*e)].kind != heap_kind::general) continue;
        heap_blocks& blocks = found->second;
        runs.push_back(counter("heap", current_label(e->fields.slot) + ": largest free run", device_pid, ts(*e),
                               blocks.largest_free_run()));
        const uint32_t block = e->fields.address - buffer_offset;
        if (decision_texts[e->kind].klass == class_allocation) {
            blocks.used.erase(block);
        } else if (e->fields.extra[0] != 0) {
            blocks.used[block] = e->fields.extra[0];
        }
    }
    // Before the first event, as the walk back left them.
    for (const auto& [slot, blocks] : general) {
        out.push_back(counter("heap", current_label(slot) + ": largest free run", device_pid, 0,
                              blocks.largest_free_run()));
    }
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) out.push_back(*run);

    std::set<std::string> heaps_seen, clients_seen;
    std::map<std::string, uint32_t> loan_threads;  // "slot N NAME" -> its thread
    const auto loan_thread = [&](const std::string& heap) {
        const auto [at, added] = loan_threads.emplace(heap, loan_tid_base + static_cast<uint32_t>(loan_threads.size()));
        if (added) out.push_back(metadata("thread_name", device_pid, at->second, heap + " loans"));
        return at->second;
    };
    const auto loan_span = [&](const decision_event& from, uint64_t until, json args) {
        return json{{"name", strf("lent to client %u", from.fields.id)}, {"cat", "loan"}, {"ph", "X"},
                    {"ts", ts(from)}, {"dur", until - ts(from)}, {"pid", device_pid}, {"tid", loan_thread(label(from))},
                    {"args", std::move(args)}};
    };
    std::map<std::string, const decision_event*> open_loans;  // "slot N NAME" -> the loan's event
    for (const decision_event& e : events) {
        const decision_text& text = decision_texts[e.kind];
        const decision_fields& f = e.fields;
        if (moves_bytes(e)) {
            const bool lent = text.klass == class_allocation;
            const bool loan = lends(names[index(e)].kind);
            const uint32_t in_use = loan ? (lent ? f.size : 0) : f.extra[1];
            if (f.slot < heap_slots) {
                out.push_back(counter("heap", label(e) + ": bytes in use", device_pid, ts(e), in_use));
                heaps_seen.insert(label(e));
            }
            if (f.id < client_ids) {
                const std::string client = strf("client %u: bytes held", f.id);
                if (clients_seen.insert(client).second) {
                    // Before its first event, the client held what that event did not change.
                    const uint64_t before = lent ? f.extra[2] - f.size : uint64_t{f.extra[2]} + f.size;
                    out.push_back(counter("client", client, device_pid, 0, before));
                }
                out.push_back(counter("client", client, device_pid, ts(e), f.extra[2]));
            }
            if (loan && lent) open_loans[label(e)] = &e;
            const auto open = open_loans.find(label(e));
            if (loan && !lent && open != open_loans.end()) {
                const decision_event& from = *open->second;
                out.push_back(loan_span(from, ts(e), {{"size", from.fields.size}, {"seq", from.seq}, {"until_seq", e.seq}}));
                open_loans.erase(open);
            }
            continue;
        }
        if (e.kind == decision_repair_used_bytes && f.slot < heap_slots) {
            out.push_back(counter("heap", label(e) + ": bytes in use", device_pid, ts(e), f.size));
            heaps_seen.insert(label(e));
        }
        if (e.kind == decision_repair_total && f.id < client_ids) {
            const std::string client = strf("client %u: bytes held", f.id);
            out.push_back(counter("client", client, device_pid, ts(e), f.size));
            clients_seen.insert(client);
        }
        if (text.klass == class_note) continue;
        std::string words = event_text(e);
        while (!words.empty() && (words.back() == '\n' || words.back() == '\r')) words.pop_back();
        out.push_back({{"name", strf("%s: %s", class_name(e.kind), kind_name(e.kind))}, {"cat", class_name(e.kind)},
                       {"ph", "i"}, {"s", "t"}, {"ts", ts(e)}, {"pid", e.process}, {"tid", e.thread},
                       {"args", {{"seq", e.seq}, {"text", words}}}});
    }
    // Loans still open run to the last event.
    for (const auto& [heap, from] : open_loans) {
        out.push_back(loan_span(*from, last_ts, {{"size", from->fields.size}, {"seq", from->seq}, {"open", true}}));
    }
    // Heaps and clients that the record shows no change of: as they stand, over the whole span.
    for (uint32_t slot = 0; slot < heap_slots; ++slot) {
        const heap_kind kind = kind_of(s.registry[slot]);
        if (kind == heap_kind::free_slot || kind == heap_kind::unknown) continue;
        if (lends(kind)) loan_thread(current_label(slot));
        if (heaps_seen.count(current_label(slot)) != 0) continue;
        const uint32_t in_use = kind == heap_kind::general ? s.registry[slot].heap.used_bytes
                                : kind == heap_kind::graphics ? s.plan[plan_graphics].used_bytes
                                : kind == heap_kind::carve_out ? s.plan[plan_carve].used_bytes
                                                               : s.plan[plan_imem].used_bytes;
        out.push_back(counter("heap", current_label(slot) + ": bytes in use", device_pid, 0, in_use));
        out.push_back(counter("heap", current_label(slot) + ": bytes in use", device_pid, last_ts, in_use));
    }
    for (uint32_t id = 0; id < client_ids; ++id) {
        const std::string client = strf("client %u: bytes held", id);
        if (clients_seen.count(client) != 0 || s.id_total[id] == 0) continue;
        out.push_back(counter("client", client, device_pid, 0, s.id_total[id]));
        out.push_back(counter("client", client, device_pid, last_ts, s.id_total[id]));
    }
    return {{"traceEvents", out},
            {"displayTimeUnit", "ms"},
            {"otherData", {{"device", device},
                           {"device_pid", device_pid},
                           {"origin_time", event_time(origin)},
                           {"origin_us", origin},
                           {"events", events.size()},
                           {"first_seq", events.empty() ? 0 : events.front().seq},
                           {"written", read.written},
                           {"lost", read.lost},
                           {"damaged", read.damaged},
                           {"heap_sizes", scales}}}};
}

int run_trace(const global_options& options, const std::string& path, const std::string& svg_path) {
    const device_reader reader(options);
    const std::string& device = reader.device();
    device_copy copy;
    reader.copy(copy, copy_depth::buffers);
    require_record(device, *copy.state);
    const json trace = trace_json(device, *copy.state, copy.chains);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw tool_error(exit_usage, "cannot write " + path);
    file << trace.dump() << "\n";
    if (!file.flush()) throw tool_error(exit_usage, "cannot write " + path);
    if (!svg_path.empty()) {
        std::ofstream picture(svg_path, std::ios::binary | std::ios::trunc);
        picture << trace_svg(trace);
        if (!picture.flush()) throw tool_error(exit_usage, "cannot write " + svg_path);
    }
    const json& other = trace["otherData"];
    std::printf("%s: %zu trace events from %llu decisions of device %s (%llu lost to the ring, %llu damaged)\n",
                path.c_str(), trace["traceEvents"].size(),
                static_cast<unsigned long long>(other["events"].get<uint64_t>()), device.c_str(),
                static_cast<unsigned long long>(other["lost"].get<uint64_t>()),
                static_cast<unsigned long long>(other["damaged"].get<uint64_t>()));
    return exit_ok;
}

}  // namespace orvictl
