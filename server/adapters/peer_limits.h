// What one client connection, and one source address, may cost the server
// besides its requests:
// - the connection limit: the client host holds at most
//   PEER_CONNECTION_LIMIT connections (the game's player limit); its
//   transport has PEER_SPARE_SLOTS more, so that a connect is still seen
//   while the limit is reached and handshakes are in flight (the transport
//   drops a connect silently when every slot is busy). A connection past the
//   limit takes the slot of the oldest connection that has not logged in
//   (which is disconnected at once); with none to take, or when its address
//   has spent its connection budget, it is refused at once. Connections keep
//   their place in that order by the time they connected: a request handled
//   does not make one newer. A connection that is logged in, whose login
//   waits for the database, or whose login request waits for this frame's
//   command phase (unless a login of it was refused before), is never taken;
// - the address limit: one source address holds at most
//   PEER_ADDRESS_UNLOGGED_LIMIT connections that have not logged in; one
//   more is refused at once. The transport itself lets one address hold at
//   most PEER_ADDRESS_TRANSPORT_SLOTS slots, handshakes included;
// - the connection budget of an address: its connections are written to the
//   log (the connection lines, the connect and disconnect lines, the packet
//   trace, a refusal) and may take another's slot while the budget lasts (a
//   burst, then a steady rate); past it they are quiet, take only a free
//   slot, and are counted in one line per address and summary interval,
//   "% connections from % in the last % s". What a quiet connection says
//   (the warning lines about its malformed or refused requests, and the
//   replies' lines) is not written either: it is counted in one more line
//   of the summary, "Suppressed % warning lines about requests from % in
//   the last % s.". A connection that logs in gives its share back, and
//   from its login on its lines are written as any player's;
// - the refused logins: a connection that is not logged in and has no login
//   waiting is disconnected, once its reply went out, when more than
//   PEER_REFUSED_LOGINS_LIMIT of its logins were refused;
// - the handshakes: a slot whose handshake the client has not finished
//   PEER_HANDSHAKE_LIMIT_SECONDS after it was first seen is freed (the
//   transport would hold it for tens of seconds, and a storm of reconnects
//   whose last answers get lost could fill every spare slot);
// - the login grace: a peer that has not logged in PEER_LOGIN_GRACE_SECONDS
//   after it connected is disconnected, with a log line; a logged-in peer
//   (its user data holds a player id), or one whose login waits for the
//   database (a stall can outlast the grace), is never dropped by this rule;
// - the warning budget: the log lines about one connection's malformed or
//   refused requests are rate-limited (a burst, then a steady rate); the
//   lines held back are counted and reported in one line per peer at most
//   once per PEER_LIMITS_CHECK_INTERVAL_SECONDS, and when the peer leaves.
//   The replies to those requests are not affected.
//
// Bookkeeping: one record per slot of the client host, made on the connect
// event and dropped on the disconnect, keyed by the slot and the
// connection's connectID, so nothing carries over to the next connection of
// the slot; one record per source address, in a table of fixed size
// (PEER_ADDRESS_TABLE_CAPACITY) whose records without connections are
// reused oldest first. The connections that have not logged in are queued
// oldest first and listed per address, so a connect costs no walk over the
// peers. A login is seen when the command phase has handled the peer's
// login request (peer_limits_logins_handled), or, for a peer logged in
// another way, when its user data is next looked at. Nothing is allocated
// after the first connect of a host. A peer that is not a slot of the
// client host (the stand-alone peers of in-process tests) has no record and
// is never limited. Times are the server's elapsed time
// (server_state.server_time).
//
// Lifetime: the records belong to the host. They are forgotten when a
// connect arrives on another host, and by peer_limits_forget_host before a
// host is destroyed without its disconnect events.
//
// Threads: main thread only, no lock (the receive and command phases).
#pragma once

#include <enet/enet.h>

#include <string_view>

#include "engine/types.h"

