// Player contracts: the table of every contract between a liege and a vassal,
// its lookups, the id and revision counters, the term helpers and the four
// authoritative operations (propose, accept, reject, break).
//
// The rules: a contract is proposed by its liege or its vassal and accepted
// only by the other party; either party may reject a pending contract (the
// proposer withdraws it that way) or break an active one. A vassal serves at
// most one liege at a time: a new contract for a vassal who already serves
// must name that active contract as the one it supersedes, and accepting it
// turns the old one SUPERSEDED first. No acceptance may make a player their
// own liege, directly or through a chain. Terms are stored and shown, never
// enforced.
//
// Every change is journalled as a PLAYER_CONTRACT change into the global
// journal (record_player_contract_committed_change); the consumers of the
// journal persist it and send it to both parties. A refused operation changes
// nothing, journals nothing and logs nothing; its caller only learns that it
// was refused.
//
// Ownership: one process-wide table holds every contract by value, in the
// order the contracts entered it (ascending id after a load, then in the
// order of their proposals). A contract leaves it only when the table is
// emptied (`reset_player_contract_authoritative_runtime`, stored-tables
// lifetime) or when its own proposal is rolled back. A `PlayerContract*`
// handed out points into the table and stays valid until that contract
// leaves it; adding contracts never moves it.
//
// Threads: main thread only (command execution, start-up load, consumers).
// The table and the revision counter take no lock; the id counter moves by
// atomic fetch-and-add.
#pragma once

#include <atomic>
#include <span>
#include <string_view>

#include "engine/format.h"
#include "engine/types.h"
#include "game/protocol/player_contract.h"

namespace tamrik {

// Value names ("PENDING", "NOTE"); the number for any other value.
void append_text(Text_Builder& builder, CONTRACT_STATUS value);
void append_text(Text_Builder& builder, CONTRACT_TERM_KIND value);

// ---- the table ----

// The contract with the id; null when none (and always for id 0).
PlayerContract* get_player_contract(player_contract_id id);
// Copies the contract into the table under its id, replacing an entry with
// that id, and returns the stored record; null for id 0. The start-up load.
PlayerContract* store_player_contract(const PlayerContract& contract);
s64 player_contract_count();
// Calls f(PlayerContract&) for every contract in table order.
template <typename F>
void for_each_player_contract(F&& f);

// Player is not 0 and is the contract's liege or vassal.
bool player_contract_has_party(player_id player, const PlayerContract& contract);
// False for a null contract, else player_contract_has_party.
bool player_contract_participates(player_id player, const PlayerContract* contract);
// The first PENDING contract in table order with exactly this liege and this
// vassal (the pair is ordered); null when either id is 0.
PlayerContract* find_pending_contract(player_id liege, player_id vassal);
bool player_contract_pending_duplicate_exists(player_id liege, player_id vassal);
// The first ACTIVE contract in table order whose vassal is the player; null
// for player 0.
PlayerContract* find_active_contract_for_vassal(player_id player);
// The liege of the player's ACTIVE contract as vassal, or 0.
player_id get_active_liege(player_id player);

// Whether a contract of this liege over this vassal would make the vassal its
// own liege: false when either id is 0, true when they are equal, else the
// walk up the active lieges from the liege meets the vassal. A walk longer
// than the player table's count plus PLAYER_CONTRACT_CYCLE_WALK_SLACK steps
// counts as a cycle, so a corrupt hierarchy cannot hold the walk forever.
inline constexpr s64 PLAYER_CONTRACT_CYCLE_WALK_SLACK = 1;
bool player_contract_would_cycle(player_id liege, player_id vassal);

// ---- counters ----

// The next contract id to hand out; starts at 1, start-up raises it above
// the stored ids (db_initialize_application_ids, and the load itself).
std::atomic<u64>& player_contract_id_counter();
inline constexpr u64 PLAYER_CONTRACT_FIRST_ID = 1;
// Returns the counter's value and advances it (fetch-and-add).
player_contract_id allocate_player_contract_id();
// Raises the counter so that it hands out ids above stored_max (never lowers it).
void remember_player_contract_id(player_contract_id stored_max);

// Empties the table and sets the id counter and the contract revision
// counter back to 1. Registered under the stored-tables lifetime; every
// PlayerContract* becomes invalid.
void reset_player_contract_authoritative_runtime();

// ---- terms ----

// term_count := min(terms.size(), 16); each of those terms is copied with
// text_length clamped to 0..256 and the text bytes past it zeroed; every later
// term is zeroed. Nothing for a null contract.
void player_contract_copy_terms(PlayerContract* contract, std::span<const PlayerContractTerm> terms);
// The first clamp(text_length, 0, 256) bytes of the text. A view into the term.
std::string_view player_contract_term_text(const PlayerContractTerm& term);
// Zeroes the text, copies the first min(size, 256) bytes of text and sets
// text_length to that count. Nothing for null.
void player_contract_set_term_text(PlayerContractTerm* term, std::string_view text);
// Whether the database's text column can hold the term's text exactly: no NUL
// byte and valid UTF-8 (a NUL would cut the stored text short, bad UTF-8
// would make every write of the contract fail).
bool player_contract_term_text_storable(const PlayerContractTerm& term);

// ---- the authoritative operations (actor: the requesting player) ----

// A new PENDING contract, stored and journalled as CREATE; null when refused
// (no id is used then). Tests, the first failing one refuses: the three ids
// are non-zero; liege and vassal differ; all three players exist; the
// proposer is the liege or the vassal; no PENDING contract of the same
// (liege, vassal) exists; with `supersedes` set, that contract exists, is
// ACTIVE and has the same liege and vassal; without it, the vassal has no
// ACTIVE contract; the texts of the terms that are kept are storable. The
// terms are copied with player_contract_copy_terms.
PlayerContract* authoritative_propose_player_contract(player_id proposer, player_id liege, player_id vassal,
                                                      std::span<const PlayerContractTerm> terms,
                                                      player_contract_id supersedes);
// PENDING -> ACTIVE by the party that did not propose it, when the vassal's
// ACTIVE contract (if any) is the one it supersedes, no cycle of lieges
// follows, and a superseded contract is still ACTIVE between the same
// parties. The superseded contract becomes SUPERSEDED and is journalled
// first.
bool authoritative_accept_player_contract(player_id actor, player_contract_id id);
// PENDING -> REJECTED by either party.
bool authoritative_reject_player_contract(player_id actor, player_contract_id id);
// ACTIVE -> BROKEN by either party.
bool authoritative_break_player_contract(player_id actor, player_contract_id id);

// ---- template definitions ----

namespace player_contract_detail {
s64 table_size();
PlayerContract& table_entry(s64 index);
}  // namespace player_contract_detail

template <typename F>
void for_each_player_contract(F&& f) {
    const s64 count = player_contract_detail::table_size();
    for (s64 i = 0; i < count; ++i) f(player_contract_detail::table_entry(i));
}

}  // namespace tamrik
