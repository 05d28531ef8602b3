// libFuzzer target: orvictl's reader of device images (tools/orvictl/image.h). Any input is
// either refused with a reason or read as a whole image whose pieces lie in HEAP1 and HEAP2;
// what it read writes back to an image that reads the same. Anything else aborts.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image.h"
#include "platform/host.h"

namespace {

bool inside_heap_banks(const orvictl::image_piece& piece) {
    for (uint32_t bank = 0; bank < 2; ++bank) {
        const host::memory_bank& b = host::memory_banks[bank];
        if (piece.address >= b.system_virt && piece.bytes.size() <= b.size &&
            piece.address - b.system_virt <= b.size - piece.bytes.size()) {
            return true;
        }
    }
    return false;
}

bool same(const orvictl::device_image& a, const orvictl::device_image& b) {
    const auto same_pieces = [](const std::vector<orvictl::image_piece>& x, const std::vector<orvictl::image_piece>& y) {
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) {
            if (x[i].address != y[i].address || x[i].bytes != y[i].bytes) return false;
        }
        return true;
    };
    return a.device == b.device && a.host == b.host && a.saved_us == b.saved_us && a.with_data == b.with_data &&
           a.state == b.state && a.lock_holder == b.lock_holder && a.lock_next == b.lock_next &&
           same_pieces(a.frames, b.frames) && same_pieces(a.banks, b.banks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvictl::device_image image;
    std::string why;
    if (!orvictl::decode_image(data, size, &image, &why)) {
        if (why.empty()) {
            std::fprintf(stderr, "orvi_image_fuzz: refused without a reason\n");
            std::abort();
        }
        return 0;
    }
    for (const auto* pieces : {&image.frames, &image.banks}) {
        for (const orvictl::image_piece& piece : *pieces) {
            if (!inside_heap_banks(piece)) std::abort();
        }
    }
    const std::vector<uint8_t> again = orvictl::encode_image(image);
    orvictl::device_image reread;
    if (!orvictl::decode_image(again.data(), again.size(), &reread, &why) || !same(image, reread)) {
        std::fprintf(stderr, "orvi_image_fuzz: an image read does not write back the same: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
