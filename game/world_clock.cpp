/*
 * Runs the world clock: one process-wide server clock that each frame gains real time × 60 × its
 * rate, pure conversions from elapsed game seconds to time of day, day number, date and day-night
 * tint, and the client's extrapolated copy. world_clock_frame_step advances first and then reports
 * which periodic actions are due. Every conversion goes through world_clock_wrap_day, so any
 * elapsed value, negative included, lands in [0, 86400) first.
 */
#include "game/world_clock.h"

#include <cmath>

namespace tamrik {

WorldClockSettings& world_clock() {
    static WorldClockSettings clock;
    return clock;
}

f64 current_game_seconds() { return world_clock().elapsed_game_seconds; }

static_assert(WORLD_CLOCK_TINT_DAY_START_PHASE < 1.0f / 3.0f,
              "the 08:00 bound sits one float below a third of a day");

namespace {

// a when a > b, else b (so a NaN `a` yields b).
f64 max_f64(f64 a, f64 b) { return a > b ? a : b; }

// Raised to lo, then lowered to hi.
f32 clamp_f32(f32 x, f32 lo, f32 hi) {
    if (x < lo) x = lo;
    if (x > hi) x = hi;
    return x;
}

vec3 vec3_sub(vec3 a, vec3 b) { return vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }
vec3 vec3_add(vec3 a, vec3 b) { return vec3{a.x + b.x, a.y + b.y, a.z + b.z}; }
vec3 vec3_scale(vec3 v, f32 s) { return vec3{v.x * s, v.y * s, v.z * s}; }

}  // namespace

void advance_world_clock(WorldClockSettings* clock, f64 dt) {
    if (dt > 0.0 && clock->rate > 0.0) {
        // Example: a 0.5 s frame at rate 2 adds 0.5 × 60 × 2 = 60 game seconds. A zero, negative
        // or NaN dt or rate fails the test and leaves the clock where it was.
        clock->elapsed_game_seconds += dt * WORLD_CLOCK_GAME_SECONDS_PER_REAL_SECOND * clock->rate;
    }
}

void world_clock_restore(WorldClockSettings* clock, f64 stored_elapsed_game_seconds) {
    // A NaN stored value also comes back as 0, since NaN > 0 is false in max_f64.
    clock->elapsed_game_seconds = max_f64(stored_elapsed_game_seconds, 0.0);
    clock->rate = WORLD_CLOCK_INITIAL_RATE;
}

bool world_clock_broadcast_due(f64 server_time, f64 last_world_clock_broadcast) {
    return server_time - last_world_clock_broadcast >= WORLD_CLOCK_BROADCAST_INTERVAL_SECONDS;
}

bool world_clock_persist_due(f64 server_time, f64 last_world_clock_persist, bool database_connected) {
    return database_connected &&
           server_time - last_world_clock_persist >= WORLD_CLOCK_PERSIST_INTERVAL_SECONDS;
}

WorldClockFrameActions world_clock_frame_step(WorldClockSettings* clock, f64 dt, f64 server_time,
                                              f64 last_world_clock_broadcast,
                                              f64 last_world_clock_persist, bool database_connected) {
    advance_world_clock(clock, dt);
    WorldClockFrameActions actions;
    actions.broadcast = world_clock_broadcast_due(server_time, last_world_clock_broadcast);
    actions.persist = world_clock_persist_due(server_time, last_world_clock_persist, database_connected);
    return actions;
}

WorldClockDebugResult world_clock_apply_debug_setting(WorldClockSettings* clock, f64 time_of_day,
                                                      f64 rate) {
    // Written as "inside the range" so that NaN, which would poison the
    // stored clock, is refused too.
    if (!(time_of_day >= WORLD_CLOCK_DEBUG_MIN_TIME_OF_DAY &&
          time_of_day <= WORLD_CLOCK_DEBUG_MAX_TIME_OF_DAY)) {
        return WorldClockDebugResult::REJECTED_PHASE;
    }
    if (!(rate >= WORLD_CLOCK_DEBUG_MIN_RATE && rate <= WORLD_CLOCK_DEBUG_MAX_RATE)) {
        return WorldClockDebugResult::REJECTED_RATE;
    }
    // The time of day is set before the rate; 86400, which the check admits, wraps to 0 and so
    // lands on the midnight that starts the current day.
    world_clock_set_day_phase(&clock->elapsed_game_seconds, time_of_day);
    clock->rate = rate;
    return WorldClockDebugResult::APPLIED;
}

f64 world_clock_wrap_day(f64 t) {
    // Example: t = -3600 gives floor(-3600 / 86400) = -1 and r = -3600 + 86400 = 82800, which is
    // 23:00.
    f64 r = t - std::floor(t / WORLD_CLOCK_SECONDS_PER_DAY) * WORLD_CLOCK_SECONDS_PER_DAY;
    // Rounding in the division can still leave r just below 0; one added day restores the range.
    if (r < 0.0) r += WORLD_CLOCK_SECONDS_PER_DAY;
    // A tiny negative t rounds to a full day here; that is midnight again, and
    // leaving it at 86400 would read as 24:00 or push a time into the next day.
    if (r >= WORLD_CLOCK_SECONDS_PER_DAY) r = 0.0;
    return r;
}

s64 world_clock_day_number(f64 t) {
    if (t <= 0.0) return 1;
    return static_cast<s64>(std::floor(t / WORLD_CLOCK_SECONDS_PER_DAY)) + 1;
}

void world_clock_set_day_phase(f64* elapsed, f64 time_of_day) {
    const f64 day_start =
        std::floor(max_f64(*elapsed, 0.0) / WORLD_CLOCK_SECONDS_PER_DAY) * WORLD_CLOCK_SECONDS_PER_DAY;
    *elapsed = day_start + world_clock_wrap_day(time_of_day);
}

f32 world_clock_phase(f64 t) {
    const f32 phase = static_cast<f32>(world_clock_wrap_day(t) / WORLD_CLOCK_SECONDS_PER_DAY);
    // The last instants of a day round up to 1.0f in single precision; that
    // is the next midnight, so fold it like the wrap does.
    return phase >= 1.0f ? 0.0f : phase;
}

WorldClockHourMinute world_clock_hour_minute(f64 t) {
    // The wrapped value is below 86400, so minutes run 0..1439 and the hour 0..23. Example: t =
    // 45296 gives 754 minutes, 12:34.
    const s64 minutes = static_cast<s64>(std::floor(world_clock_wrap_day(t) / 60.0));
    return WorldClockHourMinute{static_cast<s32>(minutes / 60), static_cast<s32>(minutes % 60)};
}

WorldCalendarDate world_clock_calendar_date(f64 t) {
    // n is the zero-based day. Example: day 340 gives n = 339, d = 3, f = 3: year 2, month 1, day
    // 4, week 1, weekday 4. A month is four whole weeks, so the weekday from n matches the one
    // from the day of the month.
    const s64 n = world_clock_day_number(t) - 1;
    const s64 d = n % WORLD_CALENDAR_DAYS_PER_YEAR;
    const s64 f = d % WORLD_CALENDAR_DAYS_PER_MONTH;
    WorldCalendarDate date;
    date.year = n / WORLD_CALENDAR_DAYS_PER_YEAR + 1;
    date.month = static_cast<s32>(d / WORLD_CALENDAR_DAYS_PER_MONTH + 1);
    date.day = static_cast<s32>(f + 1);
    date.week = static_cast<s32>(f / WORLD_CALENDAR_DAYS_PER_WEEK + 1);
    date.weekday = static_cast<s32>(n % WORLD_CALENDAR_DAYS_PER_WEEK + 1);
    return date;
}

f32 world_clock_smoothstep(f32 edge0, f32 edge1, f32 x) {
    // u is x's position between the edges, clamped to [0, 1]; 3u² − 2u³ has zero slope at both
    // ends, so bands join without a kink. Example: u = 0.6 gives 0.648.
    const f32 u = clamp_f32((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
    return u * u * (3.0f - 2.0f * u);
}

vec3 world_clock_lerp_tint(vec3 a, vec3 b, f32 t) {
    return vec3_add(a, vec3_scale(vec3_sub(b, a), t));
}

vec3 world_clock_tint(f32 phase) {
    // Folds any phase, negative or above 1, into [0, 1); the bands are then tested from midnight
    // upward.
    const f32 b = phase - std::floor(phase);
    if (b < WORLD_CLOCK_TINT_DAWN_PHASE) {
        return world_clock_lerp_tint(WORLD_CLOCK_TINT_K0, WORLD_CLOCK_TINT_K1,
                                     world_clock_smoothstep(0.0f, WORLD_CLOCK_TINT_DAWN_PHASE, b));
    }
    if (b < WORLD_CLOCK_TINT_DAY_START_PHASE) {
        return world_clock_lerp_tint(
            WORLD_CLOCK_TINT_K1, WORLD_CLOCK_TINT_K2,
            world_clock_smoothstep(WORLD_CLOCK_TINT_DAWN_PHASE, WORLD_CLOCK_TINT_DAY_START_PHASE, b));
    }
    if (b < WORLD_CLOCK_TINT_DAY_END_PHASE) {
        return WORLD_CLOCK_TINT_K2;
    }
    if (b < WORLD_CLOCK_TINT_DUSK_PHASE) {
        return world_clock_lerp_tint(
            WORLD_CLOCK_TINT_K2, WORLD_CLOCK_TINT_K3,
            world_clock_smoothstep(WORLD_CLOCK_TINT_DAY_END_PHASE, WORLD_CLOCK_TINT_DUSK_PHASE, b));
    }
    if (b < WORLD_CLOCK_TINT_NIGHT_PHASE) {
        return world_clock_lerp_tint(
            WORLD_CLOCK_TINT_K3, WORLD_CLOCK_TINT_K4,
            world_clock_smoothstep(WORLD_CLOCK_TINT_DUSK_PHASE, WORLD_CLOCK_TINT_NIGHT_PHASE, b));
    }
    // From 21:00 to the day's end the night colour runs back to the midnight colour, so phase 1
    // meets phase 0 with the same tint.
    return world_clock_lerp_tint(WORLD_CLOCK_TINT_K4, WORLD_CLOCK_TINT_K0,
                                 world_clock_smoothstep(WORLD_CLOCK_TINT_NIGHT_PHASE, 1.0f, b));
}

void client_world_clock_apply_snapshot(ClientWorldClock* clock, f64 elapsed, f64 rate,
                                       f64 received_at) {
    clock->elapsed_game_seconds = max_f64(elapsed, 0.0);
    clock->rate = max_f64(rate, 0.0);
    clock->received_at = received_at;
    clock->valid = true;
    // Only the first snapshot seeds the render copy; later snapshots change the authoritative
    // fields alone and leave render_time_of_day and render_rate as they are.
    if (!clock->render_initialized) {
        clock->render_time_of_day = world_clock_wrap_day(elapsed);
        clock->render_rate = max_f64(rate, 0.0);
        clock->render_initialized = true;
    }
}

f64 client_world_clock_authoritative_elapsed(const ClientWorldClock* clock, f64 now) {
    if (!clock->valid) return clock->elapsed_game_seconds;
    // Example: a snapshot of 21600 at rate 1, read 5 s after it arrived, gives 21600 + 5 × 60 =
    // 21900.
    return clock->elapsed_game_seconds +
           max_f64(now - clock->received_at, 0.0) * WORLD_CLOCK_GAME_SECONDS_PER_REAL_SECOND * clock->rate;
}

f64 client_world_clock_render_elapsed(const ClientWorldClock* clock, f64 now) {
    const f64 e = client_world_clock_authoritative_elapsed(clock, now);
    if (!clock->override_enabled) return e;
    // The override keeps the extrapolated day and swaps only its time of day, so the day number
    // and date still follow the server.
    return std::floor(max_f64(e, 0.0) / WORLD_CLOCK_SECONDS_PER_DAY) * WORLD_CLOCK_SECONDS_PER_DAY +
           world_clock_wrap_day(clock->override_time_of_day);
}

}  // namespace tamrik
