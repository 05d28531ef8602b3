// The two POSIX calls of the environment that the tests use, for the Win32 build of the tests
// (included ahead of every test source there). _putenv_s changes the C runtime's copy and the
// process's environment both, so the library and the helpers a test starts see the change.
#pragma once

#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (overwrite == 0 && getenv(name) != nullptr) return 0;
    return _putenv_s(name, value);
}

inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
