// What one client connection may cost the server besides its requests:
// - the login grace: a peer that has not logged in PEER_LOGIN_GRACE_SECONDS
//   after it connected is disconnected, with a log line, so connections that
//   never log in cannot hold the host's slots; a logged-in peer (its user
//   data holds a player id) is never dropped by this rule;
// - the warning budget: the log lines about one connection's malformed or
//   refused requests are rate-limited (a burst, then a steady rate); the
//   lines held back are counted and reported in one line per peer at most
//   once per PEER_LIMITS_CHECK_INTERVAL_SECONDS, and when the peer leaves.
//   The replies to those requests are not affected.
//
// Bookkeeping: one record per slot of the client host, made on the connect
// event and dropped on the disconnect, keyed by the slot and the
// connection's connectID, so nothing carries over to the next connection of
// the slot. A peer that is not a slot of the client host (the stand-alone
// peers of in-process tests) has no record and is never limited. Times are
// the server's elapsed time (server_state.server_time).
//
// Threads: main thread only, no lock (the receive and command phases).
#pragma once

#include <enet/enet.h>

#include <string_view>

#include "engine/types.h"

namespace tamrik {

// A peer must have logged in this long after its connect event.
constexpr f64 PEER_LOGIN_GRACE_SECONDS = 10.0;
// The grace and the suppressed-line reports are checked this often.
constexpr f64 PEER_LIMITS_CHECK_INTERVAL_SECONDS = 1.0;
// Warning lines one connection may cause at once, and the rate at which
// that allowance comes back. The burst keeps a client's short run of
// mistakes fully logged; a flood costs at most the rate.
constexpr f64 PEER_WARNING_BURST_LINES = 64.0;
constexpr f64 PEER_WARNING_LINES_PER_SECOND = 10.0;
// Sent with the disconnect of a peer that did not log in in time ("LGIN").
constexpr u32 PEER_LOGIN_TIMEOUT_DISCONNECT_DATA = 0x4C47494E;

// The allowance of one connection: a token bucket of warning lines. Other
// allowances (the new accounts of an address) use the same bucket with a
// burst and a rate of their own.
struct PeerWarningBudget {
    f64 tokens = PEER_WARNING_BURST_LINES;
    f64 refilled_at = 0.0;
    s64 suppressed = 0;  // lines held back since the last report
};

// A full budget at time now.
PeerWarningBudget peer_warning_budget_start(f64 now, f64 burst = PEER_WARNING_BURST_LINES);
// True when one more line may be written at time now (and takes it);
// otherwise counts the line as suppressed.
bool peer_warning_budget_take(PeerWarningBudget& budget, f64 now, f64 burst = PEER_WARNING_BURST_LINES,
                              f64 per_second = PEER_WARNING_LINES_PER_SECOND);
// True when the budget would be full again at time now.
bool peer_warning_budget_whole(const PeerWarningBudget& budget, f64 now, f64 burst, f64 per_second);

// ---- the client host's peers ----

// The connect event of a slot of host: a fresh record.
void peer_limits_connected(ENetHost* host, ENetPeer* peer, f64 now);
// The end of a connection (its disconnect event, or a forced disconnect):
// reports what its budget held back and drops the record.
void peer_limits_disconnected(ENetHost* host, ENetPeer* peer);
// True when a warning line about a request of the peer may be written
// (server_host, at the server's elapsed time); false when it is held back
// and counted. Always true for a peer without a record.
bool peer_warning_allowed(ENetPeer* peer);
// Once per frame, acting at most once per check interval: reports the lines
// held back per peer, and disconnects the peers of host whose grace ended
// without a login (through server_disconnect_peer_now).
void peer_limits_update(ENetHost* host, f64 now);

// Slots of host that hold a record (tests).
s64 peer_limits_tracked_count(ENetHost* host);

}  // namespace tamrik
