// World clock: game time, the calendar, the day-night tint and the client's
// copy of the clock.
//
// Contract:
// - Everything here is a plain value or a pure function over plain values;
//   nothing allocates, logs or touches globals, except the world's clock
//   (`world_clock()`, which the server state refers to); only the main thread
//   writes it, in the begin phase of a frame, while the chunk-group threads
//   wait at their start barrier. Group threads may read it during their run
//   without a lock because nothing writes it then.
// - `world_clock_frame_step` advances the clock and reports which periodic
//   actions are due this frame; sending the snapshot and writing the row stay
//   with the caller, which also moves the two time stamps
//   (`last_world_clock_broadcast` after a broadcast, `last_world_clock_persist`
//   after a successful write only, so a failed write is retried next frame).
// - `ClientWorldClock` is owned by whoever renders the day; its functions may
//   be called from any thread that owns the record.
// - Calendar numbers (day, month, week, weekday, year) count from 1. Negative
//   elapsed times fold into day 1 and into a time of day in [0, 86400).
#pragma once

#include "engine/math.h"
#include "engine/types.h"

namespace tamrik {

constexpr f64 WORLD_CLOCK_SECONDS_PER_DAY = 86400.0;
constexpr f64 WORLD_CLOCK_GAME_SECONDS_PER_REAL_SECOND = 60.0;
// 06:00 of day 1: where a fresh world (and a fresh client copy) starts.
constexpr f64 WORLD_CLOCK_INITIAL_ELAPSED_GAME_SECONDS = 21600.0;
constexpr f64 WORLD_CLOCK_INITIAL_RATE = 1.0;

// Periods, in seconds of server time, of the snapshot broadcast and the
// database write of the clock row.
constexpr f64 WORLD_CLOCK_BROADCAST_INTERVAL_SECONDS = 10.0;
constexpr f64 WORLD_CLOCK_PERSIST_INTERVAL_SECONDS = 30.0;

// Bounds (both included) the debug clock command accepts.
constexpr f64 WORLD_CLOCK_DEBUG_MIN_TIME_OF_DAY = 0.0;
constexpr f64 WORLD_CLOCK_DEBUG_MAX_TIME_OF_DAY = WORLD_CLOCK_SECONDS_PER_DAY;
constexpr f64 WORLD_CLOCK_DEBUG_MIN_RATE = 0.0;
constexpr f64 WORLD_CLOCK_DEBUG_MAX_RATE = 10.0;

constexpr s64 WORLD_CALENDAR_DAYS_PER_WEEK = 7;
constexpr s64 WORLD_CALENDAR_DAYS_PER_MONTH = 28;
constexpr s64 WORLD_CALENDAR_MONTHS_PER_YEAR = 12;
constexpr s64 WORLD_CALENDAR_DAYS_PER_YEAR = WORLD_CALENDAR_DAYS_PER_MONTH * WORLD_CALENDAR_MONTHS_PER_YEAR;

// Phase-of-day bounds of the tint bands, as single-precision values.
constexpr f32 WORLD_CLOCK_TINT_DAWN_PHASE = 0.25f;      // 06:00
constexpr f32 WORLD_CLOCK_TINT_DAY_START_PHASE = 0.3333333f;  // 08:00
constexpr f32 WORLD_CLOCK_TINT_DAY_END_PHASE = 0.7083333f;    // 17:00
constexpr f32 WORLD_CLOCK_TINT_DUSK_PHASE = 0.7916667f;  // 19:00
constexpr f32 WORLD_CLOCK_TINT_NIGHT_PHASE = 0.875f;     // 21:00

// Key colours of the tint: midnight, dawn, full day, dusk, night.
constexpr vec3 WORLD_CLOCK_TINT_K0{0.30f, 0.36f, 0.56f};
constexpr vec3 WORLD_CLOCK_TINT_K1{0.82f, 0.66f, 0.56f};
constexpr vec3 WORLD_CLOCK_TINT_K2{1.0f, 1.0f, 1.0f};
constexpr vec3 WORLD_CLOCK_TINT_K3{0.86f, 0.62f, 0.50f};
constexpr vec3 WORLD_CLOCK_TINT_K4{0.38f, 0.42f, 0.62f};

// The server's clock. The row in the database stores only
// `elapsed_game_seconds`; every start runs at the initial rate.
struct WorldClockSettings {
    f64 elapsed_game_seconds = WORLD_CLOCK_INITIAL_ELAPSED_GAME_SECONDS;
    f64 rate = WORLD_CLOCK_INITIAL_RATE;  // stands still at 0 or below
};

// The world's clock: one per process. The server's state refers to it;
// game code reads the game time through current_game_seconds.
WorldClockSettings& world_clock();
// Elapsed game seconds of the world's clock: the game time stamp used
// throughout the game and the server.
f64 current_game_seconds();

struct WorldCalendarDate {
    s64 year = 1;
    s32 month = 1;    // 1..12
    s32 day = 1;      // 1..28
    s32 week = 1;     // week of the month, 1..4
    s32 weekday = 1;  // 1..7
};

struct WorldClockHourMinute {
    s32 hour = 0;
    s32 minute = 0;
};

// What the caller must do in this frame after the clock advanced.
struct WorldClockFrameActions {
    bool broadcast = false;  // send the snapshot to every client
    bool persist = false;    // write the clock row
};

enum class WorldClockDebugResult : u8 {
    APPLIED = 0,
    REJECTED_PHASE = 1,
    REJECTED_RATE = 2,
};

// A client's copy of the server clock, extrapolated between snapshots.
struct ClientWorldClock {
    f64 elapsed_game_seconds = WORLD_CLOCK_INITIAL_ELAPSED_GAME_SECONDS;
    f64 rate = WORLD_CLOCK_INITIAL_RATE;
    f64 received_at = 0.0;  // the client's own time when the snapshot arrived
    bool valid = false;
    bool override_enabled = false;
    f64 override_time_of_day = WORLD_CLOCK_INITIAL_ELAPSED_GAME_SECONDS;
    bool render_initialized = false;
    f64 render_time_of_day = WORLD_CLOCK_INITIAL_ELAPSED_GAME_SECONDS;
    f64 render_rate = WORLD_CLOCK_INITIAL_RATE;
};

// --- server clock --------------------------------------------------------

// Adds dt x 60 x rate game seconds when dt > 0 and rate > 0.
void advance_world_clock(WorldClockSettings* clock, f64 dt);

// Start-up: takes the stored seconds (negative -> 0) and resets the rate.
void world_clock_restore(WorldClockSettings* clock, f64 stored_elapsed_game_seconds);

bool world_clock_broadcast_due(f64 server_time, f64 last_world_clock_broadcast);
bool world_clock_persist_due(f64 server_time, f64 last_world_clock_persist, bool database_connected);

// One frame of the clock: advances by the clamped frame duration `dt` (the
// caller has already added the measured duration to `server_time`) and
// reports the periodic actions due at `server_time`.
WorldClockFrameActions world_clock_frame_step(WorldClockSettings* clock, f64 dt, f64 server_time,
                                              f64 last_world_clock_broadcast,
                                              f64 last_world_clock_persist, bool database_connected);

// The debug command: refuses a time of day outside [0, 86400] first, then a
// rate outside [0, 10] (NaN is outside both); otherwise moves the clock to
// that time of the current day at that rate. The caller logs a refusal and,
// on success, writes and broadcasts the clock.
WorldClockDebugResult world_clock_apply_debug_setting(WorldClockSettings* clock, f64 time_of_day,
                                                      f64 rate);

// --- calendar (t in elapsed game seconds) --------------------------------

// Time of day in [0, 86400).
f64 world_clock_wrap_day(f64 t);
// 1 for t <= 0, else floor(t / 86400) + 1.
s64 world_clock_day_number(f64 t);
// Keeps the day of *elapsed (a negative one counts as day 1) and replaces
// its time of day.
void world_clock_set_day_phase(f64* elapsed, f64 time_of_day);
// Fraction of the day in [0, 1).
f32 world_clock_phase(f64 t);
WorldClockHourMinute world_clock_hour_minute(f64 t);
WorldCalendarDate world_clock_calendar_date(f64 t);

// --- tint ----------------------------------------------------------------

f32 world_clock_smoothstep(f32 edge0, f32 edge1, f32 x);
vec3 world_clock_lerp_tint(vec3 a, vec3 b, f32 t);
// Day-night colour of a phase; any phase is folded into [0, 1) first.
vec3 world_clock_tint(f32 phase);

// --- client clock --------------------------------------------------------

// Negative elapsed times and rates are stored as 0. The first snapshot also
// fixes the render copy (time of day of the value as received, and rate).
void client_world_clock_apply_snapshot(ClientWorldClock* clock, f64 elapsed, f64 rate,
                                       f64 received_at);
// The snapshot extrapolated to the client's time `now`; a `now` before the
// snapshot's arrival never runs the clock backwards.
f64 client_world_clock_authoritative_elapsed(const ClientWorldClock* clock, f64 now);
// As above, but at the override time of the same day when one is enabled.
f64 client_world_clock_render_elapsed(const ClientWorldClock* clock, f64 now);

}  // namespace tamrik
