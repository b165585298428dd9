// Item replication: a stack with its slot as UPSERT or UPDATE ITEM, the end of
// a stack as DESTROY ITEM. A stack an entity carries travels with the entity
// across chunks, so it goes to every logged-in player; any other stack to the
// subscribers of the chunk its slot lies in.
#include <optional>
#include <string_view>

#include "engine/definitions.h"
#include "game/item/item_pool.h"
#include "game/world/chunk.h"
#include "generated/wire_records.h"
#include "server/adapters/replication/chunk_subscribers.h"
#include "server/adapters/replication/replication_senders.h"

namespace tamrik {

namespace {

std::string_view item_class_name(const ItemStack& stack) {
    return stack.item_type != nullptr ? stack.item_type->name : std::string_view{};
}

bool held_by_entity(const std::optional<ItemOwner>& owner) {
    return owner.has_value() && owner->kind == OWNER_KIND::ENTITY;
}

// The stack and its slot after the header; null slot when the stack has no
// live slot (nothing written then).
const ItemSlot* write_stack_and_slot(Packet* packet, const ItemStack& stack) {
    const ItemSlot* slot = get_item_slot(stack.id);
    if (slot == nullptr) return nullptr;
    packet_write(packet, stack);
    packet_write(packet, *slot);
    return slot;
}

void send_by_holder(const Packet* packet, const ItemStack& stack, const ItemSlot& slot) {
    if (held_by_entity(get_item_owner(stack.id))) {
        packet_broadcast(packet);
    } else {
        (void)send_to_chunk_subscribers(packet, world_tile_to_chunk_key(slot.pos, 0));
    }
}

}  // namespace

bool send_replication_init_item(const ItemStack* stack, ENetPeer* peer) {
    if (stack == nullptr) {
        log_warning(LOG_TOPIC_ITEMS, "item.replication init failed: null stack");
        return false;
    }
    Packet packet{};
    packet_begin_replication(&packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ITEM);
    const ItemSlot* slot = write_stack_and_slot(&packet, *stack);
    if (slot == nullptr) {
        log_warning(LOG_TOPIC_ITEMS, "item.replication init failed: missing slot stack=% type=%", stack->id,
                    item_class_name(*stack));
        return false;
    }
    if (peer != nullptr) {
        (void)server_send_packet(peer, &packet, SERVER_SEND_CHANNEL);
    } else {
        send_by_holder(&packet, *stack, *slot);
    }
    return true;
}

bool send_replication_init_item_by_id(item_id id, ENetPeer* peer) {
    if (id.value == 0) return false;
    const ItemStack* stack = get_item(id);
    if (stack == nullptr) return false;
    return send_replication_init_item(stack, peer);
}

void send_replication_update_item(const ItemStack* stack) {
    if (stack == nullptr) {
        log_warning(LOG_TOPIC_ITEMS, "item.replication update failed: null stack");
        return;
    }
    Packet packet{};
    packet_begin_replication(&packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ITEM);
    const ItemSlot* slot = write_stack_and_slot(&packet, *stack);
    if (slot == nullptr) {
        log_warning(LOG_TOPIC_ITEMS, "item.replication update failed: missing slot stack=% type=%", stack->id,
                    item_class_name(*stack));
        return;
    }
    send_by_holder(&packet, *stack, *slot);
}

void send_replication_destroy_item(const ItemStack* stack) {
    if (stack == nullptr) return;
    const std::optional<world_tile> pos = get_item_pos_raw(stack->id);
    const std::optional<ItemOwner> owner = get_item_owner(stack->id);
    Packet packet{};
    packet_begin_replication(&packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ITEM);
    packet_write(&packet, stack->id.value);
    // A stack whose holder and place are both gone may be known to anyone.
    if (!held_by_entity(owner) && pos.has_value()) {
        (void)send_to_chunk_subscribers(&packet, world_tile_to_chunk_key(*pos, 0));
    } else {
        packet_broadcast(&packet);
    }
}

}  // namespace tamrik
