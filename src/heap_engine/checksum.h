// Checksums whose input length is a number of bits: whole bytes first, then the most
// significant bits of one more byte. Both keep no state. They are constexpr so that the tag of
// a source file name can be worked out at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace checksum_detail {

template <typename Word, Word polynomial>
constexpr Word shift_bit(Word value, bool bit) {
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

template <typename Word, Word polynomial>
inline constexpr std::array<Word, 256> table = make_table<Word, polynomial>();

// slices[k][i]: byte i followed by k zero bytes. Four independent lookups then take four bytes
// at once instead of four dependent steps.
template <typename Word, Word polynomial>
constexpr std::array<std::array<Word, 256>, 4> make_slices() {
    std::array<std::array<Word, 256>, 4> slices{};
    slices[0] = table<Word, polynomial>;
    for (int k = 1; k < 4; ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            const Word previous = slices[k - 1][i];
            slices[k][i] = static_cast<Word>((previous << 8) ^
                                             table<Word, polynomial>[previous >> (sizeof(Word) * 8 - 8)]);
        }
    }
    return slices;
}

template <typename Word, Word polynomial>
inline constexpr auto slices = make_slices<Word, polynomial>();

// partial[r][t]: t placed in the top r bits and passed through r single-bit steps, for the
// 1 to 7 bits of a last, partial byte.
template <typename Word, Word polynomial>
constexpr std::array<std::array<Word, 128>, 8> make_partial() {
    std::array<std::array<Word, 128>, 8> partial{};
    for (int r = 1; r < 8; ++r) {
        for (unsigned t = 0; t < (1u << r); ++t) {
            Word value = static_cast<Word>(Word(t) << (sizeof(Word) * 8 - r));
            for (int step = 0; step < r; ++step) value = shift_bit<Word, polynomial>(value, false);
            partial[r][t] = value;
        }
    }
    return partial;
}

template <typename Word, Word polynomial>
inline constexpr auto partial = make_partial<Word, polynomial>();

template <typename Word, Word polynomial, typename Byte>
constexpr Word crc_bits(const Byte* bytes, uint16_t bits, Word value) {
    constexpr int width = sizeof(Word) * 8;
    if constexpr (width == 32) {
        for (; bits >= 32; bits = static_cast<uint16_t>(bits - 32), bytes += 4) {
            const Word x = value ^ (Word(static_cast<uint8_t>(bytes[0])) << 24 |
                                    Word(static_cast<uint8_t>(bytes[1])) << 16 |
                                    Word(static_cast<uint8_t>(bytes[2])) << 8 |
                                    Word(static_cast<uint8_t>(bytes[3])));
            const auto& slice = slices<Word, polynomial>;
            value = slice[3][x >> 24] ^ slice[2][(x >> 16) & 0xFF] ^ slice[1][(x >> 8) & 0xFF] ^
                    slice[0][x & 0xFF];
        }
    }
    for (; bits >= 8; bits = static_cast<uint16_t>(bits - 8)) {
        const uint8_t byte = static_cast<uint8_t>(*bytes++);
        value = static_cast<Word>(table<Word, polynomial>[((value >> (width - 8)) ^ byte) & 0xFF] ^
                                  (value << 8));
    }
    if (bits > 0) {
        const unsigned top = (value >> (width - bits)) ^ (static_cast<uint8_t>(*bytes) >> (8 - bits));
        value = static_cast<Word>((value << bits) ^ partial<Word, polynomial>[bits][top]);
    }
    return value;
}

}  // namespace checksum_detail

// CRC-16 with polynomial 0x1021, start 0xFFFF, final XOR 0xFFFF, most significant bit first
// (over whole bytes: CRC-16/GENIBUS).
constexpr uint16_t crc16_bits(const uint8_t* data, uint16_t bits) {
    return static_cast<uint16_t>(
        checksum_detail::crc_bits<uint16_t, 0x1021>(data, bits, 0xFFFF) ^ 0xFFFF);
}

// CRC-32 with polynomial 0x04C11DB7 from `seed`, most significant bit first, no final
// inversion (with seed 0xFFFFFFFF over whole bytes: CRC-32/MPEG-2).
constexpr uint32_t crc32_bits(const uint8_t* data, uint16_t bits, uint32_t seed) {
    return checksum_detail::crc_bits<uint32_t, 0x04C11DB7u>(data, bits, seed);
}

// crc32_bits over a fixed number of bits from a fixed seed, for a hot path. The CRC is linear: its
// value is the seed's own contribution XOR one contribution per input byte, which depends only on
// the byte and its position. So a table per position gives one independent lookup per byte instead
// of a chain of dependent steps. The last table ignores the bits of a partial byte past the end.
template <uint16_t bits, uint32_t seed>
class crc32_fixed {
    static constexpr uint16_t length = (bits + 7) / 8;

    static constexpr uint32_t of_one_byte(uint16_t position, uint8_t value) {
        std::array<uint8_t, length> message{};
        message[position] = value;
        return crc32_bits(message.data(), bits, 0);
    }
    static constexpr std::array<std::array<uint32_t, 256>, length> make_tables() {
        std::array<std::array<uint32_t, 256>, length> tables{};
        for (uint16_t position = 0; position < length; ++position) {
            for (unsigned value = 0; value < 256; ++value) {
                tables[position][value] = of_one_byte(position, static_cast<uint8_t>(value));
            }
        }
        return tables;
    }
    static constexpr uint32_t seed_part() {
        const std::array<uint8_t, length> zeros{};
        return crc32_bits(zeros.data(), bits, seed);
    }
    static constexpr auto tables = make_tables();

    template <size_t... positions>
    static uint32_t combine(const uint8_t* bytes, std::index_sequence<positions...>) {
        return (seed_part() ^ ... ^ tables[positions][bytes[positions]]);
    }

public:
    static uint32_t of(const void* data) {
        return combine(static_cast<const uint8_t*>(data), std::make_index_sequence<length>{});
    }
};

inline uint16_t crc16_bits(const void* data, uint16_t bits) {
    return crc16_bits(static_cast<const uint8_t*>(data), bits);
}
inline uint32_t crc32_bits(const void* data, uint16_t bits, uint32_t seed) {
    return crc32_bits(static_cast<const uint8_t*>(data), bits, seed);
}

// crc16_bits over a NUL-terminated name (8 bits a character): the tag a block header records.
constexpr uint16_t source_file_tag(const char* file) {
    uint16_t length = 0;
    while (file[length] != '\0') ++length;
    return static_cast<uint16_t>(
        checksum_detail::crc_bits<uint16_t, 0x1021>(file, static_cast<uint16_t>(8 * length), 0xFFFF) ^
        0xFFFF);
}
