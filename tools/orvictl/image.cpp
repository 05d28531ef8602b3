/*
 * Turns a device_image into one run of bytes and back, wholly in memory. Encoding serialises each
 * part through a writer, leaves out zero pages or compresses where that is chosen, and puts a
 * length and checksum in front of the result. Decoding undoes those steps in reverse, and checks
 * each one before the next relies on it. The two directions share only the order of fields and the
 * numbers of kinds and encodings, so a change to one side needs its counterpart in the other.
 * Decoding stops at the first fault and says why.
 */
#include "image.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include <zstd.h>

#include "heap_manager/shared_state.h"
#include "platform/host.h"

namespace orvictl {

namespace {

constexpr char image_magic[8] = {'O', 'R', 'V', 'I', 'I', 'M', 'G', 0};
constexpr uint32_t page_bytes = paged_bytes::page_bytes;
// Bounds the section loop before any section is read. Repeated kinds are refused, so a file that
// decodes has at most five.
constexpr uint32_t most_sections = 16;
constexpr uint32_t most_pieces = 1u << 22;  // far above the headers and frames of both banks

// These numbers are stored in files, so a kind keeps its number. decode_image tests the range from
// section_words to section_banks and indexes its seen array by kind; a new kind has to widen both.
enum section_kind : uint32_t {
    section_words = 1,   // the image's own words: name and host as strings, then numbers
    section_state = 2,   // the shared state block
    section_lock = 3,    // u32 holder, u32 next holder
    section_frames = 4,  // pieces
    section_banks = 5,   // pieces
};

// Stored in files as well. The order matters: decode_image refuses what a version does not know
// with one comparison against the last encoding of that version.
enum section_encoding : uint32_t {
    encoding_raw = 0,
    encoding_zero_pages = 1,
    encoding_zstd = 2,             // encoding_raw's bytes as one zstd frame
    encoding_zero_pages_zstd = 3,  // encoding_zero_pages' bytes as one zstd frame
};
constexpr int zstd_level = 3;  // the library's default: an image is saved in milliseconds

std::vector<uint8_t> compressed(const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> out(ZSTD_compressBound(plain.size()));
    const size_t size = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), zstd_level);
    // Compressing into a buffer of the bound fails only when memory runs out.
    if (ZSTD_isError(size) != 0) throw std::bad_alloc();
    out.resize(size);
    return out;
}

// The bytes of the one zstd frame `stored` holds, when it says how many it holds, that is at most
// `most`, and they decompress to exactly that many; false otherwise.
bool decompressed(const uint8_t* stored, size_t size, uint64_t most, std::vector<uint8_t>* out) {
    // The size comes from the frame's own header, so it is held against `most` before the buffer
    // is allocated: a small damaged file cannot ask for a huge one.
    const unsigned long long content = ZSTD_getFrameContentSize(stored, size);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content > most) return false;
    // An error code from this call is a value near the top of size_t, so it differs from `size`
    // and is refused by the same comparison.
    if (ZSTD_findFrameCompressedSize(stored, size) != size) return false;  // one frame, nothing behind it
    out->resize(static_cast<size_t>(content));
    const size_t got = ZSTD_decompress(out->data(), out->size(), stored, size);
    return ZSTD_isError(got) == 0 && got == content;
}

// CRC-32 (the reflected 0xEDB88320 polynomial), eight bytes a step: an image is checked on every
// read, and a byte a step weighed as much as the rest of reading it.
uint32_t crc32(const uint8_t* data, size_t size) {
    // Built on the first call and kept for later ones. tables[0] is the usual table for one byte;
    // tables[k][i] is what byte i contributes once k more zero bytes have passed through, each row
    // made from the row before it.
    static const auto tables = [] {
        std::array<std::array<uint32_t, 256>, 8> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (; size >= 8; data += 8, size -= 8) {
        // The CRC so far is four bytes wide and so mixes into the first four bytes alone. Putting
        // the word together byte by byte gives the same result on any byte order and needs no
        // alignment.
        const uint32_t low = c ^ (uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                                  uint32_t{data[3]} << 24);
        // The first byte has seven behind it in this step and goes through tables[7]; the eighth
        // has none and goes through tables[0].
        c = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^
            tables[4][low >> 24] ^ tables[3][data[4]] ^ tables[2][data[5]] ^ tables[1][data[6]] ^ tables[0][data[7]];
    }
    // The last zero to seven bytes go one at a time. Empty input skips both loops and gives 0.
    for (; size > 0; ++data, --size) c = tables[0][(c ^ *data) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

class writer {
public:
    // Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
    void u32(uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i))); }
    void u64(uint64_t v) { for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i))); }
    void bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    void text(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        bytes(s.data(), s.size());
    }
    std::vector<uint8_t> out;
};

