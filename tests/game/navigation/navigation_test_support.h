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

namespace tamrik::navigation_testing {

inline void reset_world() {
    shutdown_chunk_groups();
    reset_tilemap_chunks();
    reset_tilemap_chunk_group_storage();
    reset_portal_cache();
    object_id_counters().block.store(1);
    object_id_counters().entity.store(1);
}

// A READY chunk (or the given state) with every tile of one terrain.
inline Chunk* make_chunk(chunk_key key, ChunkGenerationState state = ChunkGenerationState::READY,
                         TILE_TYPE terrain = TILE_TYPE::GRASS) {
    Chunk* chunk = init_chunk(key);
    chunk->tiles.fill(terrain);
    chunk->generation_state = state;
    return chunk;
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
    explicit ConsoleLines(Log_Level level) {
        install_project_logger();
        context().log_level = level;
        console_set_sink_for_testing(&ConsoleLines::sink, this);
    }
    ~ConsoleLines() { console_set_sink_for_testing(nullptr, nullptr); }
    ConsoleLines(const ConsoleLines&) = delete;
    ConsoleLines& operator=(const ConsoleLines&) = delete;

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(lines_);
        return out;
    }

private:
    static void sink(std::string_view line, bool, void* data) {
        auto* self = static_cast<ConsoleLines*>(data);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(line);
    }

    Context_Scope scope_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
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
