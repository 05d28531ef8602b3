// The scripted device of orvictl's golden files, made by an outside client of the library
// (libwce_orvi.so, or wce_orvi.dll): buffers in HEAP1, the big and the small heap, the graphics
// heap and the carve-out region, a hole, a refused request and a bad release (both take a
// snapshot). The same calls on either host leave the same device. Prints the addresses of the
// first two HEAP1 buffers as "first=0x..." and "second=0x..."; exit 1 when a call did not
// answer as the script expects.
#include <cstdio>

#include "wce_orvi.h"

namespace {

bool expect(bool holds, const char* what) {
    if (!holds) std::printf("unexpected: %s\n", what);
    return holds;
}

}  // namespace

int main() {
    const uint32_t first = orvi_malloc(100, 0);
    uint32_t second = orvi_malloc(5000, 0);
    const uint32_t third = orvi_malloc(0, 4);
    bool ok = expect(first != 0, "no HEAP1 buffer of 100 bytes for client 0") &&
              expect(second != 0, "no HEAP1 buffer of 5000 bytes for client 0") &&
              expect(third != 0, "no buffer of the default size for client 4") &&
              expect(orvi_malloc(0x10000, 9) != 0, "no big-heap buffer for client 9") &&
              expect(orvi_malloc(2000, 10) != 0, "no small-heap buffer for client 10") &&
              expect(orvi_malloc(0x1000, 3) != 0, "no graphics heap for client 3") &&
              expect(orvi_malloc(0x1000, 2) != 0, "no carve-out region for client 2") &&
              // Attribute 256: no heap carries it.
              expect(orvi_malloc(64, 12) == 0, "a buffer for client 12");
    if (!ok) return 1;
    orvi_free(second);
    second = orvi_malloc(3000, 1);  // the hole again, for another client
    if (!expect(second != 0, "no HEAP1 buffer of 3000 bytes for client 1")) return 1;
    orvi_free(third);  // two free blocks side by side, which the engine does not merge
    orvi_free(0x400);  // in no heap
    std::printf("first=0x%x\nsecond=0x%x\n", static_cast<unsigned>(first), static_cast<unsigned>(second));
    return 0;
}
