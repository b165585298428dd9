#include "server/adapters/replication/replication_senders.h"

namespace tamrik {

void packet_begin_replication(Packet* packet, REPLICATION_TYPE operation, OBJECT_TYPE object_type) {
    packet_write(packet, static_cast<u8>(PACKET_TYPE::REPLICATION));
    packet_write(packet, static_cast<u8>(operation));
    packet_write(packet, static_cast<u8>(object_type));
}

}  // namespace tamrik
