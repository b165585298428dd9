/*
 * Keeps two ordered, duplicate-free retry lists, one of production event ids and one of closed
 * days, and writes their entries through the connection bound to the persistence state. The direct
 * write paths try once and queue the key when there is no connection, when the key is held or when
 * the statement is refused; queue_economy_persistence_retry maps a failed batch's table label onto
 * one of the lists. flush_economy_persistence_retries walks both lists, dropping entries whose
 * runtime record is gone, skipping held keys and keeping whatever fails.
 * write_held_economy_persistence takes a held key off its list, writes it into the flush's probe
 * batch and lists it again if that fails.
 */
#include "server/adapters/economy/economy_port.h"

#include <unordered_set>

#include "engine/definitions.h"
#include "engine/logging.h"
#include "game/economy/economy.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/database/economy_records.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

// The set mirrors the vector so that add and remove can test membership without a walk; both must
// change together, or a value could end up listed twice or never listed again.
template <typename T>
struct RetryList {
    std::vector<T> entries;
    std::unordered_set<T> listed;

    void add(T value) {
        // insert reports false for a value already in the set, so adding id 7 twice leaves a
        // single entry.
        if (listed.insert(value).second) entries.push_back(value);
    }
    void remove(T value) {
        // A value missing from the set is missing from the vector too, so the linear erase is
        // skipped.
        if (listed.erase(value) == 0) return;
        std::erase(entries, value);
    }
    // Walks the list once; an entry for which send returns true leaves it,
    // the rest keep their order.
    template <typename Send>
    void walk(Send send) {
        // Compacts in place: with entries [3, 5, 8] and send succeeding only for 5, kept ends at 2
        // and the vector becomes [3, 8], still in order.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const T value = entries[i];
            if (send(value)) {
                listed.erase(value);
            } else {
                entries[kept++] = value;
            }
        }
        entries.resize(kept);
    }
    void clear() {
        entries.clear();
        listed.clear();
    }
};

struct EconomyRetries {
    RetryList<economic_event_id> events;
    RetryList<s64> days;
};

EconomyRetries& retries() {
    // A function-local static: one pair of lists for the process, which only the testing reset
    // empties.
    static EconomyRetries instance;
    return instance;
}

DbState* connected_db() {
    DbState* db = persistence_bound_db();
    // A bound state without an open connection counts as no connection, so callers queue the write
    // instead of attempting it.
    return db != nullptr && db->conn != nullptr ? db : nullptr;
}

bool held(PersistKind kind, u64 id) { return persistence_is_held(PersistKey{kind, id}); }

const EconomicProductionEvent* runtime_event(economic_event_id id) {
    const EconomyRuntime& runtime = economy_runtime();
    auto found = runtime.events.find(id.value);
    return found == runtime.events.end() ? nullptr : &found->second;
}

// A queued day is written from the runtime's record of it; once the runtime
// has been loaded again that record may be gone, and the day with it.
bool day_gone(s64 day) {
    if (economy_find_daily_record(day) != nullptr) return false;
    log_warning(LOG_TOPIC_DATABASE,
                "Economy day % left the persistence retry list: its closed record is no longer in the economy runtime.",
                day);
    return true;
}

bool write_event(DbState& db, const EconomicProductionEvent& event) {
    return db_create_economic_production_event(db, &event).ok;
}

// The retry path always passes day + 1 as the open day, whereas the direct path takes it from its
// caller.
bool write_day(DbState& db, s64 day) { return db_create_final_economic_day_atomic(db, day, day + 1).ok; }

void persist_event_seam(const EconomicProductionEvent* event) { economy_persist_production_event_for_target(event); }

// Every event and day waiting on the lists, apart from those the flush holds
// (it counts those itself).
s64 economy_writes_waiting() {
    const EconomyRetries& r = retries();
    s64 waiting = 0;
    // Held keys are left out because the flush counts them itself; counting them here would count
    // one write twice.
    for (economic_event_id id : r.events.entries) waiting += held(PersistKind::ECONOMY_EVENT, id.value) ? 0 : 1;
    for (s64 day : r.days.entries) waiting += held(PersistKind::ECONOMY_DAY, static_cast<u64>(day)) ? 0 : 1;
    return waiting;
}
PERSISTENCE_BACKLOG_COUNTER(PersistenceBacklogUnit::OBJECTS, economy_writes_waiting);

}  // namespace

