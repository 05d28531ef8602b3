/*
 * Computes CRC-16 and CRC-32 over a length given in bits. Both entry points share crc_bits, which
 * takes whole bytes through a table built at compile time and the last partial byte through
 * shift_bit.
 */
#include "heap_engine/checksum.h"

#include <array>
#include <cstring>

namespace {

template <typename Word, Word polynomial>
constexpr Word shift_bit(Word value, bool bit) {
    // With a 16-bit word, 0x8000 and a 0 bit differ at the top, so the shifted value 0 is XORed
    // with 0x1021.
    constexpr Word top = Word{1} << (sizeof(Word) * 8 - 1);
    const bool differs = bit != ((value & top) != 0);
    return static_cast<Word>(differs ? (value << 1) ^ polynomial : value << 1);
}

// Entry i is i placed in the top byte and passed through eight single-bit steps.
template <typename Word, Word polynomial>
constexpr std::array<Word, 256> make_table() {
    std::array<Word, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        Word value = static_cast<Word>(Word(i) << (sizeof(Word) * 8 - 8));
        for (int step = 0; step < 8; ++step) value = shift_bit<Word, polynomial>(value, false);
        table[i] = value;
    }
    return table;
}

constexpr auto crc16_table = make_table<uint16_t, 0x1021>();
constexpr auto crc32_table = make_table<uint32_t, 0x04C11DB7u>();

template <typename Word, Word polynomial, const std::array<Word, 256>& table>
Word crc_bits(const uint8_t* bytes, uint16_t bits, Word value) {
    constexpr int top_shift = sizeof(Word) * 8 - 8;
    for (; bits >= 8; bits = static_cast<uint16_t>(bits - 8)) {
        value = static_cast<Word>(table[((value >> top_shift) ^ *bytes++) & 0xFF] ^ (value << 8));
    }
    // With bits = 11, one table step leaves 3, and bits 7, 6 and 5 of the next byte follow.
    for (int bit = 7; bits > 0; --bits, --bit) {
        value = shift_bit<Word, polynomial>(value, ((*bytes >> bit) & 1) != 0);
    }
    return value;
}

}  // namespace

// Zero bits give 0, since the start value and the final XOR cancel.
uint16_t crc16_bits(const void* data, uint16_t bits) {
    const auto value = crc_bits<uint16_t, 0x1021, crc16_table>(static_cast<const uint8_t*>(data),
                                                               bits, 0xFFFF);
    return static_cast<uint16_t>(value ^ 0xFFFF);
}

uint32_t crc32_bits(const void* data, uint16_t bits, uint32_t seed) {
    return crc_bits<uint32_t, 0x04C11DB7u, crc32_table>(static_cast<const uint8_t*>(data), bits,
                                                        seed);
}

// Names must stay below 8192 characters so that the bit count fits in 16 bits.
uint16_t source_file_tag(const char* file) {
    return crc16_bits(file, static_cast<uint16_t>(8 * std::strlen(file)));
}
