// Device images: what `orvictl save` writes and `--image` and `restore` read. A file of this
// layout (all numbers little-endian; docs/orvictl.md describes it):
//
//   header   "ORVIIMG\0", u32 format version, u32 section count
//   section  u32 kind, u32 encoding, u64 length (decoded), u64 stored length, u32 CRC-32 of the
//            stored bytes, u32 0; then the stored bytes
//
// Sections: the image's own words (device name, host, what it holds), the whole shared state
// block, the task lock's word as it was read, the library's own bytes in the heaps (each block
// header and each buffer's frame, as address-length-bytes pieces), and with --with-data every
// block in use whole (what its client wrote; a free block's leftovers are nobody's data).
// Encoding 0 stores the bytes as they are; 1 leaves out the 4 KB pages that are all zero, behind
// a bit per page; 2 and 3 are 0 and 1 compressed as one zstd frame (version 2 on). The reader takes nothing on trust: a file that is short,
// damaged, of another version, or whose pieces lie outside HEAP1 and HEAP2 is refused with the
// reason, before anything is made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvictl {

inline constexpr uint32_t image_format_version = 2;  // what save writes
inline constexpr uint32_t oldest_image_format_version = 1;  // version 1: no compressed sections

// Bytes at an address of the device's banks.
struct image_piece {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

// A block of bytes with its all-zero 4 KB pages left out: how an image holds the shared state
// block, most of which is zero (the record's unused slots, the indexes' pool). Kept so, a read
// never touches the pages that hold nothing.
struct paged_bytes {
    static constexpr uint32_t page_bytes = 4096;
    uint64_t length = 0;               // the whole block's
    std::vector<uint8_t> kept;         // a bit per page: 1 where its bytes are in `bytes`
    std::vector<uint8_t> bytes;        // the kept pages one after another (the last one may be short)

    // `data` with the pages that are all zero left out.
    static paged_bytes of(const uint8_t* data, size_t size);
    // Writes the kept pages to `to` (which has `length` bytes), and zeros over the pages left out
    // that start below `zero_below`: bytes that are already zero there may stay unwritten.
    void put(uint8_t* to, uint64_t zero_below) const;
    bool operator==(const paged_bytes&) const = default;
};

struct device_image {
    std::string device;     // the device's name when it was saved
    std::string host;       // "linux" or "win32": the host of the orvictl that saved it
    uint64_t saved_us = 0;  // when, in microseconds since 1970 (UTC)
    bool with_data = false;
    uint32_t layout = 0;    // the state block's layout version (host::state_layout_version; 0 in version 1)
    paged_bytes state;           // the shared state block, as this build lays it out
    uint32_t lock_holder = 0;    // the task lock's word as read before the save took the lock
    uint32_t lock_next = 0;      // the waiter it was to be handed to next
    std::vector<image_piece> frames;  // each block header and each buffer's frame
    std::vector<image_piece> banks;   // with data: every block in use, whole
};

std::vector<uint8_t> encode_image(const device_image& image);

// False, with the reason in `why`, for anything but a whole, sound image of this format version
// whose state block has this build's size and whose pieces lie in HEAP1 and HEAP2.
bool decode_image(const uint8_t* data, size_t size, device_image* image, std::string* why);

}  // namespace orvictl