void install_economy_persistence_port() {
    economy_persistence_port() =
        EconomyPersistencePort{&persist_event_seam, &economy_persist_finalized_day_for_target};
    PersistenceFlushHooks& hooks = persistence_flush_hooks();
    hooks.queue_economy_retry = &queue_economy_persistence_retry;
    hooks.write_held_economy = &write_held_economy_persistence;
}

bool server_load_economy_state() { return db_load_economy_state(server_db); }

void economy_persist_production_event_for_target(const EconomicProductionEvent* event) {
    if (event == nullptr) return;
    DbState* db = connected_db();
    // Short-circuit order: with no connection or a held key no write is attempted, and all three
    // cases queue the id.
    if (db == nullptr || held(PersistKind::ECONOMY_EVENT, event->id.value) || !write_event(*db, *event)) {
        queue_economy_event_persistence_retry(event->id);
    }
}

void economy_persist_finalized_day_for_target(s64 day, s64 open_day) {
    DbState* db = connected_db();
    if (db == nullptr || held(PersistKind::ECONOMY_DAY, static_cast<u64>(day)) ||
        !db_create_final_economic_day_atomic(*db, day, open_day).ok) {
        queue_economy_day_persistence_retry(day);
    }
}

void queue_economy_event_persistence_retry(economic_event_id id) {
    // Id 0 is never listed, and days below ECONOMY_FIRST_GAME_DAY are dropped.
    if (id.value == 0) return;
    retries().events.add(id);
}

void queue_economy_day_persistence_retry(s64 day) {
    if (day < ECONOMY_FIRST_GAME_DAY) return;
    retries().days.add(day);
}

void queue_economy_persistence_retry(std::string_view table, u64 id) {
    // Any other label, such as "economy_state", reaches neither list.
    if (table == "economic_production_events" || table == "economic_production_lines") {
        queue_economy_event_persistence_retry(economic_event_id{id});
    } else if (table == "daily_item_prices" || table == "daily_economy" || table == "daily_player_wealth" ||
               table == "daily_player_wealth_items") {
        queue_economy_day_persistence_retry(static_cast<s64>(id));
    }
}

void flush_economy_persistence_retries() {
    EconomyRetries& r = retries();
    // Empty lists return before the connection lookup; without a connection every entry waits
    // unchanged for the next call.
    if (r.events.entries.empty() && r.days.entries.empty()) return;
    DbState* db = connected_db();
    if (db == nullptr) return;
    r.events.walk([&](economic_event_id id) {
        const EconomicProductionEvent* event = runtime_event(id);
        // An event no longer in the runtime cannot be rebuilt, so it leaves the list as if it had
        // been written.
        if (event == nullptr) return true;
        // A held key stays listed, in place, until the flush's probe writes it.
        if (held(PersistKind::ECONOMY_EVENT, id.value)) return false;
        return write_event(*db, *event);
    });
    r.days.walk([&](s64 day) {
        if (day_gone(day)) return true;
        if (held(PersistKind::ECONOMY_DAY, static_cast<u64>(day))) return false;
        return write_day(*db, day);
    });
}

void write_held_economy_persistence(DbState& db, PersistKey key) {
    EconomyRetries& r = retries();
    if (key.kind == PersistKind::ECONOMY_EVENT) {
        const economic_event_id id{key.id};
        // Removed before the write so that a success leaves it off; a failure appends it again at
        // the end, so its place in the order changes.
        r.events.remove(id);
        const EconomicProductionEvent* event = runtime_event(id);
        if (event != nullptr && !write_event(db, *event)) r.events.add(id);
    } else if (key.kind == PersistKind::ECONOMY_DAY) {
        const s64 day = static_cast<s64>(key.id);
        r.days.remove(day);
        if (!day_gone(day) && !write_day(db, day)) r.days.add(day);
    }
}

const std::vector<economic_event_id>& economy_event_persistence_retries() { return retries().events.entries; }
const std::vector<s64>& economy_day_persistence_retries() { return retries().days.entries; }

void reset_economy_persistence_retries_for_testing() {
    retries().events.clear();
    retries().days.clear();
}

}  // namespace tamrik
