// Small text helpers for the test programs and the helper processes they start, which talk to
// each other in words and hexadecimal numbers. Header-only: helpers link no test support.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace orvi_test {

// The parts of `text` between separators; a separator at the end adds no empty part.
inline std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator)) parts.push_back(part);
    return parts;
}

// A hexadecimal number as the debug lines and the helpers print it (no 0x needed).
inline uint32_t parse_hex(const std::string& text) {
    return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
}

}  // namespace orvi_test
