/*
 * Keeps the single world_clock row with id 1. The reader fetches elapsed_game_seconds as text and
 * accepts it only when the table holds exactly one row and the whole text parses to a finite
 * double. The writer upserts the value as a float8 parameter.
 */
#include "server/database/world_clock_records.h"

#include <charconv>
#include <cmath>

#include "engine/definitions.h"
#include "server/database/pipeline.h"

namespace tamrik {

namespace {

constexpr const char* WORLD_CLOCK_UPSERT_SQL =
    "INSERT INTO world_clock (id, elapsed_game_seconds) VALUES (1, $1) ON CONFLICT (id) DO UPDATE SET "
    "elapsed_game_seconds = EXCLUDED.elapsed_game_seconds";
constexpr const char* WORLD_CLOCK_READ_SQL = "SELECT elapsed_game_seconds FROM world_clock WHERE id = 1";

}  // namespace

DbRead<f64> db_read_world_clock(DbState& db) {
    PgResult result;
    DbOutcome outcome = db_exec_params(db, "read", "world_clock", WORLD_CLOCK_READ_SQL, 0, nullptr, nullptr,
                                       nullptr, nullptr, DB_FORMAT_TEXT, PGRES_TUPLES_OK, &result);
    if (!outcome.ok) return DbRead<f64>::failure(std::move(outcome.error));
    const int rows = PQntuples(result.get());
    // Zero rows and more than one row are both refused: the row count goes into the message, which
    // is logged and returned.
    if (rows != 1) {
        std::string error = sprint("read.world_clock expected 1 row, got %", rows);
        log_error(LOG_TOPIC_DATABASE, "%", error);
        return DbRead<f64>::failure(std::move(error));
    }
    const std::string_view text = db_text_value(result.get(), 0, PQfnumber(result.get(), "elapsed_game_seconds"));
    f64 value = 0.0;
    // The whole text must be consumed. "12.5" gives 12.5, while "12.5x" stops parsing early and is
    // refused.
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    // The float8 column also admits NaN and the infinities; no clock can run
    // from those, and the calendar cannot fold them into a day.
    if (text.empty() || parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size() ||
        !std::isfinite(value)) {
        std::string error = "read.world_clock invalid elapsed_game_seconds";
        log_error(LOG_TOPIC_DATABASE, "%", error);
        return DbRead<f64>::failure(std::move(error));
    }
    return DbRead<f64>::success(value);
}

DbOutcome db_upsert_world_clock(DbState& db, f64 elapsed_game_seconds) {
    DbParams<1> params;
    params.add_float(elapsed_game_seconds, DB_OID_FLOAT8);
    // ON CONFLICT updates the existing row, so the write succeeds whether or not row 1 exists. The
    // object id passed along is WORLD_CLOCK_ROW_ID.
    return db_send_or_exec_params(db,
                                  DbWrite{.op = "upsert", .table = "world_clock", .object_id = WORLD_CLOCK_ROW_ID,
                                          .sql = WORLD_CLOCK_UPSERT_SQL,
                                          .start_params = tprint("elapsed=%", elapsed_game_seconds)},
                                  params);
}

}  // namespace tamrik
