// Checksums whose input length is a number of bits: whole bytes first, then the most
// significant bits of one more byte. Both keep no state.
#pragma once

#include <cstdint>

// CRC-16 with polynomial 0x1021, start 0xFFFF, final XOR 0xFFFF, most significant bit first
// (over whole bytes: CRC-16/GENIBUS).
uint16_t crc16_bits(const void* data, uint16_t bits);

// CRC-32 with polynomial 0x04C11DB7 from `seed`, most significant bit first, no final
// inversion (with seed 0xFFFFFFFF over whole bytes: CRC-32/MPEG-2).
uint32_t crc32_bits(const void* data, uint16_t bits, uint32_t seed);

// crc16_bits over a NUL-terminated name (8 bits a character): the tag a block header records.
uint16_t source_file_tag(const char* file);
