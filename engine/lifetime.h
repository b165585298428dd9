// Lifetimes of the server's state, and the one reset of each.
//
// Every module that keeps state registers the reset of that state once,
// under the lifetime the state has; start-up, reload, world reset and
// shutdown then reset lifetimes, never a hand-kept list of modules:
// - CONNECTIONS: what belongs to the live connections: client sessions and
//   their chunk waiters, the logged-in count, and the main connection's
//   dirty, retry and failure-mode bookkeeping. Cleared at start-up, before
//   every reload, at a world reset and at shutdown.
// - STORED_TABLES: what a reload fills from the database: players with their
//   tasks, claims, contracts, stockpiles, pending starter states. Cleared
//   before a reload and at shutdown; a world reset keeps them for the reload
//   that follows it.
// - WORLD: one world: the command host and its journals, the consumers'
//   queues, world storage, chunk subscriptions, snapshot and bundle queues,
//   the tilemap with its chunks and groups, and the object id counters.
//   Cleared at a world reset and at shutdown.
//
// Order: within a lifetime, resets run by ascending order value (the bands
// below), then by name. Higher bands hold state that refers to lower ones,
// so a reset never leaves a pointer into state already torn down.
//
// Registration happens during static initialisation (LIFETIME_RESET in the
// module's .cpp, beside the reset procedure); a module the program does not
// link has no state to reset and registers nothing. reset_lifetime runs on
// the main thread while no other thread touches the state being reset.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/types.h"

namespace tamrik {

enum class Lifetime : u8 {
    CONNECTIONS = 0,
    STORED_TABLES = 1,
    WORLD = 2,
};
inline constexpr s32 LIFETIME_COUNT = 3;

// Order bands within a lifetime.
inline constexpr s32 LIFETIME_ORDER_FIRST = 100;   // state that refers to everything else
inline constexpr s32 LIFETIME_ORDER_TABLES = 200;  // module tables and queues
inline constexpr s32 LIFETIME_ORDER_MAP = 300;     // the tilemap, its chunks and groups
inline constexpr s32 LIFETIME_ORDER_LAST = 400;    // counters

using Lifetime_Reset_Proc = void (*)();

struct Lifetime_Registration {
    Lifetime_Registration(Lifetime lifetime, s32 order, const char* name, Lifetime_Reset_Proc reset);
};

// Registers `proc` (a function taking no argument) under its own name.
#define LIFETIME_RESET(lifetime, order, proc) \
    static const ::tamrik::Lifetime_Registration lifetime_registration_##proc{lifetime, order, #proc, proc}

// Runs every reset registered under the lifetime, in order.
void reset_lifetime(Lifetime lifetime);

// The names of the resets registered under the lifetime, in the order they run.
std::vector<std::string> lifetime_reset_names(Lifetime lifetime);

// Test seam: while a sink is set, every reset run by reset_lifetime and every
// step named with lifetime_trace_step is appended to it by name. Main thread.
void set_lifetime_trace(std::vector<std::string>* sink);
void lifetime_trace_step(std::string_view name);

}  // namespace tamrik
