/*
 * Reads and writes the users table and the subscriptions row made with each account. The start-up
 * read pulls every users row into fixed-size Account records; long text is truncated, and a
 * missing or bad timetable falls back to the default with a repair flag. Account creation inserts
 * the subscription and the user in one statement, and a retry form of that statement tolerates
 * rows that already exist. The per-account writers all go through db_send_or_exec_params with a
 * DbWrite label. The starting-bundle flag can be read synchronously, or sent as an asynchronous
 * read whose answer is decoded separately.
 */
#include "server/database/user_records.h"

#include <algorithm>
#include <cstring>

#include "engine/definitions.h"
#include "engine/logging.h"
#include "engine/format.h"
#include "game/player.h"
#include "server/database/pipeline.h"

namespace tamrik {

namespace {

// The timetable column is also selected cast to text under its own name, so it can be read as text
// and parsed as JSON.
constexpr const char* READ_ACCOUNTS_SQL = "SELECT users.*, timetable::text AS timetable_text FROM users";
// The subscription insert sits in a data-modifying WITH clause, so one statement writes both rows.
// $1 is the subscription id, used for subscriptions.id and users.subscription_id; $2 is the user
// id and $3 the user name. write_user binds them in that order.
constexpr const char* CREATE_USER_SQL =
    "WITH new_subscription AS (INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status) "
    "VALUES ($1, '', '', 'active')) INSERT INTO users (id, username, password, firstname, lastname, email, "
    "subscription_id) VALUES ($2, $3, '', '', '', '', $1)";
// Same rows, but both inserts use ON CONFLICT (id) DO NOTHING. A retry after a first write that
// did commit therefore inserts nothing and still succeeds.
constexpr const char* CREATE_USER_AGAIN_SQL =
    "WITH new_subscription AS (INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status) "
    "VALUES ($1, '', '', 'active') ON CONFLICT (id) DO NOTHING) INSERT INTO users (id, username, password, "
    "firstname, lastname, email, subscription_id) VALUES ($2, $3, '', '', '', '', $1) ON CONFLICT (id) DO NOTHING";
constexpr const char* CREATE_USER_LOG_LABEL = "INSERT subscription + user";
constexpr const char* UPDATE_TIMETABLE_SQL = "UPDATE users SET timetable = $1::jsonb WHERE id = $2";
constexpr const char* UPDATE_CAMERA_SQL =
    "UPDATE users SET camera_x = $1, camera_y = $2, camera_position_set = true WHERE id = $3";
constexpr const char* MARK_BUNDLE_SQL = "UPDATE users SET starting_bundle_issued = true WHERE id = $1";
// The boolean is cast to int and then to int8 so db_binary_int8 can decode it: true reads as 1,
// false as 0.
constexpr const char* READ_BUNDLE_SQL = "SELECT starting_bundle_issued::int::int8 AS issued FROM users WHERE id = $1";

// Copies a text field into its fixed array, cut to the array.
template <size_t N>
void copy_field(const PGresult* result, s32 row, s32 column, u8 (&out)[N], u32* length) {
    *length = 0;
    // A missing column (PQfnumber gives -1) or a NULL value leaves the length at 0, so the field
    // reads as empty.
    if (column < 0 || PQgetisnull(result, row, column)) return;
    const s32 size = PQgetlength(result, row, column);
    // The copy is capped at the array size. A 25-byte username copied into the 20-byte username
    // field copies 20 bytes and sets the length to 20. Bytes past the copied count are not
    // touched.
    const u32 count = static_cast<u32>(std::min<s64>(size, static_cast<s64>(N)));
    std::memcpy(out, PQgetvalue(result, row, column), count);
    *length = count;
}

}  // namespace

DbRead<std::vector<Account>> db_read_accounts(DbState& db) {
    const f64 start = db_log_begin("read", "users", READ_ACCOUNTS_SQL, "");
    PgResult owned = db_wait_exec_params(db, READ_ACCOUNTS_SQL, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_BINARY);
    const PGresult* result = owned.get();
    DbOutcome outcome = db_result_ok(result, PGRES_TUPLES_OK, "read", "users");
    if (!outcome.ok) return DbRead<std::vector<Account>>::failure(std::move(outcome.error));
    // Column positions are looked up once by name, and an absent column gives -1. Every per-row
    // read below except the id checks for that before decoding.
    const s32 col_id = PQfnumber(result, "id");
    const s32 col_username = PQfnumber(result, "username");
    const s32 col_password = PQfnumber(result, "password");
    const s32 col_colour = PQfnumber(result, "colour");
    const s32 col_firstname = PQfnumber(result, "firstname");
    const s32 col_lastname = PQfnumber(result, "lastname");
    const s32 col_email = PQfnumber(result, "email");
    const s32 col_created = PQfnumber(result, "created");
    const s32 col_camera_x = PQfnumber(result, "camera_x");
    const s32 col_camera_y = PQfnumber(result, "camera_y");
    const s32 col_camera_set = PQfnumber(result, "camera_position_set");
    const s32 col_timetable = PQfnumber(result, "timetable_text");

    const s32 rows = PQntuples(result);
    std::vector<Account> accounts(static_cast<size_t>(rows));
    for (s32 row = 0; row < rows; ++row) {
        Account& account = accounts[static_cast<size_t>(row)];
        account.id = static_cast<u64>(db_binary_int8(result, row, col_id));
        copy_field(result, row, col_username, account.username, &account.username_length);
        copy_field(result, row, col_password, account.password, &account.password_length);
        if (col_colour >= 0) account.colour = static_cast<u32>(db_binary_int4(result, row, col_colour));
        copy_field(result, row, col_firstname, account.first_name, &account.first_name_length);
        copy_field(result, row, col_lastname, account.last_name, &account.last_name_length);
        copy_field(result, row, col_email, account.email, &account.email_length);
        if (col_created >= 0) account.created = db_binary_timestamptz(result, row, col_created);
        if (col_camera_x >= 0) account.camera_x = db_binary_float4(result, row, col_camera_x);
        if (col_camera_y >= 0) account.camera_y = db_binary_float4(result, row, col_camera_y);
        if (col_camera_set >= 0) account.camera_position_set = db_binary_bool(result, row, col_camera_set);

        // The default timetable and the repair flag are set first. They are cleared only when the
        // stored JSON both parses and passes player_timetable_valid. A NULL or absent column, a
        // parse failure and an invalid timetable all keep the default and log a warning.
        account.timetable = default_player_timetable();
        account.timetable_needs_repair = true;
        if (col_timetable >= 0 && !PQgetisnull(result, row, col_timetable)) {
            const std::optional<PlayerTimetable> parsed =
                player_timetable_from_json(db_text_value(result, row, col_timetable));
            if (parsed && player_timetable_valid(&*parsed)) {
                account.timetable = *parsed;
                account.timetable_needs_repair = false;
            } else {
                log_warning(LOG_TOPIC_DATABASE,
                            "CONTENT WARNING: invalid/unsupported timetable for user id=%; using compiled default "
                            "and scheduling repair.",
                            account.id);
            }
        } else {
            log_warning(LOG_TOPIC_DATABASE,
                        "CONTENT WARNING: missing timetable for user id=%; using compiled default and scheduling "
                        "repair.",
                        account.id);
        }
    }
    db_log_finish("read", "users", start, rows, "");
    return DbRead<std::vector<Account>>::success(std::move(accounts));
}

namespace {

// Shared by the create and the retry. The two statements differ only in conflict handling, so both
// take the same parameters and log under the same create label.
DbOutcome write_user(DbState& db, const char* sql, u64 id, u64 subscription, std::string_view username) {
    DbParams<3> params;
    params.add_id(subscription);
    params.add_id(id);
    params.add_text(username);
    return db_send_or_exec_params(
        db,
        DbWrite{.op = "create", .table = "users", .object_id = id, .sql = sql, .logged_sql = CREATE_USER_LOG_LABEL,
                .start_params = tprint("username=%", log_escape_text(username)), .finish_rows = 1,
                .finish_detail = tprint("id=%", id)},
        params);
}

}  // namespace

DbRead<player_id> db_create_user(DbState& db, std::string_view username, u64* subscription_id) {
    // Both ids are drawn before the write, and the subscription id is handed back before it too. A
    // caller that sees a failure therefore still holds the ids it needs to call
    // db_create_user_again for the same rows.
    const u64 id = allocate_player_id();
    const u64 subscription = allocate_subscription_id();
    if (subscription_id != nullptr) *subscription_id = subscription;
    DbOutcome outcome = write_user(db, CREATE_USER_SQL, id, subscription, username);
    if (!outcome.ok) return DbRead<player_id>::failure(std::move(outcome.error));
    return DbRead<player_id>::success(player_id{id});
}

DbOutcome db_create_user_again(DbState& db, player_id id, u64 subscription_id, std::string_view username) {
    return write_user(db, CREATE_USER_AGAIN_SQL, id.value, subscription_id, username);
}

DbOutcome db_update_player_timetable(DbState& db, player_id id, const PlayerTimetable& timetable) {
    // An invalid timetable is refused before any JSON is built or statement sent. The statement
    // casts $1 to jsonb.
    if (!player_timetable_valid(&timetable)) return DbOutcome::failure("invalid player timetable");
    const std::string json = player_timetable_to_json(timetable);
    DbParams<2> params;
    params.add_json(json);
    params.add_id(id.value);
    return db_send_or_exec_params(db,
                                  DbWrite{.op = "upsert", .table = "users.timetable", .object_id = id.value,
                                          .sql = UPDATE_TIMETABLE_SQL, .start_params = tprint("owner=%", id),
                                          .finish_rows = 1},
                                  params);
}

DbOutcome db_update_player_camera_position(DbState& db, player_id id, vec2 position) {
    DbParams<3> params;
    // Both coordinates are bound as float4. The same statement sets camera_position_set, so any
    // position written here is marked as set.
    params.add_float(position.x, DB_OID_FLOAT4);
    params.add_float(position.y, DB_OID_FLOAT4);
    params.add_id(id.value);
    return db_send_or_exec_params(db,
                                  DbWrite{.op = "update", .table = "users.camera", .object_id = id.value,
                                          .sql = UPDATE_CAMERA_SQL,
                                          .start_params = tprint("owner=% pos=%", id, position), .finish_rows = 1},
                                  params);
}

DbOutcome db_mark_starting_bundle_issued(DbState& db, player_id id) {
    DbParams<1> params;
    params.add_id(id.value);
    return db_send_or_exec_params(db,
                                  DbWrite{.op = "update", .table = "users.starting_bundle", .object_id = id.value,
                                          .sql = MARK_BUNDLE_SQL, .start_line = false, .finish_line = false},
                                  params);
}

namespace {

// One synchronous single-row int8 read keyed by the player id: the value,
// or none when the row is missing.
DbRead<std::optional<s64>> read_int8_by_player(DbState& db, const char* sql, std::string_view table, player_id id) {
    DbParams<1> params;
    params.add_id(id.value);
    if (db.conn == nullptr) return DbRead<std::optional<s64>>::failure(db_no_connection_error("read", table));
    PgResult result = db_wait_exec_params(db, sql, params.count, params.types, params.values, params.lengths,
                                          params.formats, DB_FORMAT_BINARY);
    DbOutcome outcome = db_result_ok(result.get(), PGRES_TUPLES_OK, "read", table);
    if (!outcome.ok) return DbRead<std::optional<s64>>::failure(std::move(outcome.error));
    std::optional<s64> value;
    // Only a single row gives a value. No row leaves the optional empty, which the caller reports
    // as a missing player.
    if (PQntuples(result.get()) == 1) value = db_binary_int8(result.get(), 0, 0);
    return DbRead<std::optional<s64>>::success(value);
}

}  // namespace

DbRead<bool> db_starting_bundle_issued(DbState& db, player_id id) {
    DbRead<std::optional<s64>> row = read_int8_by_player(db, READ_BUNDLE_SQL, "users.starting_bundle", id);
    if (!row.ok()) return DbRead<bool>::failure(row.error());
    // A query error passes through unchanged, while an empty result becomes "starting bundle
    // player not found". Any non-zero value reads as true.
    if (!row.value()) return DbRead<bool>::failure("starting bundle player not found");
    return DbRead<bool>::success(*row.value() != 0);
}

u64 db_send_starting_bundle_issued_read(DbState& db, player_id id) {
    DbParams<1> params;
    params.add_id(id.value);
    (void)db_log_begin("read", "users.starting_bundle", READ_BUNDLE_SQL, tprint("owner=%", id));
    // The start time returned by db_log_begin is discarded. The result is whatever ticket
    // db_async_send_read returns.
    return db_async_send_read(db, "read", "users.starting_bundle", id.value, READ_BUNDLE_SQL, params.count,
                              params.types, params.values, params.lengths, params.formats, DB_FORMAT_BINARY);
}

DbRead<bool> db_starting_bundle_issued_answer(const PGresult* result) {
    // Decodes the answer with the same rule as the synchronous read: exactly one row is required,
    // and a non-zero first column means issued.
    if (PQntuples(result) != 1) return DbRead<bool>::failure("starting bundle player not found");
    return DbRead<bool>::success(db_binary_int8(result, 0, 0) != 0);
}

}  // namespace tamrik
