/* wce_orvi: large, physically contiguous, 1 KB-aligned buffers for the drivers and processes of
 * the device, and translation of their addresses between virtual and physical.
 *
 * A client names itself by a client id (0 to 25) and gets buffers from the heap that the id's
 * attribute selects. Every address is a 32-bit number; 0 (or 0xFFFFFFFF for the translation
 * window) means refused. All state is shared by every process of the device: a buffer allocated
 * in one process may be used and released in another at the same address. */
#ifndef WCE_ORVI_H
#define WCE_ORVI_H

#include <stdint.h>

#if defined(ORVI_BUILDING_LIBRARY)
#define ORVI_API __attribute__((visibility("default")))
#else
#define ORVI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the library if it is not started yet. 1 when it is started, 0 when start-up failed. */
ORVI_API uint32_t orvi_boot_init(void);

/* Gives back a buffer that orvi_malloc handed out. 0, addresses in no heap and addresses that are
 * not a live buffer are counted in the failure record and otherwise ignored. */
ORVI_API void orvi_free(uint32_t address);

/* Physical address of a virtual address in HEAP1 or HEAP2; 0 when it lies in neither. */
ORVI_API uint32_t orvi_get_phys_addr(uint32_t virtual_address);

/* Virtual address of a physical address in HEAP1 or HEAP2; 0 when it lies in neither. */
ORVI_API uint32_t orvi_get_virt_addr(uint32_t physical_address);

/* A buffer of `size` bytes for client `id`, 1 KB-aligned in the general heaps; 0 when refused.
 * The id 99 prints the per-client report and returns 0. */
ORVI_API uint32_t orvi_malloc(uint32_t size, uint32_t id);

/* Virtual address of a physical address in the translation window (13 MB at 0xAC000000), mapped
 * in this process on first use; 0xFFFFFFFF (and a fatal report) for any other address. */
ORVI_API uint32_t orvi_phys_to_virt(uint32_t physical_address);

/* Physical address of a virtual address of this process's translation window; 0xFFFFFFFF (and a
 * fatal report) when the window is not mapped here or the address lies outside it. */
ORVI_API uint32_t orvi_virt_to_phys(uint32_t virtual_address);

#ifdef __cplusplus
}
#endif

#endif
