// Shared set-up of the world-map tests: a blank tilemap, group storage and id
// counters before and after each test, and an assertion handler that throws
// so a broken invariant can be observed.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/assert.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "game/world/block_placement.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"

namespace tamrik {

inline void reset_world_for_test() {
    shutdown_chunk_groups();
    reset_tilemap_chunks();
    reset_tilemap_chunk_group_storage();
    object_id_counters().block.store(1);
    object_id_counters().entity.store(1);
}

// A loaded chunk with every tile set to `terrain` and the given state.
inline Chunk* make_chunk(chunk_key key, ChunkGenerationState state = ChunkGenerationState::READY,
                         TILE_TYPE terrain = TILE_TYPE::GRASS) {
    Chunk* chunk = init_chunk(key);
    chunk->tiles.fill(terrain);
    chunk->generation_state = state;
    return chunk;
}

class WorldTest : public ::testing::Test {
protected:
    void SetUp() override { reset_world_for_test(); }
    void TearDown() override { reset_world_for_test(); }
};

// Runs fn with an assertion handler that throws; returns the assertion text,
// or "" when nothing failed.
template <typename Fn>
std::string assertion_text(Fn&& fn) {
    Assertion_Handler previous = context().assertion_handler;
    context().assertion_handler = [](std::string_view message, const Source_Code_Location&) {
        throw std::runtime_error(std::string(message));
    };
    std::string message;
    try {
        fn();
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    context().assertion_handler = previous;
    return message;
}

}  // namespace tamrik
