// Diagnostic lines of the network layer, written to the session log file
// only (never to the console):
// - the connection line, one per connect and disconnect, whenever the
//   session log file is open;
// - the packet trace, one line per message in or out (with a hex dump at
//   VERY_VERBOSE), behind the build-time switch TAMRIK_PACKET_TRACE. The
//   standard build leaves it 0: log_packet then returns before any test or
//   formatting.
//
// Both leave out the lines of a peer that has not logged in when its
// connection came past its address's connection budget (peer_limits.h).
//
// Returned texts live in the calling thread's temporary storage.
// Threads: main thread (the callers); the logger's writer thread writes.
#pragma once

#include <enet/enet.h>

#include <string_view>

#include "engine/types.h"

#ifndef TAMRIK_PACKET_TRACE
#define TAMRIK_PACKET_TRACE 0
#endif

namespace tamrik {

class Text_Builder;

constexpr bool PACKET_TRACE_ENABLED = TAMRIK_PACKET_TRACE != 0;
// Bytes per hex dump row.
constexpr s64 PACKET_TRACE_HEX_ROW_BYTES = 32;

void log_connection(std::string_view label, ENetPeer* peer);
// The trace of one message; nothing unless the build switch is on.
void log_packet(std::string_view label, ENetPeer* peer, u8 channel, const u8* data, s64 count);
// The trace line itself, whatever the switch (used by log_packet and tests).
void log_packet_traced(std::string_view label, ENetPeer* peer, u8 channel, const u8* data, s64 count);
std::string_view log_peer_string(ENetPeer* peer);
std::string_view log_packet_label(const u8* data, s64 count);
void log_append_hex(Text_Builder& builder, const u8* data, s64 count);

}  // namespace tamrik
