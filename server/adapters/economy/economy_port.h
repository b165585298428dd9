// The economy's persistence port: the start-up load of the whole economy,
// the write of each accepted production event and of each closed day, and
// the two retry lists that send a failed write again until it lands.
//
// A write refused at once, or handed back later because its frame batch did
// not commit (persistence_route_failed_write routes it here by its table
// label), puts the event id or the day on its list once; every frame, in the
// publish phase before the frame flush, each listed write is sent again from
// the runtime's records. Both statements are safe to repeat. An event no
// longer in the runtime leaves its list silently; a day whose record is no
// longer in the runtime (after the runtime was reloaded) leaves it with a
// warning. A write that keeps failing on its own is kept apart by the frame
// flush's isolation (persistence_flush.h): while held it waits on its list,
// and the flush's probes write it.
//
// The lists keep their order (removals close the gap) and are never emptied
// by a reset: only a successful write takes an entry off. Their entries count
// into the persistence backlog (the shutdown's "not written" figure).
//
// The writes use the connection bound to the persistence state
// (persistence_bind_db): the main connection in the server.
//
// Threads: main thread only (begin and publish phases, the consumers, the
// pipeline's result handler, start-up). No lock.
#pragma once

#include <string_view>
#include <vector>

#include "engine/types.h"
#include "game/object/object.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

// Installs the port: the economy's persistence seam, the retry route of
// failed writes and the flush's write of held economy writes.
void install_economy_persistence_port();

// Rebuilds the economy runtime from the main connection (pipeline off); false
// when it could not, which stops start-up.
bool server_load_economy_state();

// Writes the event; a refused write queues its id.
void economy_persist_production_event_for_target(const EconomicProductionEvent* event);
// Writes the closed day with its next open day; a refused write queues the day.
void economy_persist_finalized_day_for_target(s64 day, s64 open_day);

// Append unless listed; id 0 and days below 1 are ignored.
void queue_economy_event_persistence_retry(economic_event_id id);
void queue_economy_day_persistence_retry(s64 day);
// A write that failed in a batch, by its table label: "economic_production_events"
// and "economic_production_lines" queue the id as an event, the four "daily_*"
// tables queue it as a day; anything else ("economy_state" too) is ignored.
void queue_economy_persistence_retry(std::string_view table, u64 id);

// Sends every listed event, then every listed day, once (see above).
void flush_economy_persistence_retries();

// The flush's write of one held economy write into its probe batch.
void write_held_economy_persistence(DbState& db, PersistKey key);

const std::vector<economic_event_id>& economy_event_persistence_retries();
const std::vector<s64>& economy_day_persistence_retries();
// Empties both lists (tests; nothing in the server empties them).
void reset_economy_persistence_retries_for_testing();

}  // namespace tamrik
