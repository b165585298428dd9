// The `users` table (and the `subscriptions` row created with each account):
// the start-up account read, account creation and the per-account settings.
//
// Threads: main thread only, on the main DbState. The writers work in either
// mode of the connection: while the pipeline is active the statement joins
// the open batch and success only means it was queued. The readers need the
// pipeline off (start-up, or inside db_sync_barrier_begin/end).
//
// Every value that comes from a client (the user name) is bound as a
// parameter, never printed into SQL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/math.h"
#include "engine/types.h"
#include "game/object/object.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

// Byte capacities of the Account text fields.
constexpr u32 ACCOUNT_USERNAME_BYTES = 20;
constexpr u32 ACCOUNT_TEXT_BYTES = 256;

// One users row as the start-up load receives it. Each byte array holds its
// value from the start, the length member says how many bytes are valid.
struct Account {
    u64 id = 0;
    u8 username[ACCOUNT_USERNAME_BYTES] = {};
    u32 username_length = 0;
    u8 password[ACCOUNT_TEXT_BYTES] = {};
    u32 password_length = 0;
    u32 colour = 0;  // packed; the column default -1 reads as 0xFFFFFFFF
    u8 first_name[ACCOUNT_TEXT_BYTES] = {};
    u32 first_name_length = 0;
    u8 last_name[ACCOUNT_TEXT_BYTES] = {};
    u32 last_name_length = 0;
    u8 email[ACCOUNT_TEXT_BYTES] = {};
    u32 email_length = 0;
    s64 created = 0;  // microseconds since 2000-01-01 (the binary timestamptz)
    f32 camera_x = 0.0f;
    f32 camera_y = 0.0f;
    bool camera_position_set = false;
    PlayerTimetable timetable{};
    bool timetable_needs_repair = false;
    u8 stripe_id[ACCOUNT_TEXT_BYTES] = {};
    u32 stripe_id_length = 0;
};

// Every users row. A stored text longer than its Account field is cut to the
// field (the field holds what the server can use); a missing, unparsable or
// invalid timetable gives the default one, the repair flag and a warning.
DbRead<std::vector<Account>> db_read_accounts(DbState& db);

// Takes a player id and a subscription id from the counters (used even when
// the write fails) and writes the subscription row and the users row in one
// statement. The new player's id on success; the subscription id into
// *subscription_id when given.
DbRead<player_id> db_create_user(DbState& db, std::string_view username, u64* subscription_id = nullptr);
// The same rows again under the ids the account already has, for a create
// that did not reach the database: rows with those ids that are there
// already (its first write committed after all) are left as they are. Same
// labels as the create ("create" "users").
DbOutcome db_create_user_again(DbState& db, player_id id, u64 subscription_id, std::string_view username);

// Refuses an invalid timetable ("invalid player timetable") before sending.
DbOutcome db_update_player_timetable(DbState& db, player_id id, const PlayerTimetable& timetable);
DbOutcome db_update_player_camera_position(DbState& db, player_id id, vec2 position);
DbOutcome db_mark_starting_bundle_issued(DbState& db, player_id id);

// Synchronous reads (pipeline off). The bundle marker fails with "starting
// bundle player not found" when the row is missing.
DbRead<bool> db_starting_bundle_issued(DbState& db, player_id id);
// The same read sent into the pipeline (db_async_send_read, pipeline.h): its
// ticket, 0 when the send was refused (logged). Its answer is read by
// db_starting_bundle_issued_answer, with the same failure.
u64 db_send_starting_bundle_issued_read(DbState& db, player_id id);
DbRead<bool> db_starting_bundle_issued_answer(const PGresult* result);

}  // namespace tamrik
