#include "heap_manager/shared_state.h"

namespace {

constexpr shared_state make_initial_state() {
    shared_state initial{};
    constexpr id_attr_pair table[id_attr_pairs] = {
        {0, 1},   {21, 1},  {1, 1},   {2, 2},   {3, 64},  {4, 1},   {5, 1},   {19, 1},
        {15, 16}, {6, 1},   {7, 1},   {8, 1},   {9, 16},  {12, 256}, {10, 32}, {13, 1},
        {20, 1},  {14, 16}, {16, 512}, {17, 512}, {22, 1},  {23, 16}, {24, 1},  {25, 16},
    };
    for (uint32_t i = 0; i < id_attr_pairs; ++i) initial.id_attr_table[i] = table[i];
    return initial;
}

}  // namespace

constinit const shared_state shared_state_initial = make_initial_state();

shared_state* shared_state_block = nullptr;
