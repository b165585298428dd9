// The tables of a tile search: came_from, g_score and f_score as flat arrays
// over the 1,024 tiles of the search chunk (a tile search never leaves it),
// with the list of touched tiles so a reset costs only what the search used.
// A tile not yet touched reads as PATH_SCORE_MISSING, as a missing hash-table
// key would.
//
// One record per thread (`acquire_tile_search_scratch`), held by one search
// at a time; `release_tile_search_scratch` resets it. Internal to
// game/navigation.
#pragma once

#include <array>

#include "engine/math.h"
#include "engine/types.h"
#include "game/world/chunk.h"
#include "game/navigation/path_heap.h"

namespace tamrik {

struct TileSearchScratch {
    std::array<f32, CHUNK_TILE_COUNT> g;
    std::array<f32, CHUNK_TILE_COUNT> f;
    std::array<u16, CHUNK_TILE_COUNT> came_from{};
    std::array<u16, CHUNK_TILE_COUNT> touched{};
    s64 touched_count = 0;
    bool busy = false;

    TileSearchScratch() {
        g.fill(PATH_SCORE_MISSING);
        f.fill(PATH_SCORE_MISSING);
    }

    f32 g_at(s64 index) const { return g[static_cast<std::size_t>(index)]; }

    void set(s64 index, s64 from, f32 g_value, f32 f_value) {
        const std::size_t i = static_cast<std::size_t>(index);
        if (g[i] == PATH_SCORE_MISSING && f[i] == PATH_SCORE_MISSING) {
            touched[static_cast<std::size_t>(touched_count++)] = static_cast<u16>(index);
        }
        came_from[i] = static_cast<u16>(from);
        g[i] = g_value;
        f[i] = f_value;
    }

    void reset() {
        for (s64 k = 0; k < touched_count; ++k) {
            const std::size_t i = touched[static_cast<std::size_t>(k)];
            g[i] = PATH_SCORE_MISSING;
            f[i] = PATH_SCORE_MISSING;
        }
        touched_count = 0;
    }

    // The f-score of a queued key, all of which lie in the chunk at base.
    auto f_lookup(world_tile base) const {
        return [this, base](vec2l key) {
            return f[static_cast<std::size_t>((key.y - base.y) * CHUNK_SIDE_TILES + (key.x - base.x))];
        };
    }
};

TileSearchScratch& acquire_tile_search_scratch();
void release_tile_search_scratch(TileSearchScratch& scratch);

}  // namespace tamrik
