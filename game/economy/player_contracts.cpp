/*
 * Keeps every player contract in one process-wide table and carries out the propose, accept,
 * reject and break operations on it. Contracts live by value in a deque in entry order, with a map
 * from id to index. Lookups by id go through the map; lookups by party or status scan the deque
 * front to back. Each authoritative operation checks all its conditions before changing anything,
 * then sets the status and journals the change through record_player_contract_committed_change.
 * Ids come from an atomic counter that start-up raises past the stored ids and the stored-tables
 * reset sets back.
 */
#include "game/economy/player_contracts.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "engine/assert.h"
#include "engine/utf8.h"
#include "engine/lifetime.h"
#include "game/changes/committed_change_recorders.h"
#include "game/player.h"

namespace tamrik {

namespace {

// Contracts in the order they entered, and where each id sits. A deque keeps
// every record in place while others are appended; only the last one is
// ever taken out (a proposal rolled back right after it was added).
struct ContractTable {
    // Index i holds the contract whose position_by_id entry is i. Pushing or popping at the back
    // never moves the other records, so their indices and any pointers already handed out stay
    // correct.
    std::deque<PlayerContract> entries;
    // Maps the raw id value to its deque index. An entry is added here in the same step as it is
    // added to entries, and both are removed together.
    std::unordered_map<u64, s64> position_by_id;
};

// A function-local static, built on first use, so every caller in the process sees the same table.
ContractTable& table() {
    static ContractTable instance;
    return instance;
}

std::atomic<u64> next_contract_id{PLAYER_CONTRACT_FIRST_ID};

// Keeps a stored length inside the text buffer before it is used as a size or an offset: -3
// becomes 0, and anything above PLAYER_CONTRACT_TERM_TEXT_BYTES becomes that bound.
s64 clamp_text_length(s64 length) { return std::clamp<s64>(length, 0, PLAYER_CONTRACT_TERM_TEXT_BYTES); }

// Takes the contract just appended out of the table again.
void remove_last_player_contract(player_contract_id id) {
    ContractTable& t = table();
    // Removing anything but the back entry would leave the map pointing at wrong indices for later
    // entries, so this works only on the newest record.
    tamrik_assert(!t.entries.empty() && t.entries.back().id == id, "player contract % is not the newest", id);
    t.position_by_id.erase(id.value);
    t.entries.pop_back();
}

bool same_parties(const PlayerContract& a, player_id liege, player_id vassal) {
    return a.liege_id == liege && a.vassal_id == vassal;
}

}  // namespace

void append_text(Text_Builder& builder, CONTRACT_STATUS value) {
    switch (value) {
        case CONTRACT_STATUS::NONE: builder.append("NONE"); return;
        case CONTRACT_STATUS::PENDING: builder.append("PENDING"); return;
        case CONTRACT_STATUS::ACTIVE: builder.append("ACTIVE"); return;
        case CONTRACT_STATUS::REJECTED: builder.append("REJECTED"); return;
        case CONTRACT_STATUS::BROKEN: builder.append("BROKEN"); return;
        case CONTRACT_STATUS::EXPIRED: builder.append("EXPIRED"); return;
        case CONTRACT_STATUS::SUPERSEDED: builder.append("SUPERSEDED"); return;
    }
    // Reached only for a value outside the named cases, which is then written as its number.
    append_text(builder, static_cast<u64>(value));
}

void append_text(Text_Builder& builder, CONTRACT_TERM_KIND value) {
    switch (value) {
        case CONTRACT_TERM_KIND::NONE: builder.append("NONE"); return;
        case CONTRACT_TERM_KIND::TRIBUTE: builder.append("TRIBUTE"); return;
        case CONTRACT_TERM_KIND::DURATION: builder.append("DURATION"); return;
        case CONTRACT_TERM_KIND::BREAK_PENALTY: builder.append("BREAK_PENALTY"); return;
        case CONTRACT_TERM_KIND::OBLIGATION: builder.append("OBLIGATION"); return;
        case CONTRACT_TERM_KIND::RIGHT: builder.append("RIGHT"); return;
        case CONTRACT_TERM_KIND::NOTE: builder.append("NOTE"); return;
        case CONTRACT_TERM_KIND::RENEWAL: builder.append("RENEWAL"); return;
    }
    append_text(builder, static_cast<u64>(value));
}

// ---- the table ----

namespace player_contract_detail {
s64 table_size() { return static_cast<s64>(table().entries.size()); }
// Index-based access lets the header template for_each_player_contract walk the table without
// seeing ContractTable. The index must lie in 0..table_size()-1, because it is not checked.
PlayerContract& table_entry(s64 index) { return table().entries[static_cast<std::size_t>(index)]; }
}  // namespace player_contract_detail

PlayerContract* get_player_contract(player_contract_id id) {
    // Id 0 is never a contract, so it is refused before the map lookup.
    if (id.value == 0) return nullptr;
    ContractTable& t = table();
    auto found = t.position_by_id.find(id.value);
    if (found == t.position_by_id.end()) return nullptr;
    return &t.entries[static_cast<std::size_t>(found->second)];
}

PlayerContract* store_player_contract(const PlayerContract& contract) {
    if (contract.id.value == 0) return nullptr;
    if (PlayerContract* existing = get_player_contract(contract.id)) {
        *existing = contract;
        return existing;
    }
    ContractTable& t = table();
    // The new index is the current size, recorded before emplace_back makes it true: with 3
    // entries, the new contract gets index 3.
    t.position_by_id.emplace(contract.id.value, static_cast<s64>(t.entries.size()));
    return &t.entries.emplace_back(contract);
}

s64 player_contract_count() { return static_cast<s64>(table().entries.size()); }

bool player_contract_has_party(player_id player, const PlayerContract& contract) {
    return player.value != 0 && (contract.liege_id == player || contract.vassal_id == player);
}

bool player_contract_participates(player_id player, const PlayerContract* contract) {
    return contract != nullptr && player_contract_has_party(player, *contract);
}

PlayerContract* find_pending_contract(player_id liege, player_id vassal) {
    if (liege.value == 0 || vassal.value == 0) return nullptr;
    for (PlayerContract& contract : table().entries) {
        if (contract.status == CONTRACT_STATUS::PENDING && same_parties(contract, liege, vassal)) return &contract;
    }
    return nullptr;
}

bool player_contract_pending_duplicate_exists(player_id liege, player_id vassal) {
    return find_pending_contract(liege, vassal) != nullptr;
}

PlayerContract* find_active_contract_for_vassal(player_id player) {
    if (player.value == 0) return nullptr;
    for (PlayerContract& contract : table().entries) {
        if (contract.status == CONTRACT_STATUS::ACTIVE && contract.vassal_id == player) return &contract;
    }
    return nullptr;
}

player_id get_active_liege(player_id player) {
    const PlayerContract* active = find_active_contract_for_vassal(player);
    return active != nullptr ? active->liege_id : player_id{};
}

bool player_contract_would_cycle(player_id liege, player_id vassal) {
    if (liege.value == 0 || vassal.value == 0) return false;
    if (liege == vassal) return true;
    // Without a cycle, each step reaches a different player, so a chain ends within the player
    // count. A longer walk is therefore taken as a loop.
    const s64 step_limit = player_table_count() + PLAYER_CONTRACT_CYCLE_WALK_SLACK;
    player_id current = liege;
    s64 steps = 0;
    while (true) {
        // A player with no active liege ends the chain without meeting the vassal.
        if (current.value == 0) return false;
        if (current == vassal) return true;
        // Example: A is B's active liege. Proposing B as liege of A starts at B and steps to A,
        // which is the vassal, so the result is true.
        current = get_active_liege(current);
        steps += 1;
        if (steps > step_limit) return true;
    }
}

// ---- counters ----

std::atomic<u64>& player_contract_id_counter() { return next_contract_id; }

player_contract_id allocate_player_contract_id() {
    // fetch_add is atomic, so relaxed ordering still gives each caller a distinct value. The value
    // returned becomes the id, and the counter moves one past it.
    return player_contract_id{next_contract_id.fetch_add(1, std::memory_order_relaxed)};
}

void remember_player_contract_id(player_contract_id stored_max) {
    const u64 next = stored_max.value + 1;
    u64 current = next_contract_id.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads current when it fails, so the loop retries until the counter
    // holds next or already holds at least next. With a stored maximum of 41, next is 42: a
    // counter at 5 becomes 42, and a counter at 50 stays at 50.
    while (current < next && !next_contract_id.compare_exchange_weak(current, next, std::memory_order_relaxed)) {
    }
}

void reset_player_contract_authoritative_runtime() {
    ContractTable& t = table();
    t.entries.clear();
    t.position_by_id.clear();
    next_contract_id.store(PLAYER_CONTRACT_FIRST_ID, std::memory_order_relaxed);
    player_contract_revision_counter = PLAYER_CONTRACT_FIRST_REVISION;
}
// Registers the reset under the stored-tables lifetime, ordered one past LIFETIME_ORDER_TABLES.
LIFETIME_RESET(Lifetime::STORED_TABLES, LIFETIME_ORDER_TABLES + 1, reset_player_contract_authoritative_runtime);

// ---- terms ----

void player_contract_copy_terms(PlayerContract* contract, std::span<const PlayerContractTerm> terms) {
    if (contract == nullptr) return;
    // Terms past PLAYER_CONTRACT_MAX_TERMS are dropped without notice.
    const s64 count = std::min<s64>(static_cast<s64>(terms.size()), PLAYER_CONTRACT_MAX_TERMS);
    contract->term_count = count;
    // The loop covers every slot, not just count, so slots left over from an earlier, longer term
    // list are zeroed.
    for (s64 i = 0; i < PLAYER_CONTRACT_MAX_TERMS; ++i) {
        PlayerContractTerm& term = contract->terms[i];
        if (i >= count) {
            term = PlayerContractTerm{};
            continue;
        }
        term = terms[static_cast<std::size_t>(i)];
        // Clamping first keeps the memset inside the buffer. With a length of 10, bytes 10 up to
        // PLAYER_CONTRACT_TERM_TEXT_BYTES are zeroed.
        term.text_length = clamp_text_length(term.text_length);
        // What the parties are sent is what a restart restores: no stale
        // bytes behind the text.
        std::memset(term.text + term.text_length, 0,
                    static_cast<std::size_t>(PLAYER_CONTRACT_TERM_TEXT_BYTES - term.text_length));
    }
}

std::string_view player_contract_term_text(const PlayerContractTerm& term) {
    // The clamp keeps the view inside the buffer even when text_length is out of range. The view
    // borrows term.text and is valid only while the term is.
    return std::string_view(term.text, static_cast<std::size_t>(clamp_text_length(term.text_length)));
}

void player_contract_set_term_text(PlayerContractTerm* term, std::string_view text) {
    if (term == nullptr) return;
    // Zeroing the whole buffer first means a shorter new text leaves none of the old bytes behind
    // it.
    std::memset(term->text, 0, sizeof(term->text));
    const std::size_t count = std::min<std::size_t>(text.size(), PLAYER_CONTRACT_TERM_TEXT_BYTES);
    std::memcpy(term->text, text.data(), count);
    term->text_length = static_cast<s64>(count);
}

bool player_contract_term_text_storable(const PlayerContractTerm& term) {
    const std::string_view text = player_contract_term_text(term);
    return text.find('\0') == std::string_view::npos && utf8_valid(text);
}

// ---- the authoritative operations ----

PlayerContract* authoritative_propose_player_contract(player_id proposer, player_id liege, player_id vassal,
                                                      std::span<const PlayerContractTerm> terms,
                                                      player_contract_id supersedes) {
    // Every refusal below returns before allocate_player_contract_id, so a refused proposal
    // changes nothing in the table or the counter.
    if (proposer.value == 0 || liege.value == 0 || vassal.value == 0) return nullptr;
    if (liege == vassal) return nullptr;
    if (get_player(proposer) == nullptr || get_player(liege) == nullptr || get_player(vassal) == nullptr) {
        return nullptr;
    }
    if (proposer != liege && proposer != vassal) return nullptr;
    // Only one pending contract may exist for an ordered (liege, vassal) pair; the reversed pair
    // may still have its own.
    if (player_contract_pending_duplicate_exists(liege, vassal)) return nullptr;
    // A renewal must name the vassal's current active contract between the same parties. A fresh
    // contract is refused if the vassal already serves anyone.
    if (supersedes.value != 0) {
        const PlayerContract* old = get_player_contract(supersedes);
        if (old == nullptr || old->status != CONTRACT_STATUS::ACTIVE || !same_parties(*old, liege, vassal)) {
            return nullptr;
        }
    } else if (find_active_contract_for_vassal(vassal) != nullptr) {
        return nullptr;
    }
    // Only the terms that player_contract_copy_terms will keep are checked, so text in dropped
    // terms cannot cause a refusal.
    const std::size_t kept = std::min<std::size_t>(terms.size(), PLAYER_CONTRACT_MAX_TERMS);
    for (const PlayerContractTerm& term : terms.first(kept)) {
        if (!player_contract_term_text_storable(term)) return nullptr;
    }

    PlayerContract contract;
    contract.id = allocate_player_contract_id();
    contract.liege_id = liege;
    contract.vassal_id = vassal;
    contract.proposed_by = proposer;
    contract.status = CONTRACT_STATUS::PENDING;
    contract.supersedes_contract_id = supersedes;
    player_contract_copy_terms(&contract, terms);
    tamrik_assert(get_player_contract(contract.id) == nullptr, "player contract id % handed out twice", contract.id);
    PlayerContract* stored = store_player_contract(contract);
    // When the journal refuses the change, the new record is taken out again. It is still the
    // table's last entry, since nothing was appended after store_player_contract.
    if (!record_player_contract_committed_change(stored, CommittedWorldOperation::CREATE)) {
        // The id stays used.
        remove_last_player_contract(contract.id);
        return nullptr;
    }
    return stored;
}

bool authoritative_accept_player_contract(player_id actor, player_contract_id id) {
    PlayerContract* contract = get_player_contract(id);
    if (contract == nullptr || contract->status != CONTRACT_STATUS::PENDING) return false;
    if (!player_contract_has_party(actor, *contract)) return false;
    // Only the party that did not propose may accept.
    if (actor == contract->proposed_by) return false;
    const PlayerContract* active = find_active_contract_for_vassal(contract->vassal_id);
    // When the vassal already serves a liege, the only acceptable case is that this contract
    // supersedes that same active contract.
    if (active != nullptr && active->id != contract->supersedes_contract_id) return false;
    // Checked again at acceptance, because other contracts may have become active since the
    // proposal.
    if (player_contract_would_cycle(contract->liege_id, contract->vassal_id)) return false;
    // Every check finishes before the first status change, so a refused acceptance leaves both
    // contracts as they were.
    PlayerContract* superseded = nullptr;
    if (contract->supersedes_contract_id.value != 0) {
        superseded = get_player_contract(contract->supersedes_contract_id);
        if (superseded == nullptr || superseded->status != CONTRACT_STATUS::ACTIVE ||
            !same_parties(*superseded, contract->liege_id, contract->vassal_id)) {
            return false;
        }
    }

    // The old contract leaves ACTIVE, and is journalled, before the new one becomes ACTIVE, so the
    // journal shows the old contract ending first.
    if (superseded != nullptr) {
        superseded->status = CONTRACT_STATUS::SUPERSEDED;
        tamrik_assert(record_player_contract_committed_change(superseded, CommittedWorldOperation::UPDATE),
                      "superseded player-contract publication failed id=%", superseded->id);
    }
    contract->status = CONTRACT_STATUS::ACTIVE;
    tamrik_assert(record_player_contract_committed_change(contract, CommittedWorldOperation::UPDATE),
                  "accepted player-contract publication failed id=%", contract->id);
    return true;
}

bool authoritative_reject_player_contract(player_id actor, player_contract_id id) {
    PlayerContract* contract = get_player_contract(id);
    if (contract == nullptr || contract->status != CONTRACT_STATUS::PENDING) return false;
    if (!player_contract_has_party(actor, *contract)) return false;
    // Either party may reject, the proposer included, so withdrawing a proposal also goes through
    // here.
    contract->status = CONTRACT_STATUS::REJECTED;
    tamrik_assert(record_player_contract_committed_change(contract, CommittedWorldOperation::UPDATE),
                  "rejected player-contract publication failed id=%", contract->id);
    return true;
}

bool authoritative_break_player_contract(player_id actor, player_contract_id id) {
    PlayerContract* contract = get_player_contract(id);
    if (contract == nullptr || contract->status != CONTRACT_STATUS::ACTIVE) return false;
    if (!player_contract_has_party(actor, *contract)) return false;
    // Once broken, the contract is no longer found by find_active_contract_for_vassal, so the
    // vassal may be offered a new contract without supersedes.
    contract->status = CONTRACT_STATUS::BROKEN;
    tamrik_assert(record_player_contract_committed_change(contract, CommittedWorldOperation::UPDATE),
                  "broken player-contract publication failed id=%", contract->id);
    return true;
}

}  // namespace tamrik
