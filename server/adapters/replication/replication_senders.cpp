/*
 * Writes the three-byte header that opens every replication packet, and points the login's
 * initial-state hooks at the stockpile and task snapshot senders.
 */
#include "server/adapters/replication/replication_senders.h"

#include "server/adapters/login.h"

namespace tamrik {

void packet_begin_replication(Packet* packet, REPLICATION_TYPE operation, OBJECT_TYPE object_type) {
    // Each field is narrowed to one byte; the order is packet type, operation, object type.
    packet_write(packet, static_cast<u8>(PACKET_TYPE::REPLICATION));
    packet_write(packet, static_cast<u8>(operation));
    packet_write(packet, static_cast<u8>(object_type));
}

void install_replication_login_senders() {
    LoginStateSenders& senders = login_state_senders();
    senders.send_init_stockpiles = &send_init_stockpiles;
    senders.send_init_tasks = &send_init_tasks;
}

}  // namespace tamrik