namespace tamrik {

// A peer must have logged in this long after its connect event.
constexpr f64 PEER_LOGIN_GRACE_SECONDS = 10.0;
// The grace, the suppressed-line reports and the churn summaries are
// checked this often.
constexpr f64 PEER_LIMITS_CHECK_INTERVAL_SECONDS = 1.0;
// Warning lines one connection may cause at once, and the rate at which
// that allowance comes back. The burst keeps a client's short run of
// mistakes fully logged; a flood costs at most the rate.
constexpr f64 PEER_WARNING_BURST_LINES = 64.0;
constexpr f64 PEER_WARNING_LINES_PER_SECOND = 10.0;
// A handshake the client has not finished this long after it was first
// seen frees its transport slot (checked once per check interval): a
// handshake on a working link takes a few round trips.
constexpr f64 PEER_HANDSHAKE_LIMIT_SECONDS = 3.0;
// Sent with the disconnect of a peer that did not log in in time ("LGIN").
constexpr u32 PEER_LOGIN_TIMEOUT_DISCONNECT_DATA = 0x4C47494E;
// Refused logins a connection may have before it is disconnected: room for
// a client that tries a few names. Sent with that disconnect: "RFSD".
constexpr s64 PEER_REFUSED_LOGINS_LIMIT = 8;
constexpr u32 PEER_REFUSED_LOGINS_DISCONNECT_DATA = 0x52465344;

// Connections the client host holds at once, logged in or not.
constexpr s64 PEER_CONNECTION_LIMIT = 32;
// Transport slots beyond the limit: room for the handshakes of a storm of
// reconnects (one per storming connection) besides the connections held.
constexpr s64 PEER_SPARE_SLOTS = 96;
constexpr s64 PEER_HOST_SLOTS = PEER_CONNECTION_LIMIT + PEER_SPARE_SLOTS;
// Slots one address may hold in the transport, handshakes included (a
// connect past them is dropped by the transport).
constexpr s64 PEER_ADDRESS_TRANSPORT_SLOTS = PEER_CONNECTION_LIMIT;
// Connections of one address that have not logged in.
constexpr s64 PEER_ADDRESS_UNLOGGED_LIMIT = 4;
// The connection budget of an address: connections written to the log and
// allowed to take another's slot, at once and per second after.
constexpr f64 PEER_ADDRESS_CONNECT_BURST = 8.0;
constexpr f64 PEER_ADDRESS_CONNECTS_PER_SECOND = 0.5;
// An address whose connections went quiet is summed up this often.
constexpr f64 PEER_CHURN_SUMMARY_INTERVAL_SECONDS = 10.0;
// Source addresses known at once; more than the host has slots.
constexpr s64 PEER_ADDRESS_TABLE_CAPACITY = 1024;
static_assert(PEER_ADDRESS_TABLE_CAPACITY > PEER_HOST_SLOTS);
// Sent with the disconnect of a connection refused because its address
// holds the most connections that have not logged in ("ADDR"), of one
// refused because the host holds the most connections ("FULL"), and of one
// whose slot was given to a newer connection ("EVCT").
constexpr u32 PEER_ADDRESS_LIMIT_DISCONNECT_DATA = 0x41444452;
constexpr u32 PEER_HOST_FULL_DISCONNECT_DATA = 0x46554C4C;
constexpr u32 PEER_EVICTED_DISCONNECT_DATA = 0x45564354;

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

// The connect event of a slot of host: a fresh record, counted for its
// address, quiet when the address's connection budget is spent. Call
// peer_limits_admit once the connect lines are written.
void peer_limits_connected(ENetHost* host, ENetPeer* peer, f64 now);
// Refuses the newly connected peer (its address holds the most connections
// that have not logged in; the host is full and no slot may be taken for
// it), or makes room for it by disconnecting the oldest connection that has
// not logged in. Refusals and evictions go through
// server_disconnect_peer_now.
void peer_limits_admit(ENetHost* host, ENetPeer* peer);
// The end of a connection (its disconnect event, or a forced disconnect):
// reports what its budget held back and drops the record.
void peer_limits_disconnected(ENetHost* host, ENetPeer* peer);
// A login request of the peer was queued (server_host): the peer is not
// evicted until the command phase has handled it, unless a login of it was
// refused before.
void peer_limits_login_queued(ENetPeer* peer);
// The command phase has handled the queued login requests: the peers that
// logged in stop counting as not logged in; the others keep their place.
void peer_limits_logins_handled();
// The login of the peer waits for the database (login.h), or no longer
// does: while it waits the connection is neither dropped by the login grace
// nor taken for a newcomer. The mark ends with the connection.
void peer_limits_login_waits(ENetPeer* peer, bool waits);
// A login request of the peer (server_host) was refused (or malformed), and
// it is not logged in and has no login waiting. Past the limit the peer is
// disconnected after what was sent to it (its reply) went out.
void peer_limits_login_refused(ENetPeer* peer);
// True when the connection, disconnect and trace lines of the peer
// (server_host) may be written: it is logged in, or its connection was
// within its address's budget. Always true for a peer without a record.
bool peer_churn_lines_allowed(ENetPeer* peer);
// True when a warning line about a request of the peer may be written
// (server_host, at the server's elapsed time); false when it is held back
// and counted: by the connection's warning budget, or, for a quiet
// connection, in its address's summary. Always true for a peer without a
// record.
bool peer_warning_allowed(ENetPeer* peer);
// Once per frame, acting at most once per check interval: reports the lines
// held back per peer, disconnects the peers of host whose grace ended
// without a login (through server_disconnect_peer_now), and at the end of a
// summary interval sums up each address whose connections went quiet.
void peer_limits_update(ENetHost* host, f64 now);
// Drops every record of host, which is about to be destroyed, after summing
// up the addresses whose connections went quiet in the current window.
void peer_limits_forget_host(ENetHost* host);

// Slots of host that hold a record (tests).
s64 peer_limits_tracked_count(ENetHost* host);

}  // namespace tamrik
