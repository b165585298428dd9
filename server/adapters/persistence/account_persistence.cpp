#include "server/adapters/persistence/account_persistence.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "engine/logging.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/adapters/persistence/timetable_persistence.h"
#include "server/database/chunk_claim_records.h"
#include "server/database/pipeline.h"
#include "server/database/user_records.h"

namespace tamrik {

namespace {

// Where a kept row is: sent in a batch not answered yet, or held to be sent.
struct RowProgress {
    bool in_flight = false;
    u64 batch_id = 0;
    // Handed back at least once.
    bool returned = false;
    // Written at once (the pipeline was off): it leaves the list.
    bool written = false;
};

struct KeptAccount {
    player_id id{};
    u64 subscription_id = 0;
    std::string username;
    RowProgress progress;
};

struct KeptClaim {
    ChunkClaim claim;
    RowProgress progress;
};

struct AccountRows {
    std::vector<KeptAccount> accounts;
    std::vector<KeptClaim> claims;
};

AccountRows& rows() {
    static AccountRows instance;
    return instance;
}

KeptAccount* find_account(player_id id) {
    for (KeptAccount& account : rows().accounts) {
        if (account.id == id) return &account;
    }
    return nullptr;
}

KeptClaim* find_claim(player_id owner) {
    for (KeptClaim& claim : rows().claims) {
        if (claim.claim.owner_id == owner) return &claim;
    }
    return nullptr;
}

bool landed(const DbState& db, const RowProgress& progress) {
    return progress.written || (progress.in_flight && db_async_batch_answered(db, progress.batch_id));
}

// A users row that landed after a return: its timetable is written again.
void account_landed(const KeptAccount& account) {
    if (account.progress.returned) queue_player_timetable_persistence_retry(account.id);
}

// Drops the rows whose batch committed.
void settle(const DbState& db) {
    AccountRows& r = rows();
    std::erase_if(r.accounts, [&](const KeptAccount& account) {
        if (!landed(db, account.progress)) return false;
        account_landed(account);
        return true;
    });
    std::erase_if(r.claims, [&](const KeptClaim& claim) { return landed(db, claim.progress); });
}

std::string_view return_reason(bool connection_lost) {
    return connection_lost ? "the connection was lost before its batch committed" : "its batch was rolled back";
}

// What one send did: queued (in flight from now), written at once, or not
// sent (the row stays held).
enum class Sent : u8 { QUEUED, WRITTEN, FAILED };

Sent sent_as(const DbState& db, const DbOutcome& outcome, RowProgress& progress) {
    if (!outcome.ok) return Sent::FAILED;
    if (!outcome.queued) {
        progress.written = true;
        return Sent::WRITTEN;
    }
    progress.in_flight = true;
    progress.batch_id = db.open_batch_id;
    return Sent::QUEUED;
}

Sent send_account(DbState& db, KeptAccount& account) {
    return sent_as(db, db_create_user_again(db, account.id, account.subscription_id, account.username),
                   account.progress);
}

Sent send_claim(DbState& db, KeptClaim& claim) {
    return sent_as(db, db_insert_chunk_claim_again(db, claim.claim), claim.progress);
}

// A return from a batch the row is no longer waiting for (it went out again
// in a probe since) says nothing about where the row is.
bool stale_return(const RowProgress& progress, u64 batch_id) {
    return progress.in_flight && progress.batch_id != batch_id;
}

bool account_held_apart(player_id id) { return persistence_is_held(PersistKey{PersistKind::ACCOUNT, id.value}); }
bool claim_held_apart(player_id owner) { return persistence_is_held(PersistKey{PersistKind::HOME_CLAIM, owner.value}); }

}  // namespace

void account_persistence_track_create(DbState& db, player_id id, u64 subscription_id, std::string_view username) {
    if (!db.pipeline_active) return;
    KeptAccount account{id, subscription_id, std::string(username), {}};
    account.progress.in_flight = true;
    account.progress.batch_id = db.open_batch_id;
    rows().accounts.push_back(std::move(account));
}

AccountRowState account_row_state(DbState& db, player_id id) {
    KeptAccount* account = find_account(id);
    if (account == nullptr) return AccountRowState::STORED;
    if (landed(db, account->progress)) {
        account_landed(*account);
        std::erase_if(rows().accounts, [&](const KeptAccount& kept) { return kept.id == id; });
        return AccountRowState::STORED;
    }
    if (persistence_is_isolated(PersistKey{PersistKind::ACCOUNT, id.value})) return AccountRowState::REFUSED;
    return AccountRowState::PENDING;
}

void account_persistence_forget(player_id id) {
    std::erase_if(rows().accounts, [&](const KeptAccount& kept) { return kept.id == id; });
}

DbOutcome home_claim_persistence_write(DbState& db, const ChunkClaim& claim) {
    if (!db_batched_writes(db)) return db_insert_chunk_claim(db, claim);
    KeptClaim kept{claim, {}};
    // While the connection is down nothing is sent: the flush after the
    // reconnect sends it.
    if (db.pipeline_active) {
        const DbOutcome outcome = db_insert_chunk_claim(db, claim);
        if (sent_as(db, outcome, kept.progress) == Sent::FAILED) {
            log_warning(LOG_TOPIC_DATABASE, "Home chunk claim owner=% key=% was not queued (%); it is sent again.",
                        claim.owner_id, claim.key, outcome.error);
        }
    }
    rows().claims.push_back(kept);
    return DbOutcome::success();
}

void account_row_write_failed(player_id id, u64 batch_id, bool connection_lost) {
    KeptAccount* account = find_account(id);
    if (account == nullptr || stale_return(account->progress, batch_id)) return;
    if (!account->progress.returned) {
        log_warning(LOG_TOPIC_DATABASE, "Account '%' (id=%) was not written: %; it is sent again.",
                    log_escape_text(account->username), id, return_reason(connection_lost));
    }
    account->progress = RowProgress{.returned = true};
}

void home_claim_write_failed(player_id owner, u64 batch_id, bool connection_lost) {
    KeptClaim* claim = find_claim(owner);
    if (claim == nullptr || stale_return(claim->progress, batch_id)) return;
    if (!claim->progress.returned) {
        log_warning(LOG_TOPIC_DATABASE, "Home chunk claim owner=% key=% was not written: %; it is sent again.", owner,
                    claim->claim.key, return_reason(connection_lost));
    }
    claim->progress = RowProgress{.returned = true};
}

void flush_held_account_rows(DbState& db) {
    AccountRows& r = rows();
    if (r.accounts.empty() && r.claims.empty()) return;
    settle(db);
    if (db.conn == nullptr) return;
    // Accounts first: a claim names its owner's users row. By index: a send
    // that finds the connection lost hands rows back into these lists.
    for (size_t i = 0; i < r.accounts.size(); ++i) {
        KeptAccount& account = r.accounts[i];
        if (!account.progress.in_flight && !account_held_apart(account.id)) (void)send_account(db, account);
    }
    for (size_t i = 0; i < r.claims.size(); ++i) {
        KeptClaim& claim = r.claims[i];
        if (!claim.progress.in_flight && !claim_held_apart(claim.claim.owner_id)) (void)send_claim(db, claim);
    }
    settle(db);
}

// A probe sends its row even when it is in flight in a frame batch: that
// batch went out before the row was held apart, and may be the one that
// fails because of it.
void write_held_account_row(DbState& db, player_id id) {
    KeptAccount* account = find_account(id);
    if (account == nullptr) return;
    (void)send_account(db, *account);
    settle(db);
}

void write_held_home_claim(DbState& db, player_id owner) {
    KeptClaim* claim = find_claim(owner);
    if (claim == nullptr) return;
    (void)send_claim(db, *claim);
    settle(db);
}

s64 account_persistence_backlog() {
    const DbState* db = persistence_bound_db();
    if (db == nullptr) return 0;
    s64 count = 0;
    for (const KeptAccount& account : rows().accounts) {
        count += landed(*db, account.progress) || account_held_apart(account.id) ? 0 : 1;
    }
    for (const KeptClaim& claim : rows().claims) {
        const bool held = persistence_is_held(PersistKey{PersistKind::HOME_CLAIM, claim.claim.owner_id.value});
        count += landed(*db, claim.progress) || held ? 0 : 1;
    }
    return count;
}
PERSISTENCE_BACKLOG_COUNTER(PersistenceBacklogUnit::STATEMENTS, account_persistence_backlog);

s64 account_persistence_held_accounts() { return static_cast<s64>(rows().accounts.size()); }
s64 account_persistence_held_claims() { return static_cast<s64>(rows().claims.size()); }

void reset_account_persistence() { rows() = AccountRows{}; }
LIFETIME_RESET(Lifetime::CONNECTIONS, LIFETIME_ORDER_TABLES + 1, reset_account_persistence);

}  // namespace tamrik
