// The library's face to its clients: the entry notification, the lazy start-up that maps HEAP1
// and HEAP2 and registers the heaps of the memory plan, and the exports that start the library
// and answer from the region table.
#include "boundary/startup.h"

#include <cstring>
#include <initializer_list>

#include "heap_manager/decision_record.h"
#include "heap_manager/heap_registry.h"
#include "heap_manager/heap_repair.h"
#include "platform/platform.h"
#include "regions/exclusive_regions.h"
#include "wce_orvi.h"

namespace {

constexpr uint32_t system_wide_mapping = 0;

void write_plan(plan_index index, uint32_t base, uint32_t size, uint32_t attr) {
    region_rec& record = state().plan[index];
    record.base = base;
    record.size = size;
    record.attr = attr;
}

int32_t register_planned(plan_index index) {
    const region_rec& record = state().plan[index];
    return heap_register(record.base, record.size, record.attr);
}

uint32_t map_region(region_table_entry& entry, uint32_t phys, uint32_t size) {
    entry.size = size;
    entry.phys = phys;
    entry.virt = get_virtual_address(phys, size, system_wide_mapping);
    return entry.virt;
}

uint32_t roll_back() {
    shared_state& s = state();
    for (uint32_t index = 0; index < 2; ++index) {
        region_table_entry& entry = s.region_table[index];
        if (entry.virt == 0) continue;
        free_virtual_address(entry.virt, entry.size);
        entry.virt = 0;
    }
    return s.initialised;
}

uint32_t start_up() {
    shared_state& s = state();
    heap_state_reset();
    // The reset cleared the switch state: the next switch-on loads and resolves afresh.
    imem_forget_remote();
    std::memset(s.region_table, 0, sizeof s.region_table);

    if (map_region(s.region_table[0], heap1_phys, heap1_length) == 0) return roll_back();
    s.heap1_base = s.region_table[0].virt;
    s.heap1_size = s.region_table[0].size;
    write_plan(plan_heap1, s.heap1_base, s.heap1_size, 1);
    register_planned(plan_heap1);
    write_plan(plan_carve, s.heap1_base + s.heap1_size - carve_size, 0, 2);

    if (map_region(s.region_table[1], heap2_phys, heap2_length) == 0) return roll_back();
    s.heap2_base = s.region_table[1].virt;
    s.heap2_size = s.region_table[1].size;
    write_plan(plan_graphics, s.heap2_base, graphics_base_size, 64);
    write_plan(plan_4mb, s.heap2_base + graphics_base_size, heap_4mb_size, 16);
    write_plan(plan_big, s.heap2_base + big_heap_offset,
               s.heap2_size - big_heap_offset - small_heap_size, 16);
    write_plan(plan_small, s.heap2_base + s.heap2_size - small_heap_size, small_heap_size, 32);
    for (plan_index index : {plan_graphics, plan_small, plan_big, plan_4mb}) register_planned(index);
    write_plan(plan_imem, imem_base, imem_size, 512);
    register_planned(plan_imem);

    __atomic_store_n(&s.initialised, uint8_t{1}, __ATOMIC_RELEASE);
    return 1;
}

// Translates through the region table: the first entry whose `from` range holds the address.
uint32_t translate(uint32_t address, uint32_t region_table_entry::*from,
                   uint32_t region_table_entry::*to) {
    if (address == 0 || ensure_initialized() == 0) return 0;
    for (const region_table_entry& entry : state().region_table) {
        if (address - entry.*from < entry.size) return entry.*to + (address - entry.*from);
    }
    return 0;
}

}  // namespace

uint32_t orvi_library_entry(uint32_t reason) {
    if (reason == library_process_attach) {
        os_disable_thread_library_calls();
        shared_state_block = static_cast<shared_state*>(
            os_shared_section(shared_state_image.data(), shared_state_image_bytes, sizeof(shared_state)));
        index_pool_block = &shared_state_block->indexes;
    }
    return 1;
}

namespace {

// The first call of the device, or one racing it. Out of line: every later call only reads the
// flag.
[[gnu::noinline]] uint32_t start_up_once() {
    shared_state& s = state();
    // The block heap refuses to work in interrupt context, so a start-up there would register
    // no general heap and leave the library started without them for good: it waits instead
    // for a call outside interrupt context.
    if (zik_is_in_irq_mode() != 0) return 0;
    // First calls may race from any thread of any process: the task lock lets one of them run
    // start-up while the others wait and then find the library started.
    heap_manager_lock();
    const uint32_t started = s.initialised != 0 ? s.initialised : start_up();
    zik_task_free();
    return started;
}

}  // namespace

uint32_t ensure_initialized() {
    const uint32_t started = __atomic_load_n(&state().initialised, __ATOMIC_ACQUIRE);
    return started != 0 ? started : start_up_once();
}

extern "C" uint32_t orvi_boot_init() {
    if (ensure_initialized() != 0) return 1;
    decide_unlocked(decision_boot_failed, {});
    return 0;
}

extern "C" void orvi_free(uint32_t address) {
    if (ensure_initialized() != 0) release_ptr(address);
}

extern "C" uint32_t orvi_get_phys_addr(uint32_t virtual_address) {
    return translate(virtual_address, &region_table_entry::virt, &region_table_entry::phys);
}

extern "C" uint32_t orvi_get_virt_addr(uint32_t physical_address) {
    return translate(physical_address, &region_table_entry::phys, &region_table_entry::virt);
}

extern "C" uint32_t orvi_malloc(uint32_t size, uint32_t id) {
    report_id_totals(id);
    if (ensure_initialized() == 0) return 0;
    return alloc_by_id(size, id);
}
