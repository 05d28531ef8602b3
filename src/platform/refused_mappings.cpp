/*
 * Turns a comma-separated list into a fixed table of addresses and answers lookups against it
 * without a lock. Parsing fills a local array first, so the shared table changes only once the
 * whole list has been read.
 */
#include "platform/refused_mappings.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t max_refused = 32;
// Atomic, so a lookup may overlap a reload; one that already read the old count can compare
// against old and new entries mixed.
std::atomic<uint32_t> refused_addresses[max_refused];
std::atomic<uint32_t> refused_count{0};

}  // namespace

void set_refused_mappings(const char* list, void (*report)(const char* format, ...)) {
    uint32_t parsed[max_refused];
    uint32_t count = 0;
    const char* text = list;
    while (text != nullptr && *text != 0) {
        const char* end = std::strchr(text, ',');
        const size_t length = end != nullptr ? static_cast<size_t>(end - text) : std::strlen(text);
        char item[32];
        if (length > 0 && length < sizeof item) {
            std::memcpy(item, text, length);
            item[length] = 0;
            char* rest = nullptr;
            // strtoull sets errno on overflow but never clears it.
            errno = 0;
            // Base 16 takes leading blanks and an optional 0x: "0x1000, 2000" yields 0x1000 and
            // 0x2000.
            const unsigned long long value = std::strtoull(item, &rest, 16);
            while (*rest == ' ') ++rest;
            if (errno == 0 && rest != item && *rest == 0 && value <= 0xFFFFFFFFull &&
                count < max_refused) {
                parsed[count++] = static_cast<uint32_t>(value);
            } else {
                report("wce_orvi: ORVI_SIM_FAIL_MAP: ignoring '%s'\n", item);
            }
        } else if (length > 0) {
            report("wce_orvi: ORVI_SIM_FAIL_MAP: ignoring an item of %u characters\n",
                   static_cast<unsigned>(length));
        }
        text = end != nullptr ? end + 1 : nullptr;
    }
    refused_count.store(0, std::memory_order_release);
    for (uint32_t i = 0; i < count; ++i) refused_addresses[i].store(parsed[i], std::memory_order_relaxed);
    // Published last: a lookup that acquires this count sees the entries stored before it.
    refused_count.store(count, std::memory_order_release);
}

// Compares the start address exactly: with 1000 listed, 0x1004 is not refused.
bool mapping_refused(uint32_t phys) {
    const uint32_t count = refused_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
        if (refused_addresses[i].load(std::memory_order_relaxed) == phys) return true;
    }
    return false;
}
