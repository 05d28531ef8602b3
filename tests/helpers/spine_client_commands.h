// A small command-driven client of the library for the multi-process tests of the allocation
// spine. It runs the commands of its argument list in order and prints one line per result:
//
//   boot                      -> "boot N"
//   alloc SIZE ID             -> "alloc 0xADDR"         ($ stands for this address afterwards)
//   free ADDR                 -> "free"
//   write ADDR BYTE           -> "write"                (one byte)
//   fill ADDR BYTE COUNT      -> "fill"
//   check ADDR BYTE COUNT     -> "check ok" or "check bad OFFSET" (exit status 1)
//   read ADDR                 -> "read 0xBB"
//   virt PHYS / phys VIRT     -> "virt 0xADDR" / "phys 0xADDR"
//   ready PATH                -> creates PATH (tells the test this client is waiting)
//   await PATH                -> waits until PATH exists
//   churn ID STEPS SEED       -> allocates and releases for client ID, checking that nobody else
//                                writes into its buffers; prints "held TOTAL" and then one
//                                "addr 0xADDR" line per buffer it still holds (exit status 1 when
//                                a buffer was overwritten or an allocation failed)
//
// Numbers take C notation (0x for hexadecimal). Included by spine_client_dyn.cpp, which loads
// libwce_orvi.so like an outside client, and by spine_client.cpp, which links the library's
// objects; both reach the library only through its seven exports.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "wce_orvi.h"

namespace spine_client {

inline uint8_t* bytes_at(uint32_t address) {
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

inline int run_churn(uint32_t id, uint32_t steps, uint32_t seed) {
    std::mt19937 random(seed);
    const uint8_t pattern = static_cast<uint8_t>(0x5A ^ id);
    std::vector<std::pair<uint32_t, uint32_t>> held;
    uint32_t total = 0;
    int status = 0;
    for (uint32_t step = 0; step < steps; ++step) {
        if (held.size() < 10 && random() % 3 != 0) {
            const uint32_t size = random() % 5000;
            const uint32_t buffer = orvi_malloc(size, id);
            if (buffer == 0) {
                std::printf("alloc failed %u\n", size);
                status = 1;
                continue;
            }
            std::memset(bytes_at(buffer), pattern, size);
            held.emplace_back(buffer, size);
            total += size;
        } else if (!held.empty()) {
            const size_t pick = random() % held.size();
            const auto [buffer, size] = held[pick];
            for (uint32_t i = 0; i < size; ++i) {
                if (bytes_at(buffer)[i] != pattern) {
                    std::printf("overwritten 0x%x at %u\n", buffer, i);
                    status = 1;
                    break;
                }
            }
            orvi_free(buffer);
            total -= size;
            held.erase(held.begin() + static_cast<long>(pick));
        }
    }
    std::printf("held %u\n", total);
    for (const auto& entry : held) std::printf("addr 0x%x\n", entry.first);
    return status;
}

inline int run(int argc, char** argv) {
    uint32_t last = 0;
    int status = 0;
    int i = 1;
    auto next = [&](bool* ok) -> std::string {
        if (i >= argc) {
            *ok = false;
            return "";
        }
        return argv[i++];
    };
    auto number = [&](bool* ok) -> uint32_t {
        const std::string text = next(ok);
        if (!*ok) return 0;
        if (text == "$") return last;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
        if (end == text.c_str() || *end != 0 || value > 0xFFFFFFFFull) *ok = false;
        return static_cast<uint32_t>(value);
    };
    while (i < argc) {
        bool ok = true;
        const std::string command = next(&ok);
        if (command == "boot") {
            std::printf("boot %u\n", orvi_boot_init());
        } else if (command == "alloc") {
            const uint32_t size = number(&ok);
            const uint32_t id = number(&ok);
            if (ok) {
                last = orvi_malloc(size, id);
                std::printf("alloc 0x%x\n", last);
            }
        } else if (command == "free") {
            const uint32_t address = number(&ok);
            if (ok) {
                orvi_free(address);
                std::printf("free\n");
            }
        } else if (command == "fill" || command == "check") {
            const uint32_t address = number(&ok);
            const uint32_t value = number(&ok);
            const uint32_t count = number(&ok);
            if (ok && command == "fill") {
                std::memset(bytes_at(address), static_cast<int>(value), count);
                std::printf("fill\n");
            } else if (ok) {
                uint32_t offset = 0;
                while (offset < count && bytes_at(address)[offset] == value) ++offset;
                if (offset == count) {
                    std::printf("check ok\n");
                } else {
                    std::printf("check bad %u\n", offset);
                    status = 1;
                }
            }
        } else if (command == "write") {
            const uint32_t address = number(&ok);
            const uint32_t value = number(&ok);
            if (ok) {
                bytes_at(address)[0] = static_cast<uint8_t>(value);
                std::printf("write\n");
            }
        } else if (command == "read") {
            const uint32_t address = number(&ok);
            if (ok) std::printf("read 0x%02x\n", bytes_at(address)[0]);
        } else if (command == "virt") {
            const uint32_t phys = number(&ok);
            if (ok) std::printf("virt 0x%x\n", orvi_get_virt_addr(phys));
        } else if (command == "phys") {
            const uint32_t virt = number(&ok);
            if (ok) std::printf("phys 0x%x\n", orvi_get_phys_addr(virt));
        } else if (command == "ready") {
            const std::string path = next(&ok);
            if (ok) {
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
                if (fd >= 0) close(fd);
                ok = fd >= 0;
            }
        } else if (command == "await") {
            const std::string path = next(&ok);
            struct stat info;
            while (ok && stat(path.c_str(), &info) != 0) sched_yield();
        } else if (command == "churn") {
            const uint32_t id = number(&ok);
            const uint32_t steps = number(&ok);
            const uint32_t seed = number(&ok);
            if (ok && run_churn(id, steps, seed) != 0) status = 1;
        } else {
            ok = false;
        }
        std::fflush(stdout);
        if (!ok) {
            std::fprintf(stderr, "spine_client: bad command '%s'\n", command.c_str());
            return 2;
        }
    }
    return status;
}

}  // namespace spine_client
