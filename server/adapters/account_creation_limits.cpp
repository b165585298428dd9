/*
 * Limits new accounts per source address: limits() holds one record mapping each IPv4 host to two
 * PeerWarningBudget buckets, one for accounts and one for refusal lines, plus a shared bucket for
 * the table-full line. new_account_limit_take sweeps stale addresses, finds or adds the caller's
 * entry and takes an account; new_account_allowed wraps it with the peer's host, the server time
 * and the warning line.
 */
#include "server/adapters/account_creation_limits.h"

#include <cstring>
#include <unordered_map>

#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/peer_limits.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

constexpr f64 SECONDS_PER_MINUTE = 60.0;
// 10 a minute is 1/6 a second: once the burst of 10 is spent, one more account comes back every 6
// s.
constexpr f64 NEW_ACCOUNTS_PER_SECOND = NEW_ACCOUNTS_PER_ADDRESS_PER_MINUTE / SECONDS_PER_MINUTE;
constexpr f64 REFUSAL_LINES_PER_SECOND = NEW_ACCOUNT_REFUSAL_LINES_PER_MINUTE / SECONDS_PER_MINUTE;

struct AddressAllowance {
    PeerWarningBudget accounts;
    PeerWarningBudget refusal_lines;
};

struct NewAccountLimits {
    std::unordered_map<u32, AddressAllowance> addresses;
    f64 last_sweep = 0.0;
    // The lines about a full table, for every address together.
    PeerWarningBudget full_table_lines = peer_warning_budget_start(0.0, NEW_ACCOUNT_REFUSAL_LINES_BURST);
};

NewAccountLimits& limits() {
    static NewAccountLimits instance;
    return instance;
}

// Forgets the addresses whose allowance is whole again: they are as new.
void sweep(NewAccountLimits& l, f64 now) {
    l.last_sweep = now;
    std::erase_if(l.addresses, [now](const auto& entry) {
        return peer_warning_budget_whole(entry.second.accounts, now, NEW_ACCOUNT_BURST_PER_ADDRESS,
                                         NEW_ACCOUNTS_PER_SECOND);
    });
}

std::string_view address_text(const ENetAddress& address) {
    char text[PEER_ADDRESS_TEXT_BYTES] = {};
    // On failure the text is emptied; temp_copy moves it out of the local buffer, which dies on
    // return.
    if (enet_address_get_host_ip(&address, text, sizeof(text)) != 0) text[0] = '\0';
    return temp_copy(std::string_view(text, strnlen(text, sizeof(text))));
}

}  // namespace

NewAccountVerdict new_account_limit_take(u32 address, f64 now) {
    NewAccountLimits& l = limits();
    if (now - l.last_sweep >= NEW_ACCOUNT_ADDRESS_SWEEP_SECONDS) sweep(l, now);
    auto found = l.addresses.find(address);
    if (found == l.addresses.end()) {
        // Full: forget what is whole again now, at most once a second, so a
        // stream of new addresses costs no walk per request.
        if (static_cast<s64>(l.addresses.size()) >= NEW_ACCOUNT_ADDRESSES_MAX &&
            now - l.last_sweep >= NEW_ACCOUNT_FULL_TABLE_SWEEP_SECONDS) {
            sweep(l, now);
        }
        // Still full after any sweep: the request is refused and the address is not stored.
        if (static_cast<s64>(l.addresses.size()) >= NEW_ACCOUNT_ADDRESSES_MAX) {
            NewAccountVerdict verdict;
            verdict.table_full = true;
            verdict.log_refusal = peer_warning_budget_take(l.full_table_lines, now, NEW_ACCOUNT_REFUSAL_LINES_BURST,
                                                           REFUSAL_LINES_PER_SECOND);
            // The held-back count is reported and cleared only with a line, so it covers every
            // refusal since the previous line.
            verdict.refused_unlogged = verdict.log_refusal ? l.full_table_lines.suppressed : 0;
            if (verdict.log_refusal) l.full_table_lines.suppressed = 0;
            return verdict;
        }
        AddressAllowance fresh{peer_warning_budget_start(now, NEW_ACCOUNT_BURST_PER_ADDRESS),
                               peer_warning_budget_start(now, NEW_ACCOUNT_REFUSAL_LINES_BURST)};
        found = l.addresses.emplace(address, fresh).first;
    }
    AddressAllowance& allowance = found->second;
    NewAccountVerdict verdict;
    verdict.allowed = peer_warning_budget_take(allowance.accounts, now, NEW_ACCOUNT_BURST_PER_ADDRESS,
                                               NEW_ACCOUNTS_PER_SECOND);
    // An allowed account returns with no line and nothing to report.
    if (verdict.allowed) return verdict;
    // The refusal is counted by the allowance; the line has a budget of its own.
    allowance.accounts.suppressed = 0;
    verdict.log_refusal = peer_warning_budget_take(allowance.refusal_lines, now, NEW_ACCOUNT_REFUSAL_LINES_BURST,
                                                   REFUSAL_LINES_PER_SECOND);
    if (verdict.log_refusal) {
        verdict.refused_unlogged = allowance.refusal_lines.suppressed;
        allowance.refusal_lines.suppressed = 0;
    }
    return verdict;
}

bool new_account_allowed(const ENetPeer* peer) {
    if (peer == nullptr) return false;
    const NewAccountVerdict verdict = new_account_limit_take(peer->address.host, server_state.server_time);
    if (verdict.allowed) return true;
    if (!verdict.log_refusal) return false;
    // The table-full line names the table's size; an address's own line names its burst and
    // per-minute rate.
    if (verdict.table_full) {
        log_warning(LOG_TOPIC_NETWORK,
                    "Login: refusing a new account from %: % addresses are making accounts; % refused since the "
                    "last line.",
                    address_text(peer->address), NEW_ACCOUNT_ADDRESSES_MAX, verdict.refused_unlogged);
    } else {
        log_warning(LOG_TOPIC_NETWORK,
                    "Login: refusing new accounts from %: at most % at once, then % a minute; % refused since the "
                    "last line.",
                    address_text(peer->address), NEW_ACCOUNT_BURST_PER_ADDRESS, NEW_ACCOUNTS_PER_ADDRESS_PER_MINUTE,
                    verdict.refused_unlogged);
    }
    return false;
}

s64 new_account_limit_addresses() { return static_cast<s64>(limits().addresses.size()); }

// A default record empties the table and puts last_sweep and the table-full budget back to their
// start.
void reset_new_account_limits() { limits() = NewAccountLimits{}; }
LIFETIME_RESET(Lifetime::CONNECTIONS, LIFETIME_ORDER_TABLES, reset_new_account_limits);

}  // namespace tamrik
