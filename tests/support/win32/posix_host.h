// What the Win32 build of the tests, helpers and model check takes for granted from POSIX
// (included ahead of each of their sources there):
// - setenv and unsetenv; _putenv_s changes the C runtime's copy and the process's environment
//   both, so the library and the helpers a test starts see the change;
// - standard output that writes what it is given: the helpers' lines end in "\n" alone, as the
//   tests that read them expect.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (overwrite == 0 && getenv(name) != nullptr) return 0;
    return _putenv_s(name, value);
}

inline int unsetenv(const char* name) { return _putenv_s(name, ""); }

inline const int standard_output_binary = _setmode(_fileno(stdout), _O_BINARY);
