/*
 * Builds at compile time the starting bytes of the shared state block, all zero up to the client
 * id table, and defines the process's pointer to the block, null at first.
 */
#include "heap_manager/shared_state.h"

#include <bit>

namespace {

constexpr std::array<uint8_t, shared_state_image_bytes> make_initial_image() {
    constexpr std::array<id_attr_pair, id_attr_pairs> table = {{
        {0, 1},   {21, 1},  {1, 1},   {2, 2},   {3, 64},  {4, 1},   {5, 1},   {19, 1},
        {15, 16}, {6, 1},   {7, 1},   {8, 1},   {9, 16},  {12, 256}, {10, 32}, {13, 1},
        {20, 1},  {14, 16}, {16, 512}, {17, 512}, {22, 1},  {23, 16}, {24, 1},  {25, 16},
    }};
    const auto bytes = std::bit_cast<std::array<uint8_t, sizeof table>>(table);
    std::array<uint8_t, shared_state_image_bytes> image{};
    // The 24 pairs of 8 bytes fill the image's last 192 bytes.
    for (size_t i = 0; i < bytes.size(); ++i) image[offsetof(shared_state, id_attr_table) + i] = bytes[i];
    return image;
}

}  // namespace

constinit const std::array<uint8_t, shared_state_image_bytes> shared_state_image = make_initial_image();

shared_state* shared_state_block = nullptr;
