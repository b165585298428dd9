/*
 * Resolves item holders and pools against the server's tables by turning an ItemOwner or id into
 * the chunk group, slot storage or pool behind it, with null or nullopt when any step of a lookup
 * fails. Entities are found through the tilemap's entity index and then their group's entity list.
 * Workshops and exchanges go through the global block lookups, and stockpiles through the
 * installed service table. Item locators are read and written directly in the tilemap's item
 * locator index.
 */
#include "game/item/item_storage_port.h"

#include "game/world/chunk.h"
#include "game/world/chunk_group.h"

namespace tamrik {

namespace {

// The group of the loaded chunk holding the block with the id.
ChunkGroup* group_of_block(block_id id) {
    // A block missing from the block index, or whose chunk is not loaded, gives null.
    const Tilemap& map = world_tilemap();
    const auto found = map.block_index.find(id);
    if (found == map.block_index.end()) return nullptr;
    const Chunk* chunk = get_chunk(found->second);
    return chunk ? chunk->group : nullptr;
}

// Goes through the group named by the entity index, so the entity is found whichever group holds
// it; null when the id is unindexed, the group is gone or its entity list lacks the id.
Entity* entity_in_any_state(entity_id id) {
    const Tilemap& map = world_tilemap();
    const auto found = map.entity_index.find(id);
    if (found == map.entity_index.end()) return nullptr;
    ChunkGroup* group = find_chunk_group_by_id(found->second);
    return group ? find_entity_by_id(&group->entities, id) : nullptr;
}

}  // namespace

// Function-local static whose function pointers stay null until the stockpiles module or a test
// fills them in.
ItemStockpileServices& item_stockpile_services() {
    static ItemStockpileServices services;
    return services;
}

Stockpile* item_find_stockpile(stockpile_id id) {
    const ItemStockpileServices& services = item_stockpile_services();
    // With no find service installed, every STOCKPILE holder resolves to null and its storage and
    // stockpile lookups fail.
    return services.find_stockpile_by_id ? services.find_stockpile_by_id(id) : nullptr;
}

bool item_store_stockpile_slot(Stockpile* stockpile, const ItemSlot& slot) {
    const ItemStockpileServices& services = item_stockpile_services();
    // Short-circuits to false when the store service is missing, so the null pointer is never
    // called.
    return services.stockpile_store_slot_in_memory && services.stockpile_store_slot_in_memory(stockpile, slot);
}

ItemPool* get_item_pool_for_target(chunk_group_id pool_id) {
    ChunkGroup* group = find_chunk_group_by_id(pool_id);
    return group ? &group->item_pool : nullptr;
}

// Each holder kind maps to the item_slots of its own record; NONE and any failed lookup give null.
ItemSlotStorage* resolve_item_slot_storage_for_target(ItemOwner owner) {
    switch (owner.kind) {
        case OWNER_KIND::CHUNK_GROUP: {
            ChunkGroup* group = find_chunk_group_by_id(chunk_group_id{owner.key});
            return group ? &group->world_item_slots : nullptr;
        }
        case OWNER_KIND::ENTITY: {
            Entity* entity = entity_in_any_state(entity_id{owner.key});
            return entity ? &entity->item_slots : nullptr;
        }
        case OWNER_KIND::WORKSHOP: {
            Workshop* workshop = get_workshop_globally_raw(block_id{owner.key});
            return workshop ? &workshop->item_slots : nullptr;
        }
        case OWNER_KIND::EXCHANGE: {
            Exchange* exchange = get_exchange_globally_raw(block_id{owner.key});
            return exchange ? &exchange->item_slots : nullptr;
        }
        case OWNER_KIND::STOCKPILE: {
            Stockpile* stockpile = item_find_stockpile(stockpile_id{owner.key});
            return stockpile ? &stockpile->item_slots : nullptr;
        }
        case OWNER_KIND::NONE: break;
    }
    return nullptr;
}

std::optional<chunk_group_id> item_pool_id_for_owner_for_target(ItemOwner owner, world_tile tile) {
    switch (owner.kind) {
        // A world holder is its own pool: the key is the chunk group id.
        case OWNER_KIND::CHUNK_GROUP: return chunk_group_id{owner.key};
        case OWNER_KIND::ENTITY: {
            const Tilemap& map = world_tilemap();
            const auto found = map.entity_index.find(entity_id{owner.key});
            if (found == map.entity_index.end()) return std::nullopt;
            return found->second;
        }
        // Workshops and exchanges are blocks, so their pool is the group of the loaded chunk that
        // holds the block.
        case OWNER_KIND::WORKSHOP:
        case OWNER_KIND::EXCHANGE: {
            const ChunkGroup* group = group_of_block(block_id{owner.key});
            if (!group) return std::nullopt;
            return group->id;
        }
        case OWNER_KIND::STOCKPILE: {
            // For a stockpile the tile, not the key, picks the pool: a stockpile holder at a tile
            // in group 7 uses pool 7.
            const ChunkGroup* group = get_chunk_group(tile);
            if (!group) return std::nullopt;
            return group->id;
        }
        case OWNER_KIND::NONE: break;
    }
    return std::nullopt;
}

std::optional<ItemLocator> get_item_locator_for_target(item_id id) { return world_tilemap().item_locator_index.find(id); }

void set_item_locator_for_target(item_id id, ItemLocator locator) { world_tilemap().item_locator_index.set(id, locator); }

// The result of remove is dropped, so callers cannot tell whether the id had a locator.
void remove_item_locator_for_target(item_id id) { (void)world_tilemap().item_locator_index.remove(id); }

}  // namespace tamrik
