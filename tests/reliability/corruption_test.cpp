// What orvi_free and the heap check make of a damaged or misused buffer: each byte of a buffer's
// block header, alloc_header and trailer flipped in turn, releases repeated at every stage of
// the block's later life, and addresses that are no buffer. For every case: whether the release
// is refused and counted, refused silently, or goes through (and charged to whom); what the heap
// check says before and after it; and that later allocations, which must scan past the damage,
// neither crash nor touch any other client's buffer. One case per fresh device. The rows of the
// table in docs/reliability.md are written from what this test finds, and it checks them against
// the expectation of each row (tests/spine/release_test.cpp tries more hostile addresses).
#include <functional>

#include "heap_engine/checksum.h"
#include "heap_manager/heap_frame.h"
#include "reliability/reliability_support.h"

namespace {

using namespace reliability;
using orvi_test::hex;

constexpr uint32_t victim_size = 100;
constexpr uint32_t victim_id = 0;
constexpr uint8_t victim_pattern = 0x5C;
constexpr uint32_t probes = 3;
constexpr uint32_t probe_size = 2000;
constexpr uint32_t probe_id = 5;

// The buffers of one case: the victim between two neighbours in HEAP1, and one buffer each in
// the big and the small heap.
struct scene {
    uint32_t victim;
    std::vector<kept_buffer> others;
};

scene set_scene() {
    scene s;
    s.others.push_back(keep(3000, 1, 0x11));
    s.victim = orvi_malloc(victim_size, victim_id);
    EXPECT_NE(s.victim, 0u);
    std::memset(addr_ptr(s.victim), victim_pattern, victim_size);
    s.others.push_back(keep(3000, 4, 0x44));
    s.others.push_back(keep(5000, 9, 0x99));
    s.others.push_back(keep(100, 10, 0xA0));
    return s;
}

// How the heap check's verdict reads: sound, or what it names.
std::string verdict(const heap_check_result& result, uint32_t block) {
    const std::string message = result.message;
    if (result.sound) return "sound";
    if (message.find("block 0x" + hex(block) + ":") != std::string::npos) return "names the block";
    if (message.find(": block 0x") != std::string::npos) return "names another block";
    if (message.find("client ") != std::string::npos) return "names a client's total";
    if (message.find("slot ") != std::string::npos) return "names the heap";
    return "unsound: " + message;
}

// What a release did, from the failure record and the totals.
std::string release_outcome(const failure_record& before_failures, const uint32_t* before_totals,
                            uint32_t owner) {
    const shared_state& s = state();
    if (s.failures.bad_free_count == before_failures.bad_free_count + 1) return "refused, counted";
    for (uint32_t id = 0; id < client_ids; ++id) {
        if (s.id_total[id] < before_totals[id]) {
            return id == owner ? "released" : "released, charged to client " + std::to_string(id);
        }
    }
    return "refused, not counted";
}

struct case_result {
    std::string release;
    std::string before;
    std::string after;
    std::string later;   // what later allocations got
    std::string others;  // whether other clients' buffers came through
};

// One row: `prepare` damages or misuses the scene and returns the address to release, the
// block the check should name and the client whose buffer it is; it may add buffers of its own
// that must come through unchanged.
struct prepared {
    uint32_t address;
    uint32_t block;
    uint32_t owner;
};
using preparation = std::function<prepared(scene&)>;

case_result run_case(const preparation& prepare) {
    scene s = set_scene();
    const prepared p = prepare(s);
    case_result result;
    result.before = verdict(heap_check_device(), p.block);
    const failure_record failures = state().failures;
    uint32_t totals[client_ids];
    std::memcpy(totals, state().id_total, sizeof totals);
    orvi_free(p.address);
    result.release = release_outcome(failures, totals, p.owner);
    result.after = verdict(heap_check_device(), p.block);

    // Later allocations: one that no heap can serve scans every block of HEAP1 and snapshots
    // every heap, then small ones, each of which must land clear of every other buffer.
    EXPECT_EQ(orvi_malloc(0x7FF000, probe_id), 0u);
    uint32_t served = 0;
    bool into_victim = false;
    std::vector<kept_buffer> later;
    for (uint32_t i = 0; i < probes; ++i) {
        const uint32_t address = orvi_malloc(probe_size, probe_id);
        if (address == 0) continue;
        ++served;
        std::memset(addr_ptr(address), 0x70 + i, probe_size);
        later.push_back({address, probe_size, static_cast<uint8_t>(0x70 + i)});
        if (address < p.block + 1024 && p.block < address + probe_size) into_victim = true;
    }
    result.later = std::to_string(served) + " of " + std::to_string(probes) + " served" +
                   (into_victim ? ", one in the released block" : "");
    // A refused release writes nothing into the buffer either.
    if (result.release.rfind("refused", 0) == 0 && p.address == s.victim) {
        s.others.push_back({s.victim, victim_size, victim_pattern});
    }
    bool intact = true;
    for (const std::vector<kept_buffer>* group : {&s.others, &later}) {
        for (const kept_buffer& buffer : *group) {
            if (damaged_at(buffer) >= 0) {
                intact = false;
                ADD_FAILURE() << "buffer 0x" << hex(buffer.address) << " changed at +"
                              << damaged_at(buffer);
            }
        }
    }
    result.others = intact ? "intact" : "DAMAGED";
    return result;
}

// --- Single flipped bytes ----------------------------------------------------------------------

// One letter per byte, for the release and for the heap check before it.
// Release: R refused and counted, A released (no invariant covers the byte, or it decides
// nothing: the marker, the source tag and the trailer; the block is then confirmed by a walk of
// the chain).
// Check: B names the block, H names the heap (a block that reads as free shows only in the
// heap's used_bytes), - sound. The check value covers the block header up to the top four bits
// of file_tag's high byte, not its line; the alloc_header's last 12 bytes are never written.
struct framed_part {
    const char* name;
    int32_t offset;  // of the part's first byte from the buffer
    const char* release;
    const char* check;
};
const framed_part framed_parts[] = {
    {"block header", -32, "RRRRRRRRAAAA", "BBBBHBBBBB--"},
    {"alloc_header", -20, "RRRRRRAAAAAAAAAAAAAA", "BBBBBBBB------------"},
    {"alloc_trailer", static_cast<int32_t>(victim_size), "AAAAAAAA", "BBBBBBBB"},
};
const char* const block_header_bytes_named[] = {"size",      "size",      "size", "size",
                                                "free_flag", "last_flag", "pad",  "guard",
                                                "file_tag",  "file_tag",  "line", "line"};
const char* const alloc_header_bytes_named[] = {"size", "size", "size",   "size",
                                                "id",   "id",   "marker", "marker"};
const char* const trailer_bytes_named[] = {"magic", "magic", "magic", "magic",
                                           "check", "check", "check", "check"};

std::string byte_name(uint32_t part, uint32_t byte) {
    if (part == 0) return block_header_bytes_named[byte];
    if (part == 1) return byte < 8 ? alloc_header_bytes_named[byte] : "unused";
    return trailer_bytes_named[byte];
}

std::string verdict_of(char letter) {
    return letter == 'B' ? "names the block" : letter == 'H' ? "names the heap" : "sound";
}

// --- The table ---------------------------------------------------------------------------------

struct row {
    std::string name;
    preparation prepare;
    std::string release;  // expected
    std::string before;   // expected
    std::string after;    // expected
};

prepared the_victim(const scene& s) { return {s.victim, s.victim - 32, victim_id}; }

// A second buffer of client `id` in HEAP1, behind the scene's buffers.
uint32_t extra(uint32_t id, uint32_t size = victim_size) {
    const uint32_t address = orvi_malloc(size, id);
    EXPECT_NE(address, 0u);
    return address;
}

// What a client writes into a frame released before, besides the block's in-use flag.
struct rearming {
    const char* name;
    bool marker;         // the marker back
    bool live_trailer;   // the trailer as it was while the buffer was live
    bool any_trailer;    // 8 bytes of its own over the trailer
};
const rearming rearmings[] = {
    {"in-use flag written back", false, false, false},
    {"in-use flag and marker written back", true, false, false},
    {"in-use flag and live trailer written back", false, true, false},
    {"in-use flag, marker and live trailer written back", true, true, false},
    {"in-use flag and marker written back, 8 bytes over its trailer", true, false, true},
};
const uint32_t rearmed_sizes[] = {0, 1, 0x30000};

// Releases the buffer of `size` bytes at `buffer` and re-arms its frame as `r` says.
void rearm(uint32_t buffer, uint32_t size, const rearming& r) {
    const uint32_t trailer = (buffer + size + 3) & ~3u;
    const alloc_trailer live = *reinterpret_cast<const alloc_trailer*>(addr_ptr(trailer));
    orvi_free(buffer);
    block_at(buffer - 32)->free_flag = 0;
    if (r.marker) reinterpret_cast<alloc_header*>(addr_ptr(buffer - 20))->marker = 0xFEED;
    if (r.live_trailer) *reinterpret_cast<alloc_trailer*>(addr_ptr(trailer)) = live;
    if (r.any_trailer) std::memset(addr_ptr(trailer), victim_pattern, 8);
}

std::vector<row> rows() {
    std::vector<row> all;
    for (uint32_t part = 0; part < std::size(framed_parts); ++part) {
        const framed_part& f = framed_parts[part];
        for (uint32_t byte = 0; f.release[byte] != '\0'; ++byte) {
            const bool released = f.release[byte] == 'A';
            all.push_back({std::string(f.name) + " byte " + std::to_string(byte) + " (" +
                               byte_name(part, byte) + ") flipped",
                           [f, byte](scene& s) {
                               addr_ptr(s.victim + f.offset + byte)[0] ^= 0xFF;
                               return the_victim(s);
                           },
                           released ? "released" : "refused, counted", verdict_of(f.check[byte]),
                           released ? "sound" : verdict_of(f.check[byte])});
        }
    }
    // A client that writes past its end tramples the trailer first; its buffer is still live.
    for (uint32_t overrun = 3; overrun <= 8; ++overrun) {
        all.push_back({"written " + std::to_string(overrun) + " bytes past its end",
                       [overrun](scene& s) {
                           std::memset(addr_ptr(s.victim + victim_size), victim_pattern, overrun);
                           return the_victim(s);
                       },
                       "released", "names the block", "sound"});
    }
    // A client that writes in front of its bytes reaches the marker after 12 bytes that nothing
    // reads; the marker decides nothing either. Two bytes more reach the id, four more the size.
    all.push_back({"written 14 bytes in front of its start (over its marker)",
                   [](scene& s) {
                       std::memset(addr_ptr(s.victim - 14), victim_pattern, 14);
                       return the_victim(s);
                   },
                   "released", "names the block", "sound"});
    all.push_back({"written 16 zero bytes in front of a buffer of client 1 (its marker, and its id "
                   "now client 0's)",
                   [](scene&) {
                       // Client 0 holds as much: only its total tells the id was overwritten.
                       const uint32_t other = extra(1);
                       std::memset(addr_ptr(other - 16), 0, 16);
                       return prepared{other, other - 32, 1};
                   },
                   "refused, counted", "names the block", "names the block"});
    all.push_back({"its size changed within its block (byte 0 flipped), its client holding more",
                   [](scene& s) {
                       // 100 becomes 155: the trailer looks trampled, and client 0 holds 200.
                       s.others.push_back(keep(victim_size, victim_id, 0x0C));
                       addr_ptr(s.victim - 20)[0] ^= 0xFF;
                       return the_victim(s);
                   },
                   "refused, counted", "names the block", "names the block"});
    all.push_back({"written past its end, and its id changed to a client that holds more (4)",
                   [](scene& s) {
                       std::memset(addr_ptr(s.victim + victim_size), victim_pattern, 8);
                       reinterpret_cast<alloc_header*>(addr_ptr(s.victim - 20))->id = 4;
                       return the_victim(s);
                   },
                   "refused, counted", "names the block", "names the block"});
    // The victim's block is 1 KB and the next buffer's block follows it: an overrun of 896 bytes
    // past its 100 ends on that block's size.
    constexpr uint32_t into_next_header = 1024 - 32 - victim_size + 4;
    all.push_back({"written past its trailer into the next block's header",
                   [](scene& s) {
                       std::memset(addr_ptr(s.victim + victim_size), victim_pattern,
                                   into_next_header);
                       return the_victim(s);
                   },
                   "released", "names the block", "names another block"});
    all.push_back({"the next buffer, once its block header was written over from the one in front",
                   [](scene& s) {
                       std::memset(addr_ptr(s.victim + victim_size), victim_pattern,
                                   into_next_header);
                       const uint32_t next = s.others[1].address;
                       EXPECT_EQ(next, s.victim + 1024);
                       return prepared{next, next - 32, 4};
                   },
                   // The check names the buffer in front first, whose trailer is trampled too.
                   "refused, counted", "names another block", "names another block"});
    const auto plain = [](const std::string& name, preparation prepare, const std::string& release,
                          const std::string& after = "sound") {
        return row{name, std::move(prepare), release, "sound", after};
    };
    all.push_back(plain(
        "released twice at once",
        [](scene& s) {
            orvi_free(s.victim);
            return the_victim(s);
        },
        "refused, counted"));
    all.push_back(plain(
        "written past its end, then released twice",
        [](scene& s) {
            std::memset(addr_ptr(s.victim + victim_size), victim_pattern, 8);
            orvi_free(s.victim);
            return the_victim(s);
        },
        "refused, counted"));
    // The release's line written into a live buffer's header: read as released, refused, and its
    // block kept, since used_bytes still counts it.
    all.push_back({"its block header's line overwritten with the release's",
                   [](scene& s) {
                       block_at(s.victim - 32)->line = frame_release_line;
                       return the_victim(s);
                   },
                   "refused, counted", "names the block", "names the block"});
    // A released frame re-armed: its in-use flag written back, and whatever its client writes
    // into the frame. The release's line in its header refuses it, and its block is free again.
    for (const rearming& r : rearmings) {
        for (const uint32_t size : rearmed_sizes) {
            all.push_back(row{"released, its " + std::string(r.name) + ", size " +
                                  std::to_string(size) + ", its client holding more",
                              [r, size](scene& s) {
                                  s.others.push_back(keep(victim_size, victim_id, 0x0C));
                                  const uint32_t buffer = extra(victim_id, size);
                                  rearm(buffer, size, r);
                                  return prepared{buffer, buffer - 32, victim_id};
                              },
                              "refused, counted", "names the block", "sound"});
        }
    }
    all.push_back(plain(
        "released twice, another release between",
        [](scene& s) {
            const uint32_t other = extra(probe_id);
            orvi_free(s.victim);
            orvi_free(other);
            return the_victim(s);
        },
        "refused, counted"));
    all.push_back(plain(
        "released again after its block was merged into a new buffer",
        [](scene& s) {
            // Released in this order, the rover comes back to the first; a larger request there
            // merges both blocks (and what follows) and takes the first.
            const uint32_t first = extra(probe_id);
            const uint32_t second = extra(probe_id);
            orvi_free(second);
            orvi_free(first);
            const kept_buffer merged = keep(2000, 6, 0x66);
            EXPECT_EQ(merged.address, first);
            s.others.push_back(merged);
            return prepared{second, second - 32, probe_id};
        },
        "refused, counted"));
    all.push_back(plain(
        "released again after its block was handed out again",
        [](scene&) {
            // Indistinguishable from the new owner's release: that buffer goes.
            const uint32_t first = extra(probe_id);
            orvi_free(first);
            EXPECT_EQ(extra(6), first);
            return prepared{first, first - 32, probe_id};
        },
        "released, charged to client 6"));
    all.push_back(plain(
        "the new owner then releases its buffer",
        [](scene&) {
            const uint32_t first = extra(probe_id);
            orvi_free(first);
            EXPECT_EQ(extra(6), first);
            orvi_free(first);
            return prepared{first, first - 32, 6};
        },
        "refused, counted"));
    all.push_back(plain(
        "interior address (+16)",
        [](scene& s) {
            return prepared{s.victim + 16, s.victim - 32, victim_id};
        },
        "refused, counted"));
    all.push_back(plain(
        "interior address at a 1 KB step of a 3 KB buffer",
        [](scene& s) {
            return prepared{s.others[0].address + 1024, s.others[0].address - 32, 1};
        },
        "refused, counted"));
    all.push_back(plain(
        "unaligned address (+1)",
        [](scene& s) {
            return prepared{s.victim + 1, s.victim - 32, victim_id};
        },
        "refused, counted"));
    all.push_back(plain(
        "one byte early (-1)",
        [](scene& s) {
            return prepared{s.victim - 1, s.victim - 32, victim_id};
        },
        "refused, counted"));
    all.push_back(plain(
        "the spacer's data as a buffer",
        [](scene&) {
            return prepared{state().heap1_base + 32, state().heap1_base, victim_id};
        },
        "refused, counted"));
    all.push_back(plain(
        "an address in no heap",
        [](scene&) {
            return prepared{0x1000, 0, victim_id};
        },
        "refused, counted"));
    all.push_back(plain(
        "inside the graphics heap, not its base",
        [](scene&) {
            return prepared{state().heap2_base + 0x400, 0, victim_id};
        },
        "refused, not counted"));
    all.push_back(plain(
        "the graphics heap's base while nothing is lent",
        [](scene&) {
            return prepared{state().heap2_base, 0, victim_id};
        },
        "refused, not counted"));
    all.push_back(row{"alloc_header id changed to a client that holds less (7)",
                      [](scene& s) {
                          reinterpret_cast<alloc_header*>(addr_ptr(s.victim - 20))->id = 7;
                          return the_victim(s);
                      },
                      "refused, counted", "names a client's total", "names a client's total"});
    all.push_back(row{"alloc_header id changed to a client that holds more (4)",
                      [](scene& s) {
                          reinterpret_cast<alloc_header*>(addr_ptr(s.victim - 20))->id = 4;
                          return the_victim(s);
                      },
                      "released, charged to client 4", "names a client's total",
                      "names a client's total"});
    all.push_back(
        row{"a frame forged, with its check value, inside the client's own buffer",
            [](scene&) {
                // Client 7 writes a block header, an alloc_header and a trailer into its own
                // buffer.
                const uint32_t own = extra(7, 3000);
                const uint32_t block = own + 1024;
                *block_at(block) = block_header{1024, 0, 0, 12, 0xAA, 0, 0};
                *reinterpret_cast<alloc_header*>(addr_ptr(block + 12)) =
                    alloc_header{100, 7, 0xFEED, {}};
                auto* trailer = reinterpret_cast<alloc_trailer*>(addr_ptr(block + 32 + 100));
                *trailer = alloc_trailer{0x4956524F, crc32_bits(block_at(block), 76, 0x4956524F)};
                return prepared{block + 32, block, 7};
            },
            // Its source tag, which its check value covers only in part, is not the library's:
            // only a walk of the chain could confirm it, and it lies in no chain.
            "refused, counted", "sound", "sound"});
    all.push_back(plain(
        "a frame forged, without its check value, inside the client's own buffer",
        [](scene&) {
            // As above, but the trailer is what an overrun leaves: only a walk of the chain can
            // tell this block from a live one, and it lies in no chain.
            const uint32_t own = extra(7, 3000);
            const uint32_t block = own + 1024;
            *block_at(block) = block_header{1024, 0, 0, 12, 0xAA, 0, 0};
            *reinterpret_cast<alloc_header*>(addr_ptr(block + 12)) =
                alloc_header{100, 7, 0xFEED, {}};
            return prepared{block + 32, block, 7};
        },
        "refused, counted"));
    return all;
}

class CorruptionTest : public RoundsTest {};

TEST_F(CorruptionTest, EveryCaseIsRefusedOrExplainedAndNothingSpills) {
    std::string table =
        "| Case | `orvi_free` | Heap check before | Heap check after | Later allocations | "
        "Other clients' buffers |\n|---|---|---|---|---|---|\n";
    for (const row& r : rows()) {
        SCOPED_TRACE(r.name);
        next_round();
        const case_result result = run_case(r.prepare);
        EXPECT_EQ(result.release, r.release);
        EXPECT_EQ(result.before, r.before);
        EXPECT_EQ(result.after, r.after);
        EXPECT_EQ(result.others, "intact");
        table += "| " + r.name + " | " + result.release + " | " + result.before + " | " +
                 result.after + " | " + result.later + " | " + result.others + " |\n";
    }
    expect_docs_block("corruption", table);
}

// The release of an overrun buffer says so, the heap check names the trailer until then, and
// afterwards the block is free for the next request of the same size.
TEST_F(CorruptionTest, AnOverrunBufferIsReportedAndReleased) {
    for (uint32_t overrun = 3; overrun <= 8; ++overrun) {
        SCOPED_TRACE("overrun " + std::to_string(overrun));
        next_round();
        const uint32_t buffer = orvi_malloc(victim_size, victim_id);
        ASSERT_NE(buffer, 0u);
        std::memset(addr_ptr(buffer), victim_pattern, victim_size + overrun);
        const heap_check_result before = heap_check_device();
        EXPECT_FALSE(before.sound);
        EXPECT_NE(std::string(before.message)
                      .find("block 0x" + hex(buffer - 32) + ": live buffer of 0x64 bytes of "
                            "client 0 with a damaged trailer at 0x" + hex(buffer + victim_size)),
                  std::string::npos)
            << before.message;
        take_debug_output();
        orvi_free(buffer);
        EXPECT_EQ(take_debug_output(), "[ORVI_DEBUG] id=0, size=0x64, heap_index=0, free addr=0x" +
                                           hex(buffer) + ", trailer overwritten, released.\r\n");
        EXPECT_EQ(state().id_total[victim_id], 0u);
        EXPECT_EQ(state().failures.bad_free_count, 0u);
        const heap_check_result after = heap_check_device();
        EXPECT_TRUE(after.sound) << after.message;
        EXPECT_EQ(orvi_malloc(victim_size, victim_id), buffer);
    }
    // A sound release prints nothing of the kind.
    const uint32_t sound = orvi_malloc(victim_size, victim_id);
    take_debug_output();
    orvi_free(sound);
    EXPECT_EQ(take_debug_output().find("trailer"), std::string::npos);
}

// A buffer whose frame fails only on bytes in front of the caller's that decide nothing (its
// marker, its block's source tag): the heap check names it until its release, which says what was
// damaged, lowers the total to 0 and leaves the block to the next request.
TEST_F(CorruptionTest, ADamagedMarkerOrSourceTagIsReportedAndReleased) {
    struct damage_case {
        const char* what;
        bool marker;
        uint16_t tag_bits;  // flipped; the check value covers bits 0-7 and 12-15, not 8-11
    };
    for (const damage_case& c : {damage_case{"marker", true, 0},
                                 damage_case{"source tag", false, 0x00FF},
                                 damage_case{"source tag", false, 0x0F00},
                                 damage_case{"source tag", false, 0x0100},
                                 damage_case{"marker and source tag", true, 0x00FF},
                                 damage_case{"marker and source tag", true, 0x0800}}) {
        SCOPED_TRACE(std::string(c.what) + " " + hex(c.tag_bits));
        const bool tag = c.tag_bits != 0;
        next_round();
        const uint32_t buffer = orvi_malloc(victim_size, victim_id);
        ASSERT_NE(buffer, 0u);
        const uint32_t block = buffer - 32;
        if (c.marker) reinterpret_cast<alloc_header*>(addr_ptr(buffer - 20))->marker = 0x5C5C;
        block_at(block)->file_tag ^= c.tag_bits;
        std::string named = "block 0x" + hex(block) + ": live buffer of 0x64 bytes of client 0 " +
                            "with a damaged ";
        named += c.marker ? "marker 0x5c5c at 0x" + hex(buffer - 14) + ", expected 0xfeed"
                          : "source tag 0x";
        if (c.marker && tag) named += " and a damaged source tag 0x";
        const heap_check_result before = heap_check_device();
        EXPECT_FALSE(before.sound);
        EXPECT_NE(std::string(before.message).find(named), std::string::npos) << before.message;
        take_debug_output();
        orvi_free(buffer);
        EXPECT_EQ(take_debug_output(), "[ORVI_DEBUG] id=0, size=0x64, heap_index=0, free addr=0x" +
                                           hex(buffer) + ", " + c.what +
                                           " overwritten, released.\r\n");
        EXPECT_EQ(state().id_total[victim_id], 0u);
        EXPECT_EQ(state().failures.bad_free_count, 0u);
        const heap_check_result after = heap_check_device();
        EXPECT_TRUE(after.sound) << after.message;
        EXPECT_EQ(orvi_malloc(victim_size, victim_id), buffer);
    }
}

// A released frame whose client writes its block's in-use flag back, and whatever else into the
// frame (its marker, its live trailer, bytes over the trailer), for buffers of 0 bytes, which add
// nothing to a total, of 1 byte and of 192 KB: the release is refused and counted with one line,
// its block is free again (the flag the only word that changes), the device is sound at once
// with HEAP1's byte count unchanged, the neighbour is released as usual and the block is served
// to the next request of the size.
TEST_F(CorruptionTest, AReleasedFrameReArmedIsRefusedAndItsBlockFreeAgain) {
    for (const rearming& r : rearmings) {
        for (const uint32_t size : rearmed_sizes) {
            SCOPED_TRACE(std::string(r.name) + ", size " + std::to_string(size));
            next_round();
            scene s = set_scene();
            const uint32_t buffer = extra(victim_id, size);
            const kept_buffer neighbour = keep(victim_size, 1, 0x4D);
            const uint32_t block = buffer - 32;
            const uint32_t used = state().registry[0].heap.used_bytes;
            const uint32_t block_bytes = block_at(block)->size;
            rearm(buffer, size, r);
            const block_header rearmed = *block_at(block);
            const uint32_t used_released = state().registry[0].heap.used_bytes;
            EXPECT_EQ(used_released, used - (block_bytes - 24));

            take_debug_output();
            orvi_free(buffer);
            EXPECT_EQ(take_debug_output(), "[ORVI_DEBUG] id=0, size=0x" + hex(size) +
                                               ", heap_index=0, free addr=0x" + hex(buffer) +
                                               ", released before, refused, block free again.\r\n");
            EXPECT_EQ(state().failures.bad_free_count, 1u);
            EXPECT_EQ(state().failures.last_fail_addr, buffer);
            EXPECT_EQ(state().id_total[victim_id], victim_size);
            EXPECT_EQ(state().registry[0].heap.used_bytes, used_released);
            block_header freed = rearmed;
            freed.free_flag = flag_set;
            EXPECT_EQ(std::memcmp(block_at(block), &freed, sizeof freed), 0);
            const heap_check_result after = heap_check_device();
            EXPECT_TRUE(after.sound) << after.message;

            orvi_free(buffer);  // and again: nothing changes
            EXPECT_EQ(state().failures.bad_free_count, 2u);
            EXPECT_EQ(state().registry[0].heap.used_bytes, used_released);
            orvi_free(neighbour.address);
            EXPECT_EQ(state().id_total[1], 3000u);
            // Next fit reaches the block once the room behind the rover is taken.
            const heap_entry& heap1 = state().registry[0];
            uint32_t at = orvi_malloc(size, probe_id);
            while (at != 0 && at != buffer && at >= heap1.start && at < heap1.end) {
                at = orvi_malloc(size, probe_id);
            }
            EXPECT_EQ(at, buffer);
            for (const kept_buffer& other : s.others) EXPECT_EQ(damaged_at(other), -1);
            const heap_check_result served = heap_check_device();
            EXPECT_TRUE(served.sound) << served.message;
        }
    }
}

}  // namespace
