// How many accounts one source address may make: a login that would create
// an account asks here first.
//
// Each IPv4 host has a token bucket of new accounts (a burst, then a steady
// rate); past it the login is refused and nothing is stored. An address
// whose bucket is full again is forgotten (every sweep interval, or at once
// when the table is full), so the table holds only the addresses that made
// accounts lately and never more than NEW_ACCOUNT_ADDRESSES_MAX; while it is
// full of addresses that still count, new addresses are refused. A request
// costs one hash lookup. The refusals of an address are logged through a
// budget of its own, so a flood from one address writes a line now and then,
// never one per request.
//
// Threads: main thread only (the login), no lock. Times are the server's
// elapsed time (server_state.server_time).
#pragma once

#include <enet/enet.h>

#include "engine/types.h"

namespace tamrik {

// New accounts one address may make at once, and how fast that allowance
// comes back.
constexpr f64 NEW_ACCOUNT_BURST_PER_ADDRESS = 10.0;
constexpr f64 NEW_ACCOUNTS_PER_ADDRESS_PER_MINUTE = 10.0;
// Refusal lines one address may cause at once, and how fast they come back.
constexpr f64 NEW_ACCOUNT_REFUSAL_LINES_BURST = 1.0;
constexpr f64 NEW_ACCOUNT_REFUSAL_LINES_PER_MINUTE = 1.0;
// Addresses the table keeps at most.
constexpr s64 NEW_ACCOUNT_ADDRESSES_MAX = 4096;
// Addresses whose allowance is whole again are forgotten this often, and
// at most this often when the table is full.
constexpr f64 NEW_ACCOUNT_ADDRESS_SWEEP_SECONDS = 60.0;
constexpr f64 NEW_ACCOUNT_FULL_TABLE_SWEEP_SECONDS = 1.0;

// What the limit says about one new account.
struct NewAccountVerdict {
    bool allowed = false;
    // Refused because the table is full of addresses that still count.
    bool table_full = false;
    // A refusal the budget lets through to the log, and the refusals it held
    // back since the last line it let through.
    bool log_refusal = false;
    s64 refused_unlogged = 0;
};

// Takes one new account from the allowance of the IPv4 host `address` (as
// ENet holds it) at time now.
NewAccountVerdict new_account_limit_take(u32 address, f64 now);
// The same for the peer's host at the server's time, with the refusal's
// line when its budget allows one.
bool new_account_allowed(const ENetPeer* peer);
// Addresses the table holds.
s64 new_account_limit_addresses();
void reset_new_account_limits();

}  // namespace tamrik