// Reads what a writer wrote; every read says whether the bytes were there.
class reader {
public:
    reader(const uint8_t* data, size_t size) : at_(data), left_(size) {}
    bool u32(uint32_t* v) {
        if (left_ < 4) return false;
        *v = 0;
        for (int i = 0; i < 4; ++i) *v |= uint32_t{at_[i]} << (8 * i);
        skip(4);
        return true;
    }
    bool u64(uint64_t* v) {
        if (left_ < 8) return false;
        *v = 0;
        for (int i = 0; i < 8; ++i) *v |= uint64_t{at_[i]} << (8 * i);
        skip(8);
        return true;
    }
    // The count is compared with what is left before the pointer moves, so no length read from a
    // file can carry it past the end. A refused take leaves the position where it was.
    bool take(size_t n, const uint8_t** p) {
        if (left_ < n) return false;
        *p = at_;
        skip(n);
        return true;
    }
    // `most` caps the length the file claims. On failure the length word may already be consumed,
    // so the caller gives up rather than trying again.
    bool text(std::string* s, size_t most) {
        uint32_t n = 0;
        const uint8_t* p = nullptr;
        if (!u32(&n) || n > most || !take(n, &p)) return false;
        s->assign(reinterpret_cast<const char*>(p), n);
        return true;
    }
    size_t left() const { return left_; }

private:
    // Callers have checked that n bytes are left; otherwise left_ would wrap round to a huge
    // count.
    void skip(size_t n) {
        at_ += n;
        left_ -= n;
    }
    const uint8_t* at_;
    size_t left_;
};

// `stored` as encoding_zero_pages writes a block of `length` bytes: the page bitmap, then the
// kept pages; false when the two do not add up.
bool read_paged(const uint8_t* stored, size_t stored_size, uint64_t length, paged_bytes* out) {
    // A length of 10000 makes 3 pages and a bitmap of 1 byte; the last page has 10000 - 8192 =
    // 1808 bytes.
    const uint64_t pages = (length + page_bytes - 1) / page_bytes;
    const uint64_t map_bytes = (pages + 7) / 8;
    if (map_bytes > stored_size) return false;
    uint64_t kept_bytes = 0;
    for (uint64_t page = 0; page < pages; ++page) {
        if ((stored[page / 8] & (1u << (page % 8))) != 0) kept_bytes += std::min<uint64_t>(page_bytes, length - page * page_bytes);
    }
    // With pages 0 and 2 of those three kept, exactly 4096 + 1808 = 5904 bytes must follow the
    // bitmap. paged_bytes::put relies on this equality: it walks the bytes by the bits alone and
    // checks nothing.
    if (kept_bytes != stored_size - map_bytes) return false;
    out->length = length;
    out->kept.assign(stored, stored + map_bytes);
    out->bytes.assign(stored + map_bytes, stored + stored_size);
    return true;
}

// The header is 32 bytes, in the order decode_image reads it. `length` is the size once decoded,
// while the stored size and the checksum are those of the bytes as they lie in the file.
void add_section(writer& w, uint32_t kind, uint32_t encoding, uint64_t length, const std::vector<uint8_t>& stored) {
    w.u32(kind);
    w.u32(encoding);
    w.u64(length);
    w.u64(stored.size());
    w.u32(crc32(stored.data(), stored.size()));
    w.u32(0);
    w.bytes(stored.data(), stored.size());
}

void add_raw_section(writer& w, uint32_t kind, const std::vector<uint8_t>& bytes) {
    add_section(w, kind, encoding_raw, bytes.size(), bytes);
}

void add_compressed_section(writer& w, uint32_t kind, const std::vector<uint8_t>& bytes) {
    add_section(w, kind, encoding_zstd, bytes.size(), compressed(bytes));
}

