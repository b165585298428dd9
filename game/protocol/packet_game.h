// The packet codecs for the game's own value types.
//
// Include this (not engine/protocol/packet.h alone) where game records are
// written or read: it lets the identifier types travel as their 8 raw bytes,
// like every other fixed-size value. Same threading and lifetime rules as
// engine/protocol/packet.h.
#pragma once

#include "engine/protocol/packet.h"
#include "game/object/ids.h"

namespace tamrik {

template <typename Tag>
struct Packet_Plain_Record<Id<Tag>> : std::true_type {};

static_assert(Packet_Fixed<Id<struct packet_check_tag>>);

}  // namespace tamrik
