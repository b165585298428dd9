// Stand-ins for the block, item and entity senders until their modules
// define them: each sends nothing and reports that it sent nothing, except
// the block destroy by id, whose answer (the block exists) its caller waits on.
#include "server/adapters/replication/replication_senders.h"

#include "game/world/chunk.h"

namespace tamrik {

// Every block template here ignores its arguments and sends no packet; the false answer tells
// callers that nothing went out.
template <typename BlockClass>
bool send_replication_init_block(BlockClass*, ENetPeer*) {
    return false;
}
template <typename BlockClass>
void send_replication_update_block(BlockClass*) {}
template <typename BlockClass>
bool send_replication_destroy_block(BlockClass*) {
    return false;
}
// Emits explicit instantiations of the three block templates for one class, so code that sees only
// the header's declarations links against these definitions; a class left off the list below has
// no instance.
#define TAMRIK_PENDING_BLOCK_SENDERS(Class)                                  \
    template bool send_replication_init_block<Class>(Class*, ENetPeer*); \
    template void send_replication_update_block<Class>(Class*);          \
    template bool send_replication_destroy_block<Class>(Class*);
TAMRIK_PENDING_BLOCK_SENDERS(Bed)
TAMRIK_PENDING_BLOCK_SENDERS(Bush)
TAMRIK_PENDING_BLOCK_SENDERS(Door)
TAMRIK_PENDING_BLOCK_SENDERS(Exchange)
TAMRIK_PENDING_BLOCK_SENDERS(Tree)
TAMRIK_PENDING_BLOCK_SENDERS(Wall)
TAMRIK_PENDING_BLOCK_SENDERS(Wheat)
TAMRIK_PENDING_BLOCK_SENDERS(Workshop)
TAMRIK_PENDING_BLOCK_SENDERS(IronOre)
#undef TAMRIK_PENDING_BLOCK_SENDERS

bool send_replication_init_block_by_id(block_id, ENetPeer*) { return false; }
// Sends nothing; the answer is only whether get_block_raw finds a block for the id, so callers get
// true exactly when one exists.
bool send_replication_destroy_block_by_id(block_id id) { return get_block_raw(id) != nullptr; }
// Sends no block snapshot for the chunk, whatever peer is given.
void send_init_blocks(chunk_key, ENetPeer*) {}

// The item senders send nothing; the two initial ones report false for any stack or id.
bool send_replication_init_item(const ItemStack*, ENetPeer*) { return false; }
bool send_replication_init_item_by_id(item_id, ENetPeer*) { return false; }
void send_replication_update_item(const ItemStack*) {}
void send_replication_destroy_item(const ItemStack*) {}

// The upsert reports false for any entity, and queueing leaves the batches and stats unchanged.
template <typename EntityClass>
bool send_replication_init_entity(EntityClass*, ENetPeer*) {
    return false;
}
template <typename EntityClass>
void queue_entity_update(EntityUpdateBatches*, EntityUpdateBatchStats*, EntityClass*) {}
// Explicit instantiations of both entity templates for one class, as for blocks.
#define TAMRIK_PENDING_ENTITY_SENDERS(Class)                                  \
    template bool send_replication_init_entity<Class>(Class*, ENetPeer*); \
    template void queue_entity_update<Class>(EntityUpdateBatches*, EntityUpdateBatchStats*, Class*);
TAMRIK_PENDING_ENTITY_SENDERS(Cow)
TAMRIK_PENDING_ENTITY_SENDERS(Elf)
TAMRIK_PENDING_ENTITY_SENDERS(Pig)
#undef TAMRIK_PENDING_ENTITY_SENDERS

bool send_replication_init_entity_by_id(entity_id, ENetPeer*) { return false; }
// Destroying sends nothing, and flushing neither sends nor empties the batch, so its packet and
// counts stay as they were.
void send_replication_destroy_entity(const Entity*) {}
void flush_entity_update_batch(EntityUpdateBatch*, EntityUpdateBatchStats*) {}

}  // namespace tamrik
