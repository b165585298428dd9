// Shared set-up of the pathfinding tests: a blank world map and portal cache
// around each test, small map builders (chunks of one terrain, walls, water),
// the console lines the project logger writes meanwhile, and an assertion
// handler that throws.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/assert.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "game/world/block_placement.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/navigation/pathfinding.h"
#include "tests/game/world/world_test_support.h"
#include "tests/support/log_capture.h"

namespace tamrik::navigation_testing {

using tamrik::make_chunk;

// A blank world map and portal cache.
inline void reset_world() {
    reset_world_for_test();
    reset_portal_cache();
}

// A READY grass chunk that joins a chunk group, as generation leaves it.
inline Chunk* make_grouped_chunk(chunk_key key) {
    Chunk* chunk = make_chunk(key, ChunkGenerationState::FINALIZING);
    add_chunk_to_a_group_or_make_a_new_one(chunk);
    chunk->generation_state = ChunkGenerationState::READY;
    return chunk;
}

inline block_id wall(world_tile tile) {
    const BlockSpawnResult placed = spawn_wall(player_id{1}, tile);
    EXPECT_TRUE(placed.ok) << "wall at (" << tile.x << ", " << tile.y << ")";
    return placed.id;
}

inline void walls(std::initializer_list<world_tile> tiles) {
    for (const world_tile tile : tiles) wall(tile);
}

// Terrain is written before a chunk is READY; tests that shape a READY
// chunk's terrain do it before any search has read it.
inline void water(world_tile tile) {
    Chunk* chunk = get_chunk(tile);
    ASSERT_NE(chunk, nullptr);
    chunk->tiles[static_cast<std::size_t>(chunk_local_index(tile))] = TILE_TYPE::WATER;
}

// The console lines written while alive, through the project logger at the
// given level.
class ConsoleLines {
public:
    explicit ConsoleLines(Log_Level level) { context().log_level = level; }

    // The lines captured since the last call.
    std::vector<std::string> take() {
        std::vector<std::string> lines = capture_.texts();
        capture_.clear();
        return lines;
    }

private:
    Context_Scope scope_;  // restores the level after the capture is gone
    test::LogCapture capture_{test::LogCaptureScope::CONSOLE};
};

class NavigationTest : public ::testing::Test {
protected:
    void SetUp() override { reset_world(); }
    void TearDown() override { reset_world(); }
};

// Runs fn with an assertion handler that throws; the assertion text, or ""
// when nothing failed.
template <typename Fn>
std::string assertion_text(Fn&& fn) {
    Context_Scope scope;
    context().assertion_handler = [](std::string_view message, const Source_Code_Location&) {
        throw std::runtime_error(std::string(message));
    };
    try {
        fn();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

inline Path tiles(std::initializer_list<world_tile> list) { return Path(list); }

}  // namespace tamrik::navigation_testing

namespace tamrik {
// Readable failures for tiles and chunk keys.
inline void PrintTo(const world_tile& t, std::ostream* os) { *os << "(" << t.x << ", " << t.y << ")"; }
inline void PrintTo(const chunk_key& k, std::ostream* os) { *os << "(" << k.x << ", " << k.y << ")"; }
}  // namespace tamrik
