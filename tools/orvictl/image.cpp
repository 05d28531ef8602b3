#include "image.h"

#include <cstring>

#include "heap_manager/shared_state.h"
#include "platform/host.h"

namespace orvictl {

namespace {

constexpr char image_magic[8] = {'O', 'R', 'V', 'I', 'I', 'M', 'G', 0};
constexpr uint32_t page_bytes = 4096;
constexpr uint32_t most_sections = 16;
constexpr uint32_t most_pieces = 1u << 22;  // far above the headers and frames of both banks

enum section_kind : uint32_t {
    section_words = 1,   // the image's own words: name and host as strings, then numbers
    section_state = 2,   // the shared state block
    section_lock = 3,    // u32 holder, u32 next holder
    section_frames = 4,  // pieces
    section_banks = 5,   // pieces
};

enum section_encoding : uint32_t { encoding_raw = 0, encoding_zero_pages = 1 };

uint32_t crc32(const uint8_t* data, size_t size) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

class writer {
public:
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
    bool take(size_t n, const uint8_t** p) {
        if (left_ < n) return false;
        *p = at_;
        skip(n);
        return true;
    }
    bool text(std::string* s, size_t most) {
        uint32_t n = 0;
        const uint8_t* p = nullptr;
        if (!u32(&n) || n > most || !take(n, &p)) return false;
        s->assign(reinterpret_cast<const char*>(p), n);
        return true;
    }
    size_t left() const { return left_; }

private:
    void skip(size_t n) {
        at_ += n;
        left_ -= n;
    }
    const uint8_t* at_;
    size_t left_;
};

std::vector<uint8_t> zero_pages_left_out(const std::vector<uint8_t>& bytes) {
    const size_t pages = (bytes.size() + page_bytes - 1) / page_bytes;
    std::vector<uint8_t> out((pages + 7) / 8, 0);
    for (size_t page = 0; page < pages; ++page) {
        const size_t from = page * page_bytes;
        const size_t length = std::min<size_t>(page_bytes, bytes.size() - from);
        bool zero = true;
        for (size_t i = 0; i < length && zero; ++i) zero = bytes[from + i] == 0;
        if (zero) continue;
        out[page / 8] |= static_cast<uint8_t>(1u << (page % 8));
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from),
                   bytes.begin() + static_cast<std::ptrdiff_t>(from + length));
    }
    return out;
}

bool zero_pages_put_back(const uint8_t* stored, size_t stored_size, uint64_t length, std::vector<uint8_t>* out) {
    const uint64_t pages = (length + page_bytes - 1) / page_bytes;
    const uint64_t map_bytes = (pages + 7) / 8;
    if (map_bytes > stored_size) return false;
    out->assign(static_cast<size_t>(length), 0);
    size_t at = static_cast<size_t>(map_bytes);
    for (uint64_t page = 0; page < pages; ++page) {
        if ((stored[page / 8] & (1u << (page % 8))) == 0) continue;
        const uint64_t from = page * page_bytes;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(page_bytes, length - from));
        if (stored_size - at < n) return false;
        std::memcpy(out->data() + from, stored + at, n);
        at += n;
    }
    return at == stored_size;
}

void add_section(writer& w, uint32_t kind, const std::vector<uint8_t>& bytes, bool sparse) {
    const std::vector<uint8_t> stored = sparse ? zero_pages_left_out(bytes) : bytes;
    w.u32(kind);
    w.u32(sparse ? encoding_zero_pages : encoding_raw);
    w.u64(bytes.size());
    w.u64(stored.size());
    w.u32(crc32(stored.data(), stored.size()));
    w.u32(0);
    w.bytes(stored.data(), stored.size());
}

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
                char text[16];
                std::snprintf(text, sizeof text, "%x", piece.address);
                return std::string(text);
            }() + " (" + std::to_string(length) + " bytes) lies outside HEAP1 and HEAP2";
            return false;
        }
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

std::vector<uint8_t> encode_image(const device_image& image) {
    writer w;
    w.bytes(image_magic, sizeof image_magic);
    w.u32(image_format_version);
    w.u32(image.with_data ? 5 : 4);

    writer words;
    words.text(image.device);
    words.text(image.host);
    words.u64(image.saved_us);
    words.u32(image.with_data ? 1 : 0);
    add_section(w, section_words, words.out, false);
    add_section(w, section_state, image.state, true);
    writer lock;
    lock.u32(image.lock_holder);
    lock.u32(image.lock_next);
    add_section(w, section_lock, lock.out, false);
    add_section(w, section_frames, pieces_bytes(image.frames), false);
    if (image.with_data) add_section(w, section_banks, pieces_bytes(image.banks), true);
    return w.out;
}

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
    if (version != image_format_version) {
        *why = "of format version " + std::to_string(version) + "; this build reads version " +
               std::to_string(image_format_version);
        return false;
    }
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
        if (stored_length > r.left() || !r.take(static_cast<size_t>(stored_length), &stored)) {
            *why = "truncated in section " + std::to_string(index + 1);
            return false;
        }
        if (crc32(stored, static_cast<size_t>(stored_length)) != check) {
            *why = "damaged: section " + std::to_string(index + 1) + " fails its checksum";
            return false;
        }
        const uint64_t most_length = uint64_t{host::memory_banks[0].size} + host::memory_banks[1].size + (1u << 24);
        if (kind < section_words || kind > section_banks || seen[kind] || encoding > encoding_zero_pages ||
            length > most_length || (encoding == encoding_raw && length != stored_length)) {
            *why = "damaged: section " + std::to_string(index + 1) + " is of no known kind, a repeated kind or a wrong length";
            return false;
        }
        seen[kind] = true;
        std::vector<uint8_t> bytes;
        if (encoding == encoding_raw) {
            bytes.assign(stored, stored + stored_length);
        } else if (!zero_pages_put_back(stored, static_cast<size_t>(stored_length), length, &bytes)) {
            *why = "damaged: section " + std::to_string(index + 1) + "'s pages do not add up";
            return false;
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
        } else if (kind == section_state) {
            if (bytes.size() != sizeof(shared_state)) {
                *why = "of another layout: its shared state block has " + std::to_string(bytes.size()) +
                       " bytes, this build's " + std::to_string(sizeof(shared_state));
                return false;
            }
            image->state = std::move(bytes);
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
    if (!seen[section_words] || !seen[section_state] || !seen[section_frames] || seen[section_banks] != image->with_data) {
        *why = "damaged: a section is missing";
        return false;
    }
    return true;
}

}  // namespace orvictl
