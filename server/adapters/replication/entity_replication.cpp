// Entity replication: UPSERT and DESTROY ENTITY at once, UPDATE ENTITY packed
// into one batch per recipient and pass.
//
// An entity's connected owner hears of its UPDATEs and its DESTROY even when
// it does not subscribe to the entity's chunk (once, not twice when it
// does): the owner is told of a new elf wherever it stands, and would
// otherwise keep an elf that has died elsewhere.
#include <string_view>

#include "engine/assert.h"
#include "engine/definitions.h"
#include "game/player.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "generated/object_storage.h"
#include "generated/wire_records.h"
#include "server/adapters/player_sessions.h"
#include "server/adapters/replication/chunk_subscribers.h"
#include "server/adapters/replication/entity_update_batches.h"
#include "server/adapters/replication/replication_senders.h"

namespace tamrik {

namespace {

template <typename EntityClass>
ENTITY_TYPE instance_entity_type() {
    return entity_type_of(ClassDescription<EntityClass>::type);
}

bool entity_is_live(const Entity& entity) { return !has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED); }

// Calls f with the entity as its concrete class, picked by its record type in
// ENTITY_TYPE order; false (f not called) for a record of no entity class.
template <typename F>
bool with_concrete_entity(Entity* entity, F&& f) {
    const Type type = entity->entity_type;
    if (type == ClassDescription<Cow>::type) return f(static_cast<Cow*>(entity)), true;
    if (type == ClassDescription<Elf>::type) return f(static_cast<Elf*>(entity)), true;
    if (type == ClassDescription<Pig>::type) return f(static_cast<Pig*>(entity)), true;
    return false;
}

// The owner to reach besides the chunk's subscribers: a player that does not
// subscribe to the chunk; 0 for none.
player_id owner_outside_chunk(const Entity& entity, chunk_key chunk) {
    if (entity.owner_id.value == 0 || is_chunk_subscribed(entity.owner_id, chunk)) return player_id{};
    return entity.owner_id;
}

void begin_entity_update_packet(Packet* packet) {
    packet->count = 0;
    packet_begin_replication(packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
}

// Appends the record to the player's batch; true when it was appended (a
// recipient for this entity).
bool append_entity_update(EntityUpdateBatches* batches, EntityUpdateBatchStats* stats, player_id player,
                          const Entity& entity, const Packet& record) {
    EntityUpdateBatch* batch = find_entity_update_batch(batches, player);
    if (batch == nullptr) return false;
    if (batch->last_entity == entity.id) return false;
    if (!try_append_entity_update_record(&batch->packet, &batch->record_count, record)) {
        stats->size_flushes += 1;
        flush_entity_update_batch(batch, stats);
        const bool appended = try_append_entity_update_record(&batch->packet, &batch->record_count, record);
        tamrik_assert(appended, "entity update record refused by an empty batch id=%", entity.id);
    }
    if (batch->packet.count > ENTITY_UPDATE_BATCH_MAX_BYTES) {
        stats->oversized += 1;
        const std::string_view type = entity.entity_type != nullptr ? entity.entity_type->name : std::string_view{};
        log_warning(LOG_TOPIC_NETWORK, "entity.replication oversized record id=% type=% bytes=% target=%", entity.id,
                    type, batch->packet.count, ENTITY_UPDATE_BATCH_MAX_BYTES);
        tamrik_assert(false, "entity update record larger than a batch id=% bytes=%", entity.id,
                      batch->packet.count);
    }
    batch->last_entity = entity.id;
    if (batch->packet.count > ENTITY_UPDATE_BATCH_MAX_BYTES) flush_entity_update_batch(batch, stats);
    return true;
}

}  // namespace

// ---- UPSERT and DESTROY ----

template <typename EntityClass>
bool send_replication_init_entity(EntityClass* entity, ENetPeer* peer) {
    Packet packet{};
    packet_begin_replication(&packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ENTITY);
    packet_write(&packet, static_cast<u8>(instance_entity_type<EntityClass>()));
    packet_write(&packet, *entity);
    if (peer != nullptr) return server_send_packet(peer, &packet, SERVER_SEND_CHANNEL);
    return send_to_chunk_subscribers(&packet, world_to_chunk(entity->p)) > 0;
}

bool send_replication_init_entity_by_id(entity_id id, ENetPeer* peer) {
    if (id.value == 0) return false;
    const auto& index = world_tilemap().entity_index;
    const auto found = index.find(id);
    if (found == index.end()) return false;
    ChunkGroup* group = find_chunk_group_by_id(found->second);
    if (group == nullptr) return false;
    Entity* entity = find_entity_by_id(&group->entities, id);
    if (entity == nullptr || !entity_is_live(*entity)) return false;
    bool sent = false;
    (void)with_concrete_entity(entity, [&](auto* concrete) { sent = send_replication_init_entity(concrete, peer); });
    return sent;
}

void send_replication_destroy_entity(const Entity* entity) {
    if (entity == nullptr) return;
    Packet packet{};
    packet_begin_replication(&packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ENTITY);
    packet_write(&packet, static_cast<u8>(entity_type_of(entity->entity_type)));
    packet_write(&packet, entity->id.value);
    const chunk_key chunk = world_to_chunk(entity->p);
    (void)send_to_chunk_subscribers(&packet, chunk);
    const player_id owner = owner_outside_chunk(*entity, chunk);
    if (owner.value != 0) (void)packet_send_to_player_id(&packet, owner);
}

// ---- UPDATE batches ----

EntityUpdateBatches& begin_entity_update_batches() {
    static EntityUpdateBatches batches;
    batches.clear();
    return batches;
}

EntityUpdateBatch* find_entity_update_batch(EntityUpdateBatches* batches, player_id player) {
    // One batch per recipient: at most one per connected peer, so the list
    // stays short.
    for (EntityUpdateBatch& batch : *batches) {
        if (batch.player == player) return &batch;
    }
    const Player* record = get_player(player);
    if (record == nullptr || !record->logged_in) return nullptr;
    ENetPeer* peer = server_player_session_peer(player);
    if (peer == nullptr) return nullptr;
    EntityUpdateBatch& batch = batches->emplace_back();
    batch.player = player;
    batch.peer = peer;
    begin_entity_update_packet(&batch.packet);
    return &batch;
}

bool try_append_entity_update_record(Packet* packet, s64* record_count, const Packet& record) {
    if (*record_count > 0 && packet->count + record.count > ENTITY_UPDATE_BATCH_MAX_BYTES) return false;
    pw_bytes(packet, record.data, record.count);
    *record_count += 1;
    return true;
}

void flush_entity_update_batch(EntityUpdateBatch* batch, EntityUpdateBatchStats* stats) {
    if (batch == nullptr || batch->record_count == 0) return;
    (void)server_send_packet(batch->peer, &batch->packet, SERVER_SEND_CHANNEL);
    stats->packets += 1;
    stats->bytes += batch->packet.count;
    if (batch->packet.count > stats->max_packet_bytes) stats->max_packet_bytes = batch->packet.count;
    batch->record_count = 0;
    begin_entity_update_packet(&batch->packet);
}

template <typename EntityClass>
void queue_entity_update(EntityUpdateBatches* batches, EntityUpdateBatchStats* stats, EntityClass* entity) {
    // Serialised once, copied into each recipient's batch.
    Packet record{};
    packet_write(&record, static_cast<u8>(instance_entity_type<EntityClass>()));
    packet_write(&record, *entity);
    const chunk_key chunk = world_to_chunk(entity->p);
    s64 recipients = 0;
    for_each_chunk_subscriber(chunk, [&](player_id player) {
        if (append_entity_update(batches, stats, player, *entity, record)) recipients += 1;
    });
    const player_id owner = owner_outside_chunk(*entity, chunk);
    if (owner.value != 0 && append_entity_update(batches, stats, owner, *entity, record)) recipients += 1;
    if (recipients > 0) {
        stats->entities += 1;
        stats->records += recipients;
        stats->fanout += recipients;
    }
}

#define TAMRIK_ENTITY_SENDERS(Class)                                      \
    template bool send_replication_init_entity<Class>(Class*, ENetPeer*); \
    template void queue_entity_update<Class>(EntityUpdateBatches*, EntityUpdateBatchStats*, Class*);
TAMRIK_ENTITY_SENDERS(Cow)
TAMRIK_ENTITY_SENDERS(Elf)
TAMRIK_ENTITY_SENDERS(Pig)
#undef TAMRIK_ENTITY_SENDERS

}  // namespace tamrik
