// The end state that a killed operation must leave once the next call repaired the device: the
// shared state block, byte for byte, of a device on which the operation was either never made or
// made in full, both followed by the same next call. Words that may differ are listed in
// clear_allowed_differences, each with why; nothing else may.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "heap_manager/shared_state.h"
#include "support/device.h"

namespace end_state {

// A copy of the shared state block (too large for the stack).
using image = std::unique_ptr<shared_state>;

inline image copy_of(const shared_state& s) {
    image copy = std::make_unique<shared_state>();
    std::memcpy(static_cast<void*>(copy.get()), &s, sizeof s);
    return copy;
}

// The words that may differ between a repaired device and either reference, cleared:
inline void clear_allowed_differences(shared_state& s) {
    // The record of decisions is a log: the dead client's events and the repair's lines are in it.
    std::memset(static_cast<void*>(&s.decisions), 0, sizeof s.decisions);
    // The next-fit indexes are derived state, built and dropped by the requests a heap has seen
    // and rebuilt from the chain; the heap check holds them to the chain.
    std::memset(static_cast<void*>(&s.indexes), 0, sizeof s.indexes);
    // High-water marks: the killed operation may have raised them before it was undone.
    std::memset(s.id_max, 0, sizeof s.id_max);
    for (heap_entry& entry : s.registry) entry.heap.max_used = entry.heap.max_request = 0;
    // A heap's count of blocks: an allocation's scan merges the free blocks it passes, and one
    // undone after its holder died leaves them merged (the same free bytes in fewer blocks, which
    // the next scan would have merged too). The heap check holds the count to the chain.
    for (heap_entry& entry : s.registry) entry.heap.block_count = 0;
    for (region_rec& record : s.plan) record.max_used = record.max_request = 0;
    // The records of a change in flight: read only while their kind is set, and their kind must
    // match. Behind it they keep the words of the last change, whoever made it.
    const uint32_t in_flight_kind = s.in_flight.kind;
    s.in_flight = in_flight_operation{};
    s.in_flight.kind = in_flight_kind;
    const uint32_t reshape_kind = s.reshape.kind;
    std::memset(static_cast<void*>(&s.reshape), 0, sizeof s.reshape);
    s.reshape.kind = reshape_kind;
}

// The field of the shared state block that holds byte `offset`, named for the message.
inline std::string field_at(size_t offset) {
    struct field {
        const char* name;
        size_t offset;
        size_t size;
        size_t element;  // bytes of one element of an array, 0 for a plain field
    };
#define END_STATE_FIELD(name, element) \
    field { #name, offsetof(shared_state, name), sizeof(shared_state::name), element }
    const field fields[] = {
        END_STATE_FIELD(registry, sizeof(heap_entry)),
        END_STATE_FIELD(failures, 0),
        END_STATE_FIELD(switches, 0),
        END_STATE_FIELD(id_total, 4),
        END_STATE_FIELD(id_max, 4),
        END_STATE_FIELD(snapshot, 0),
        END_STATE_FIELD(id_attr_table, sizeof(id_attr_pair)),
        END_STATE_FIELD(plan, sizeof(region_rec)),
        END_STATE_FIELD(imem, 0),
        END_STATE_FIELD(heap1_base, 0),
        END_STATE_FIELD(region_table, sizeof(region_table_entry)),
        END_STATE_FIELD(in_flight, 0),
        END_STATE_FIELD(indexes, 0),
        END_STATE_FIELD(reshape, 0),
        END_STATE_FIELD(decisions, 0),
    };
#undef END_STATE_FIELD
    for (const field& f : fields) {
        if (offset < f.offset || offset >= f.offset + f.size) continue;
        const size_t inside = offset - f.offset;
        std::string name = f.name;
        if (f.element != 0) name += "[" + std::to_string(inside / f.element) + "]";
        return name + " +" + std::to_string(f.element != 0 ? inside % f.element : inside);
    }
    return "byte " + std::to_string(offset);
}

// First byte at which `a` and `b` differ once the allowed differences are cleared, or -1.
inline long first_difference(const shared_state& a, const shared_state& b) {
    const image left = copy_of(a);
    const image right = copy_of(b);
    clear_allowed_differences(*left);
    clear_allowed_differences(*right);
    const auto* x = reinterpret_cast<const unsigned char*>(left.get());
    const auto* y = reinterpret_cast<const unsigned char*>(right.get());
    for (size_t i = 0; i < sizeof(shared_state); ++i) {
        if (x[i] != y[i]) return static_cast<long>(i);
    }
    return -1;
}

// A device the repaired one may equal, and what was made on it.
struct reference {
    const char* made;  // "never made", "made in full", ...
    const shared_state* state;
};

// Empty when `got` equals one of `references` but for the allowed differences; otherwise where it
// first differs from each, with the 32-bit words there.
inline std::string difference(const shared_state& got, const std::vector<reference>& references) {
    std::string found;
    for (const reference& r : references) {
        const long at = first_difference(got, *r.state);
        if (at < 0) return "";
        uint32_t mine = 0;
        uint32_t theirs = 0;
        std::memcpy(&mine, reinterpret_cast<const unsigned char*>(&got) + (at & ~3L), 4);
        std::memcpy(&theirs, reinterpret_cast<const unsigned char*>(r.state) + (at & ~3L), 4);
        found += std::string(found.empty() ? "end state differs from the operation " : ", from it ") +
                 r.made + " at " + field_at(static_cast<size_t>(at)) + " (0x" +
                 orvi_test::hex(mine) + ", not 0x" + orvi_test::hex(theirs) + ")";
    }
    return found + "; ";
}

// Runs `helper` for `operation` on the current device: a client that stops itself with SIGSTOP
// once ready and again once its operation is over. It is killed at the first stop when
// `made_in_full` is false, at the second otherwise. False when it did not stop as expected.
inline bool run_client(const std::string& helper, const std::string& operation, const char* fill,
                       bool made_in_full) {
    const pid_t pid = fork();
    if (pid == 0) {
        unsetenv("ORVI_DEBUG");
        execl(helper.c_str(), helper.c_str(), operation.c_str(), fill, nullptr);
        _exit(127);
    }
    int status = 0;
    bool stopped = waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
    if (stopped && made_in_full) {
        kill(pid, SIGCONT);
        stopped = waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return stopped;
}

}  // namespace end_state
