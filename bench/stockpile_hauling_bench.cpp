// The hauling scan beside a plain transcription of it (every loose slot, the
// nearest elf, the player, the best stockpile over the whole table, its next
// free tile), in one run, over 2,000 loose logs, 200 elves of 10 players and
// 50 stockpiles:
// - all 50 full: the scan looks at no stack (target: at least 10x faster);
// - one player's stockpiles with free tiles: groups where none of that
//   player's elves stand are passed over, and an owner found without a tile
//   is not searched again in the same scan (report only).
// No transaction is installed, so both leave the world unchanged and each
// sample runs on the same world.
// Prints: median microseconds per scan, then the ratios with their targets.
#include <cstdio>

#include "bench/bench_timing.h"
#include "game/changes/committed_changes.h"
#include "game/entity/elf.h"
#include "game/entity/entity.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawning.h"
#include "game/player.h"
#include "game/stockpile/stockpile_hauling.h"
#include "game/stockpile/stockpiles.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"

namespace tamrik {
namespace {

constexpr s64 LOGS = 2000;
constexpr s64 ELVES = 200;
constexpr u64 PLAYERS = 10;
constexpr s64 STOCKPILES = 50;
constexpr s64 STOCKPILE_SIDE = 4;
constexpr s64 GROUPS_USED = 4;
constexpr int REPEATS = 31;
constexpr f64 TARGET_RATIO = 10.0;

void load_groups() {
    for (s64 g = 0; g < GROUPS_USED; ++g) {
        Chunk* chunk = init_chunk(chunk_key{g * 10, 0});
        chunk->tiles.fill(TILE_TYPE::GRASS);
        chunk->generation_state = ChunkGenerationState::FINALIZING;
        add_chunk_to_a_group_or_make_a_new_one(chunk);
        chunk->generation_state = ChunkGenerationState::READY;
    }
}

world_tile tile_in(s64 group, s64 i) {
    const s64 local = i % CHUNK_TILE_COUNT;
    return world_tile{group * 10 * CHUNK_SIDE_TILES + local % CHUNK_SIDE_TILES, local / CHUNK_SIDE_TILES};
}

void build_world() {
    load_groups();
    for (u64 p = 1; p <= PLAYERS; ++p) {
        Player player;
        player.id = player_id{p};
        player.task_manager = new TaskManager{};
        init_task_manager(player.task_manager, player.id);
        store_player(player);
    }
    for (s64 i = 0; i < ELVES; ++i) {
        Elf elf;
        init(&elf, next_entity_id(), player_id{1 + static_cast<u64>(i) % PLAYERS},
             tile_to_world_center(tile_in(i % GROUPS_USED, 7 * i + 3)));
        (void)attach_entity_to_group(get_chunk_group(tile_in(i % GROUPS_USED, 0)), elf);
    }
    for (s64 i = 0; i < LOGS; ++i) (void)spawn_log(tile_in(i % GROUPS_USED, 5 * i + 1), 1, player_id{1});
    for (s64 s = 0; s < STOCKPILES; ++s) {
        const world_tile start{-1000 - s * 10, -1000};
        Stockpile* stockpile = create_stockpile_in_world(player_id{1 + static_cast<u64>(s) % PLAYERS}, start,
                                                         world_tile{start.x + STOCKPILE_SIDE, start.y + STOCKPILE_SIDE});
        for (ItemSlot slot : std::vector<ItemSlot>(stockpile->item_slots.slots)) {
            slot.state = ITEM_SLOT_STATE::RESERVED;
            stockpile_store_slot_in_memory(stockpile, slot);
        }
    }
}

// The scan over every group's world slots written out plainly, without a transaction.
s64 plain_scan() {
    s64 found = 0;
    for (ChunkGroup* group : world_tilemap().active_groups) {
        for (const ItemSlot& slot : group->world_item_slots.slots) {
            if (!stack_is_haulable(slot_get_stack(&slot))) continue;
            const Elf* elf = get_closest_elf(slot.pos);
            if (elf == nullptr || elf->owner_id.value == 0) continue;
            Player* player = get_player(elf->owner_id);
            if (player == nullptr || player->task_manager == nullptr) continue;
            Stockpile* target = find_best_stockpile_for_owner(player->id, slot.pos);
            if (target == nullptr) continue;
            if (get_next_stockpile_tile(target->id)) found += 1;
        }
    }
    return found;
}

void free_some_tiles_of(player_id owner) {
    for_each_stockpile([&](Stockpile& stockpile) {
        if (stockpile.owner_id != owner) return;
        for (ItemSlot slot : std::vector<ItemSlot>(stockpile.item_slots.slots)) {
            slot.state = ITEM_SLOT_STATE::NONE;
            stockpile_store_slot_in_memory(&stockpile, slot);
        }
    });
}

}  // namespace
}  // namespace tamrik

int main() {
    using namespace tamrik;
    install_item_committed_change_lookups();
    install_stockpile_item_services();
    build_world();

    s64 sink = 0;
    const f64 full_plain = bench::median_ns(REPEATS, [&] { sink += plain_scan(); });
    const f64 full_scan = bench::median_ns(REPEATS, [&] { sink += schedule_stockpile_hauling(); });
    free_some_tiles_of(player_id{1});
    const f64 free_plain = bench::median_ns(REPEATS, [&] { sink += plain_scan(); });
    const f64 free_scan = bench::median_ns(REPEATS, [&] { sink += schedule_stockpile_hauling(); });

    std::printf("%lld loose logs, %lld elves of %llu players, %lld stockpiles of %lld tiles\n",
                static_cast<long long>(LOGS), static_cast<long long>(ELVES), static_cast<unsigned long long>(PLAYERS),
                static_cast<long long>(STOCKPILES), static_cast<long long>(STOCKPILE_SIDE * STOCKPILE_SIDE));
    std::printf("all stockpiles full:        plain %10.1f us   scan %10.1f us   ratio %8.1fx (target >= %.0fx)\n",
                full_plain / 1000.0, full_scan / 1000.0, full_plain / full_scan, TARGET_RATIO);
    std::printf("one player's tiles free:    plain %10.1f us   scan %10.1f us   ratio %8.1fx\n", free_plain / 1000.0,
                free_scan / 1000.0, free_plain / free_scan);
    std::printf("(candidates seen: %lld)\n", static_cast<long long>(sink));
    for (u64 p = 1; p <= PLAYERS; ++p) {
        Player* player = get_player(player_id{p});
        deinit_task_manager(player->task_manager);
        delete player->task_manager;
        player->task_manager = nullptr;
    }
    deinit_authoritative_players();
    return 0;
}
