// The translation window: 13 MB of physical memory at 0xAC000000 that each process maps for
// itself on its first orvi_phys_to_virt inside it, and keeps until it ends. Neither function
// starts the library; only a refusal touches the shared state block, to record its report.
#include <atomic>
#include <mutex>

#include "regions/recorded_fatal_report.h"
#include "platform/memory_map.h"
#include "platform/platform.h"
#include "wce_orvi.h"

namespace {

constexpr uint32_t untranslatable = 0xFFFFFFFF;
constexpr uint32_t per_process_mapping = 1;

struct window_entry {
    std::atomic<uint32_t> virt;  // this process's mapping; 0 until mapped
    uint32_t phys;
    uint32_t size;
};

window_entry window_table[] = {{0, window_phys, window_length}};

// Threads of one process making their first call at once map the window once.
std::mutex window_mapping;

uint32_t mapped_window(window_entry& entry) {
    uint32_t virt = entry.virt.load(std::memory_order_acquire);
    if (virt != 0) return virt;
    std::lock_guard<std::mutex> hold(window_mapping);
    virt = entry.virt.load(std::memory_order_relaxed);
    if (virt == 0) {
        virt = get_virtual_address(entry.phys, entry.size, per_process_mapping);
        if (virt != 0) entry.virt.store(virt, std::memory_order_release);
    }
    return virt;
}

}  // namespace

extern "C" uint32_t orvi_phys_to_virt(uint32_t physical_address) {
    for (window_entry& entry : window_table) {
        if (physical_address - entry.phys >= entry.size) continue;
        const uint32_t virt = mapped_window(entry);
        if (virt == 0) break;
        return virt + (physical_address - entry.phys);
    }
    recorded_fatal_report(__FILE_NAME__, __LINE__);
    return untranslatable;
}

extern "C" uint32_t orvi_virt_to_phys(uint32_t virtual_address) {
    for (const window_entry& entry : window_table) {
        const uint32_t virt = entry.virt.load(std::memory_order_acquire);
        if (virt != 0 && virtual_address - virt < entry.size) {
            return entry.phys + (virtual_address - virt);
        }
    }
    recorded_fatal_report(__FILE_NAME__, __LINE__);
    return untranslatable;
}
