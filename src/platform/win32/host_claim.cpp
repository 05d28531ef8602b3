// Claims (platform.h) on Win32: a named mutex per claim and device, "orvi.<system>.claimN",
// taken with a wait of no time at all. WAIT_OBJECT_0, or WAIT_ABANDONED when the thread that held
// it ended without giving it back (its process terminated or was killed from outside), make it
// the caller's. A mutex nests on its owner thread, but the library never takes a claim that the
// thread holds already, so every other thread, of this process or any other, finds it held. When
// the holder's process was the last to have the mutex open, the mutex goes with it, and the next
// taker makes a fresh one that nobody holds: a dead holder either way.
#include <windows.h>

#include <cstdio>

#include "platform/host.h"
#include "platform/platform.h"

namespace {

// The mutex through which this process holds each claim, null when it holds none. Written only
// by the thread that takes or frees the claim.
HANDLE held[zik_claims] = {};

}  // namespace

uint32_t zik_claim_take(uint32_t claim) {
    const std::string& system = host::system_name();
    if (claim >= zik_claims || system.empty()) return 0;
    wchar_t name[128];
    const int length = std::swprintf(name, 128, L"orvi.%hs.claim%u", system.c_str(), claim);
    if (length < 0) return 0;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) return 0;
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return 0;
    }
    held[claim] = mutex;
    return 1;
}

void zik_claim_free(uint32_t claim) {
    if (claim >= zik_claims || held[claim] == nullptr) return;
    ReleaseMutex(held[claim]);
    CloseHandle(held[claim]);
    held[claim] = nullptr;
}
