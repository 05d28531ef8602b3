/* basic_client: a driver's round trip with wce_orvi. It starts the library, takes a buffer for
 * its client id, translates the buffer's address to physical and back, writes and reads the
 * buffer, and gives it back. Then it borrows the internal memory (client id 16), which the
 * library switches on through the remote client library vandrel.dll (libvandrel.so, found
 * beside libwce_orvi.so), and gives that back too.
 *
 * It runs on the simulated device that ORVI_SYSTEM names ("default" when unset); ORVI_DEBUG=off
 * silences the library's debug lines. Exit status 0 when every step gave the expected result,
 * 1 otherwise. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <wce_orvi.h>

enum {
    client_id = 0, /* HEAP1's general heap */
    internal_memory_client_id = 16,
    buffer_size = 64 * 1024,
};

static int fail(const char* what) {
    fprintf(stderr, "basic_client: %s\n", what);
    return 1;
}

int main(void) {
    const char* device = getenv("ORVI_SYSTEM");
    printf("device %s\n", device != NULL && *device != 0 ? device : "default");

    if (orvi_boot_init() != 1) return fail("orvi_boot_init() failed: the library did not start");
    printf("orvi_boot_init() = 1\n");

    const uint32_t buffer = orvi_malloc(buffer_size, client_id);
    printf("orvi_malloc(0x%x, %d) = 0x%08x\n", (unsigned)buffer_size, client_id, (unsigned)buffer);
    if (buffer == 0) return fail("orvi_malloc refused the buffer");
    if (buffer % 1024 != 0) return fail("the buffer does not start on a 1 KB boundary");

    const uint32_t physical = orvi_get_phys_addr(buffer);
    printf("orvi_get_phys_addr(0x%08x) = 0x%08x\n", (unsigned)buffer, (unsigned)physical);
    if (physical == 0) return fail("orvi_get_phys_addr found no physical address");
    const uint32_t virtual_address = orvi_get_virt_addr(physical);
    printf("orvi_get_virt_addr(0x%08x) = 0x%08x\n", (unsigned)physical, (unsigned)virtual_address);
    if (virtual_address != buffer) return fail("orvi_get_virt_addr did not give the buffer back");

    /* The address is usable as it is, in this process and in every other one of the device. */
    volatile uint8_t* bytes = (volatile uint8_t*)(uintptr_t)buffer;
    for (uint32_t i = 0; i < buffer_size; ++i) bytes[i] = (uint8_t)(i * 7u + 1u);
    for (uint32_t i = 0; i < buffer_size; ++i) {
        if (bytes[i] != (uint8_t)(i * 7u + 1u)) {
            return fail("the buffer did not keep what was written");
        }
    }
    printf("wrote and read back 0x%x bytes\n", (unsigned)buffer_size);

    orvi_free(buffer);
    printf("orvi_free(0x%08x)\n", (unsigned)buffer);

    /* The internal memory lends one buffer at a time, at its base. Its bytes are left alone here:
     * a sanitizer build of the host keeps that address range for itself. */
    const uint32_t internal = orvi_malloc(4096, internal_memory_client_id);
    printf("orvi_malloc(0x1000, %d) = 0x%08x\n", internal_memory_client_id, (unsigned)internal);
    if (internal == 0) {
        return fail("the internal memory was refused: is libvandrel.so beside libwce_orvi.so?");
    }
    orvi_free(internal);
    printf("orvi_free(0x%08x)\n", (unsigned)internal);

    printf("done\n");
    return 0;
}
