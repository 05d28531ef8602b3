// Debug lines of the library. When nobody reads the debug output the line is not even handed to
// the platform: allocation and release print on every call, and a call with a variable argument
// list is not free.
#pragma once

#include "platform/platform.h"

template <typename... Arguments>
inline void debug_line(const wide_char* format, Arguments... arguments) {
    if (os_debug_enabled() != 0) os_debug_print(format, arguments...);
}