// The length passed on is the whole block's, not that of bitmap and pages together: the reader
// works out from it how long the bitmap is.
void add_paged_section(writer& w, uint32_t kind, const paged_bytes& paged) {
    std::vector<uint8_t> plain = paged.kept;
    plain.insert(plain.end(), paged.bytes.begin(), paged.bytes.end());
    add_section(w, kind, encoding_zero_pages_zstd, paged.length, compressed(plain));
}

// A count, then address, length and bytes for each piece: one piece of 16 bytes takes 4 + 8 + 16 =
// 28 bytes.
std::vector<uint8_t> pieces_bytes(const std::vector<image_piece>& pieces) {
    writer w;
    w.u32(static_cast<uint32_t>(pieces.size()));
    for (const image_piece& p : pieces) {
        w.u32(p.address);
        w.u32(static_cast<uint32_t>(p.bytes.size()));
        w.bytes(p.bytes.data(), p.bytes.size());
    }
    return w.out;
}

bool inside_heap_banks(uint32_t address, uint64_t length) {
    for (uint32_t bank = 0; bank < 2; ++bank) {
        const host::memory_bank& b = host::memory_banks[bank];
        // The order of the tests keeps both subtractions from wrapping, and address and length are
        // never added, which could overflow. In a bank of 0x1000 bytes, a piece at offset 0xF00
        // may have 0x100 bytes but not 0x101. A piece must lie in one bank whole.
        if (address >= b.system_virt && length <= b.size && address - b.system_virt <= b.size - length) return true;
    }
    return false;
}

bool read_pieces(const std::vector<uint8_t>& bytes, std::vector<image_piece>* pieces, std::string* why) {
    reader r(bytes.data(), bytes.size());
    uint32_t count = 0;
    if (!r.u32(&count) || count > most_pieces) {
        *why = "its list of heap pieces is damaged";
        return false;
    }
    pieces->clear();
    // The list grows as pieces are found rather than being reserved from the count, so a false
    // count costs no memory before the data runs out.
    for (uint32_t i = 0; i < count; ++i) {
        image_piece piece;
        uint32_t length = 0;
        const uint8_t* p = nullptr;
        if (!r.u32(&piece.address) || !r.u32(&length) || !r.take(length, &p)) {
            *why = "its list of heap pieces ends early";
            return false;
        }
        if (!inside_heap_banks(piece.address, length)) {
            *why = "a heap piece at 0x" + [&] {
                // Eight hex digits and the terminator fit with room to spare.
                char text[16];
                std::snprintf(text, sizeof text, "%x", piece.address);
                return std::string(text);
            }() + " (" + std::to_string(length) + " bytes) lies outside HEAP1 and HEAP2";
            return false;
        }
        // Copied, because the buffer the reader walks is gone once decode_image moves to its next
        // section.
        piece.bytes.assign(p, p + length);
        pieces->push_back(std::move(piece));
    }
    if (r.left() != 0) {
        *why = "its list of heap pieces has bytes left over";
        return false;
    }
    return true;
}

}  // namespace

paged_bytes paged_bytes::of(const uint8_t* data, size_t size) {
    paged_bytes paged;
    paged.length = size;
    const size_t pages = (size + page_bytes - 1) / page_bytes;
    paged.kept.assign((pages + 7) / 8, 0);
    for (size_t page = 0; page < pages; ++page) {
        const uint8_t* from = data + page * page_bytes;
        const size_t length = std::min<size_t>(page_bytes, size - page * page_bytes);
        // A page left out keeps its 0 bit and adds nothing to bytes; its place is known from the
        // bitmap alone.
        if (std::all_of(from, from + length, [](uint8_t b) { return b == 0; })) continue;
        paged.kept[page / 8] |= static_cast<uint8_t>(1u << (page % 8));
        paged.bytes.insert(paged.bytes.end(), from, from + length);
    }
    return paged;
}

// Needs kept and bytes to agree with length, as of and read_paged leave them.
void paged_bytes::put(uint8_t* to, uint64_t zero_below) const {
    const uint64_t pages = (length + page_bytes - 1) / page_bytes;
    size_t at = 0;
    for (uint64_t page = 0; page < pages; ++page) {
        const uint64_t from = page * page_bytes;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(page_bytes, length - from));
        if ((kept[page / 8] & (1u << (page % 8))) != 0) {
            std::memcpy(to + from, bytes.data() + at, n);
            // Moves for kept pages only, since the pages left out take no room in bytes.
            at += n;
        } else if (from < zero_below) {
            std::memset(to + from, 0, n);
        }
    }
}

