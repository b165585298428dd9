// Stand-ins of the starter-state module's two services the spawn-elf request
// uses; the module replaces this file when it defines them.
#include "game/player.h"
#include "game/world/chunk.h"
#include "server/adapters/starter_state.h"

namespace tamrik {

PlayerSpawnTile find_player_spawn_tile(player_id id) {
    const auto [home_x, home_y] =
        spiral_spawn_offset(static_cast<s64>(id.value % static_cast<u64>(SPIRAL_SPAWN_CELL_PERIOD)));
    for (s64 radius = 0; radius <= PLAYER_SPAWN_TILE_MAX_RADIUS; ++radius) {
        for (s64 y = home_y - radius; y <= home_y + radius; ++y) {
            const bool border_row = y == home_y - radius || y == home_y + radius;
            // Inner rows hold only the two ends of the ring.
            const s64 step = border_row || radius == 0 ? 1 : 2 * radius;
            for (s64 x = home_x - radius; x <= home_x + radius; x += step) {
                const world_tile tile{x, y};
                if (chunk_is_ready(get_chunk(tile)) && is_traversable(tile)) return PlayerSpawnTile{tile, true};
            }
        }
    }
    return PlayerSpawnTile{world_tile{home_x, home_y}, false};
}

bool issue_starting_bundle_if_needed(player_id /*id*/, world_tile /*tile*/) { return false; }

}  // namespace tamrik
