// A client program of the library as a driver would be one: linked with libwce_orvi.so, using
// only its exports. It borrows the internal memory (client id 16), prints the address it got,
// writes and reads it back when asked to ("touch"), and gives it back.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "wce_orvi.h"

int main(int argc, char** argv) {
    const bool touch = argc > 1 && std::strcmp(argv[1], "touch") == 0;
    const uint32_t address = orvi_malloc(0x10000, 16);
    std::printf("%x\n", address);
    if (address == 0) return 1;
    if (touch) {
        volatile uint32_t* word = reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(address));
        word[0x3FFF] = 0xA11CE;
        if (word[0x3FFF] != 0xA11CE) return 2;
    }
    orvi_free(address);
    return 0;
}