std::vector<uint8_t> encode_image(const device_image& image) {
    writer w;
    w.bytes(image_magic, sizeof image_magic);
    w.u32(image_format_version);
    // Must equal the number of sections added below: words, state, lock and frames, and banks with
    // data. A wrong count makes decode_image report truncation or bytes left over.
    w.u32(image.with_data ? 5 : 4);

    // decode_image reads these words back in this same order, with the layout last because version
    // 1 files end before it.
    writer words;
    words.text(image.device);
    words.text(image.host);
    words.u64(image.saved_us);
    words.u32(image.with_data ? 1 : 0);
    words.u32(image.layout);
    add_raw_section(w, section_words, words.out);
    add_paged_section(w, section_state, image.state);
    writer lock;
    lock.u32(image.lock_holder);
    lock.u32(image.lock_next);
    add_raw_section(w, section_lock, lock.out);
    add_compressed_section(w, section_frames, pieces_bytes(image.frames));
    if (image.with_data) {
        // The pages left out here are those of the serialised list, headers included, so they need
        // not line up with the pages of the heaps.
        const std::vector<uint8_t> banks = pieces_bytes(image.banks);
        add_paged_section(w, section_banks, paged_bytes::of(banks.data(), banks.size()));
    }
    return w.out;
}

// On false, `image` may hold the sections read before the fault, so callers use it only after
// true.
bool decode_image(const uint8_t* data, size_t size, device_image* image, std::string* why) {
    *image = device_image{};
    reader r(data, size);
    const uint8_t* magic = nullptr;
    if (!r.take(sizeof image_magic, &magic) || std::memcmp(magic, image_magic, sizeof image_magic) != 0) {
        *why = "not a device image (wrong magic)";
        return false;
    }
    uint32_t version = 0, sections = 0;
    if (!r.u32(&version) || !r.u32(&sections)) {
        *why = "truncated in its header";
        return false;
    }
    if (version < oldest_image_format_version || version > image_format_version) {
        *why = "of format version " + std::to_string(version) + "; this build reads versions " +
               std::to_string(oldest_image_format_version) + " to " + std::to_string(image_format_version);
        return false;
    }
    // Version 1 knows encodings 0 and 1 only, so a compressed section in such a file counts as
    // damage.
    const uint32_t last_encoding = version == 1 ? encoding_zero_pages : encoding_zero_pages_zstd;
    if (sections > most_sections) {
        *why = "damaged: its header names " + std::to_string(sections) + " sections";
        return false;
    }
    bool seen[6] = {};
    for (uint32_t index = 0; index < sections; ++index) {
        uint32_t kind = 0, encoding = 0, check = 0, zero = 0;
        uint64_t length = 0, stored_length = 0;
        const uint8_t* stored = nullptr;
        if (!r.u32(&kind) || !r.u32(&encoding) || !r.u64(&length) || !r.u64(&stored_length) || !r.u32(&check) ||
            !r.u32(&zero)) {
            *why = "truncated in the header of section " + std::to_string(index + 1);
            return false;
        }
        // Compared in 64 bits first, so that the cast to size_t cannot cut a large length down to
        // one that fits.
        if (stored_length > r.left() || !r.take(static_cast<size_t>(stored_length), &stored)) {
            *why = "truncated in section " + std::to_string(index + 1);
            return false;
        }
        // Checked before the bytes are decompressed or parsed, so accidental damage is reported as
        // such and not as some later oddity.
        if (crc32(stored, static_cast<size_t>(stored_length)) != check) {
            *why = "damaged: section " + std::to_string(index + 1) + " fails its checksum";
            return false;
        }
        // Both banks plus 16 MiB for the addresses and lengths around the pieces. It bounds what
        // the decoded length can make the code below allocate.
        const uint64_t most_length = uint64_t{host::memory_banks[0].size} + host::memory_banks[1].size + (1u << 24);
        // The range of kind is tested before seen[kind] is read, which keeps the index inside the
        // array.
        if (kind < section_words || kind > section_banks || seen[kind] || encoding > last_encoding ||
            length > most_length || (encoding == encoding_raw && length != stored_length)) {
            *why = "damaged: section " + std::to_string(index + 1) + " is of no known kind, a repeated kind or a wrong length";
            return false;
        }
        seen[kind] = true;
        // A compressed section is first made the bytes of its plain encoding.
        const uint8_t* plain = stored;
        size_t plain_size = static_cast<size_t>(stored_length);
        std::vector<uint8_t> unpacked;
        if (encoding == encoding_zstd || encoding == encoding_zero_pages_zstd) {
            // Paged bytes are at most every page kept plus the bitmap. A length of 4097 has 2
            // pages and allows 4097 + (1 + 8) / 8 = 4098 bytes, just what a full block needs. The
            // exact sum is left to read_paged.
            const uint64_t most = encoding == encoding_zstd ? length : length + (length / page_bytes + 8) / 8;
            if (!decompressed(stored, plain_size, most, &unpacked) ||
                (encoding == encoding_zstd && unpacked.size() != length)) {
                *why = "damaged: section " + std::to_string(index + 1) + " does not decompress to its length";
                return false;
            }
            plain = unpacked.data();
            plain_size = unpacked.size();
        }
        // The state block stays paged; every other section is read whole.
        paged_bytes paged;
        std::vector<uint8_t> bytes;
        if (encoding == encoding_zero_pages || encoding == encoding_zero_pages_zstd) {
            if (!read_paged(plain, plain_size, length, &paged)) {
                *why = "damaged: section " + std::to_string(index + 1) + "'s pages do not add up";
                return false;
            }
            if (kind != section_state) {
                // Starts out zero, so put with zero_below 0 has only the kept pages to write.
                bytes.assign(static_cast<size_t>(length), 0);
                paged.put(bytes.data(), 0);
            }
        } else {
            bytes.assign(plain, plain + plain_size);
            // A state block stored whole is paged here, so image->state has one form whatever the
            // encoding.
            if (kind == section_state) paged = paged_bytes::of(bytes.data(), bytes.size());
        }
        if (kind == section_words) {
            reader words(bytes.data(), bytes.size());
            uint32_t with_data = 0;
            if (!words.text(&image->device, 256) || !words.text(&image->host, 16) || !words.u64(&image->saved_us) ||
                !words.u32(&with_data) || with_data > 1) {
                *why = "damaged: its own words do not read";
                return false;
            }
            image->with_data = with_data == 1;
            // Version 1 names no layout: its state block is known by its size alone, and taken
            // for this build's.
            image->layout = host::state_layout_version;
            if (version >= 2 && !words.u32(&image->layout)) {
                *why = "damaged: its own words do not read";
                return false;
            }
            if (version >= 2 && image->layout != host::state_layout_version) {
                *why = "of another layout: its shared state block is of layout " + std::to_string(image->layout) +
                       ", this build's " + std::to_string(host::state_layout_version);
                return false;
            }
        } else if (kind == section_state) {
            // The block is later laid over a shared_state byte for byte, so any other size is
            // refused.
            if (length != sizeof(shared_state)) {
                *why = "of another layout: its shared state block has " + std::to_string(length) +
                       " bytes, this build's " + std::to_string(sizeof(shared_state));
                return false;
            }
            image->state = std::move(paged);
        } else if (kind == section_lock) {
            reader lock(bytes.data(), bytes.size());
            if (!lock.u32(&image->lock_holder) || !lock.u32(&image->lock_next)) {
                *why = "damaged: its task lock record does not read";
                return false;
            }
        } else if (!read_pieces(bytes, kind == section_frames ? &image->frames : &image->banks, why)) {
            return false;
        }
    }
    if (r.left() != 0) {
        *why = "damaged: bytes follow its last section";
        return false;
    }
    // Tested after the loop because sections may come in any order. The banks must be there
    // exactly when the words say so: missing or unannounced ones are both refused.
    if (!seen[section_words] || !seen[section_state] || !seen[section_frames] || seen[section_banks] != image->with_data) {
        *why = "damaged: a section is missing";
        return false;
    }
    return true;
}

}  // namespace orvictl
