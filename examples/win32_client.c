/* A Windows client of wce_orvi.dll that knows nothing but the DLL, its header and its ordinals:
 * it loads the DLL with LoadLibraryW, takes orvi_malloc by its ordinal (5, from wce_orvi.def)
 * and orvi_free by its name, writes a buffer and gives it back.
 *
 *   i686-w64-mingw32-gcc win32_client.c -o win32_client.exe && wine win32_client.exe
 *
 * Prints "buffer 0x<address>" and exits 0 when all went well. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "wce_orvi.h"

typedef uint32_t(orvi_malloc_fn)(uint32_t size, uint32_t id);
typedef void(orvi_free_fn)(uint32_t address);

int main(void) {
    HMODULE library = LoadLibraryW(L"wce_orvi.dll");
    if (library == NULL) {
        fprintf(stderr, "cannot load wce_orvi.dll: error %lu\n", GetLastError());
        return 1;
    }
    /* The cast through a generic function pointer is how a DLL's entry points are taken. */
    orvi_malloc_fn* allocate = (orvi_malloc_fn*)(void (*)(void))GetProcAddress(library, MAKEINTRESOURCEA(5));
    orvi_free_fn* release = (orvi_free_fn*)(void (*)(void))GetProcAddress(library, "orvi_free");
    if (allocate == NULL || release == NULL) {
        fprintf(stderr, "wce_orvi.dll lacks ordinal 5 or orvi_free\n");
        return 1;
    }
    const uint32_t size = 4096;
    const uint32_t buffer = allocate(size, 0); /* client id 0: the general heap of HEAP1 */
    if (buffer == 0 || buffer % 1024 != 0) {
        fprintf(stderr, "orvi_malloc by ordinal gave 0x%lx\n", (unsigned long)buffer);
        return 1;
    }
    memset((void*)(uintptr_t)buffer, 0x5A, size);
    printf("buffer 0x%lx\n", (unsigned long)buffer);
    release(buffer);
    return 0;
}
