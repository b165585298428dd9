/*
 * Tests the world clock in four groups. Calendar functions fold elapsed game seconds into one day
 * and derive the day number, hour and minute, phase and date from it. The tint maps a phase to a
 * colour through key colours that join without jumps. The server clock advances by real seconds ×
 * 60 × rate and decides when to broadcast and persist. The client clock extrapolates from the last
 * snapshot and keeps a render copy with an optional fixed time of day. The last client test runs
 * both sides over the same ten seconds.
 */
#include "game/world_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tamrik {
namespace {

// Game seconds in one day; the cases below treat it as 86400.
constexpr f64 DAY = WORLD_CLOCK_SECONDS_PER_DAY;
// Quiet NaN, used to check that restore and the debug setting reject non-finite input.
constexpr f64 NaN = std::numeric_limits<f64>::quiet_NaN();

// Exact comparison, for tint values that should equal a key colour bit for bit.
void expect_vec3_eq(vec3 expected, vec3 actual) {
    EXPECT_EQ(expected.x, actual.x);
    EXPECT_EQ(expected.y, actual.y);
    EXPECT_EQ(expected.z, actual.z);
}

// Per-component tolerance, for tint values produced by blending.
void expect_vec3_near(vec3 expected, vec3 actual, f32 tolerance) {
    EXPECT_NEAR(expected.x, actual.x, tolerance);
    EXPECT_NEAR(expected.y, actual.y, tolerance);
    EXPECT_NEAR(expected.z, actual.z, tolerance);
}

// --- calendar ----------------------------------------------------------

TEST(WorldClockCalendar, WrapDayFoldsIntoOneDay) {
    struct Case {
        f64 t;
        f64 expected;
    };
    // Results always lie in [0, DAY): -1 wraps to 86399, and -3 days - 60 wraps to 86340.
    const Case cases[] = {
        {-1.0, 86399.0},       {86400.0, 0.0},        {21600.0, 21600.0}, {0.0, 0.0},
        {3 * DAY + 5.5, 5.5},  {-3 * DAY - 60.0, 86340.0},
        // So small that t + 86400 rounds to a whole day: still midnight, not 86400.
        {-1e-20, 0.0},
    };
    for (const Case& c : cases) {
        const f64 wrapped = world_clock_wrap_day(c.t);
        EXPECT_EQ(c.expected, wrapped) << "t=" << c.t;
        EXPECT_GE(wrapped, 0.0);
        EXPECT_LT(wrapped, DAY);
    }
}

TEST(WorldClockCalendar, DayNumberStartsAtOneAndNeverDropsBelow) {
    struct Case {
        f64 t;
        s64 expected;
    };
    // The day number counts whole days from 1, so 86400 starts day 2 and 100 days + 1 s is day
    // 101. Any negative time stays on day 1.
    const Case cases[] = {
        {0.0, 1}, {-5.0, 1}, {-10 * DAY, 1}, {86399.5, 1}, {86400.0, 2}, {21600.0, 1}, {100 * DAY + 1, 101},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, world_clock_day_number(c.t)) << "t=" << c.t;
}

TEST(WorldClockCalendar, HourMinuteOfTheDay) {
    struct Case {
        f64 t;
        s32 hour;
        s32 minute;
    };
    // Hour and minute come from the wrapped time with seconds dropped. So -60 wraps to 86340,
    // which is 23:59, and 59.9 s still leaves minute 7.
    const Case cases[] = {
        {21600.0, 6, 0}, {86399.0, 23, 59}, {-60.0, 23, 59}, {0.0, 0, 0},
        {DAY + 3600 * 13 + 60 * 7 + 59.9, 13, 7}, {-1e-20, 0, 0},
    };
    for (const Case& c : cases) {
        const WorldClockHourMinute hm = world_clock_hour_minute(c.t);
        EXPECT_EQ(c.hour, hm.hour) << "t=" << c.t;
        EXPECT_EQ(c.minute, hm.minute) << "t=" << c.t;
    }
}

TEST(WorldClockCalendar, SetDayPhaseKeepsTheDay) {
    struct Case {
        f64 elapsed;
        f64 time_of_day;
        f64 expected;
    };
    // The day comes from elapsed, and the wrapped time of day replaces its position within that
    // day. So 100000 lies in day 1 and 3600 gives 86400 + 3600 = 90000; -5 counts as day 0, where
    // 90000 wraps to 3600.
    const Case cases[] = {
        {100000.0, 3600.0, 90000.0},
        {-5.0, 90000.0, 3600.0},
        // A whole day of time of day is the start of the same day, not the next.
        {3 * DAY + 5.0, DAY, 3 * DAY},
        {3 * DAY + 50000.0, 100.0, 3 * DAY + 100.0},
    };
    for (const Case& c : cases) {
        f64 elapsed = c.elapsed;
        world_clock_set_day_phase(&elapsed, c.time_of_day);
        EXPECT_EQ(c.expected, elapsed) << "elapsed=" << c.elapsed << " time_of_day=" << c.time_of_day;
    }
}

TEST(WorldClockCalendar, PhaseIsAFractionBelowOne) {
    // The phase is the wrapped time divided by a day: 43200 is 0.5, and 21600 plus seven days is
    // 0.25.
    EXPECT_EQ(0.5f, world_clock_phase(43200.0));
    EXPECT_EQ(0.25f, world_clock_phase(21600.0 + 7 * DAY));
    EXPECT_EQ(0.0f, world_clock_phase(0.0));
    // The last instants of a day round to 1.0f in single precision.
    for (f64 t : {DAY - 1e-6, -1e-6, 5 * DAY - 1e-9}) {
        const f32 phase = world_clock_phase(t);
        EXPECT_GE(phase, 0.0f) << "t=" << t;
        EXPECT_LT(phase, 1.0f) << "t=" << t;
    }
}

TEST(WorldClockCalendar, CalendarDate) {
    struct Case {
        f64 t;
        WorldCalendarDate expected;
    };
    // Start, in seconds, of a day numbered from 1.
    const auto day_start = [](s64 day_number) { return static_cast<f64>(day_number - 1) * DAY; };
    // The fields are year, month, day, week and weekday. Months have 28 days in four 7-day weeks
    // and a year has 12 months, so day 29 is month 2 day 1, and 336 days in is year 2 day 1.
    const Case cases[] = {
        {21600.0, {1, 1, 1, 1, 1}},
        {-500.0, {1, 1, 1, 1, 1}},
        {day_start(7), {1, 1, 7, 1, 7}},
        {day_start(8) + 1, {1, 1, 8, 2, 1}},
        {day_start(28), {1, 1, 28, 4, 7}},
        {day_start(29), {1, 2, 1, 1, 1}},
        {day_start(336) + DAY - 1, {1, 12, 28, 4, 7}},
        {336 * DAY, {2, 1, 1, 1, 1}},
        // Day 340: n=339, year 2, month 1, day 4; weekday runs on the absolute day.
        {day_start(340), {2, 1, 4, 1, 4}},
    };
    for (const Case& c : cases) {
        const WorldCalendarDate d = world_clock_calendar_date(c.t);
        EXPECT_EQ(c.expected.year, d.year) << "t=" << c.t;
        EXPECT_EQ(c.expected.month, d.month) << "t=" << c.t;
        EXPECT_EQ(c.expected.day, d.day) << "t=" << c.t;
        EXPECT_EQ(c.expected.week, d.week) << "t=" << c.t;
        EXPECT_EQ(c.expected.weekday, d.weekday) << "t=" << c.t;
    }
}

// --- tint --------------------------------------------------------------

TEST(WorldClockTint, KeyColoursAtTheirPhases) {
    struct Case {
        f32 phase;
        vec3 expected;
    };
    // Phases wrap before lookup, so 1.25 and -0.75 give the K1 colour of 0.25. Phases 0.5,
    // DAY_START and 0.7 all give K2.
    const Case cases[] = {
        {0.0f, WORLD_CLOCK_TINT_K0},  {0.25f, WORLD_CLOCK_TINT_K1},  {1.25f, WORLD_CLOCK_TINT_K1},
        {-0.75f, WORLD_CLOCK_TINT_K1}, {0.5f, WORLD_CLOCK_TINT_K2},  {WORLD_CLOCK_TINT_DAY_START_PHASE, WORLD_CLOCK_TINT_K2},
        {0.7f, WORLD_CLOCK_TINT_K2},  {WORLD_CLOCK_TINT_DUSK_PHASE, WORLD_CLOCK_TINT_K3}, {0.875f, WORLD_CLOCK_TINT_K4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        expect_vec3_eq(c.expected, world_clock_tint(c.phase));
    }
    expect_vec3_eq(world_clock_tint(0.25f), world_clock_tint(1.25f));
}

TEST(WorldClockTint, ContinuousAcrossBandEdgesAndMidnight) {
    const f32 edges[] = {WORLD_CLOCK_TINT_DAWN_PHASE, WORLD_CLOCK_TINT_DAY_START_PHASE,
                         WORLD_CLOCK_TINT_DAY_END_PHASE, WORLD_CLOCK_TINT_DUSK_PHASE,
                         WORLD_CLOCK_TINT_NIGHT_PHASE, 1.0f};
    for (f32 edge : edges) {
        SCOPED_TRACE(edge);
        // The tint one float step below each edge must be within 1e-5 of the tint at the edge. The
        // edge 1.0 checks that the end of the day joins midnight.
        const f32 below = std::nextafter(edge, 0.0f);
        expect_vec3_near(world_clock_tint(edge), world_clock_tint(below), 1e-5f);
    }
    // Halfway through dawn the colour lies halfway between midnight and dawn keys.
    const vec3 mid = world_clock_tint(0.125f);
    expect_vec3_near(vec3{(0.30f + 0.82f) / 2, (0.36f + 0.66f) / 2, (0.56f + 0.56f) / 2}, mid, 1e-6f);
}

TEST(WorldClockTint, SmoothstepClampsAndEases) {
    // Inputs outside the edges clamp to 0 and 1. Inside, t = 0.25 gives 3t² - 2t³ = 0.1875 -
    // 0.03125 = 0.15625.
    EXPECT_EQ(0.0f, world_clock_smoothstep(0.25f, 0.5f, 0.1f));
    EXPECT_EQ(1.0f, world_clock_smoothstep(0.25f, 0.5f, 0.9f));
    EXPECT_EQ(0.5f, world_clock_smoothstep(0.0f, 1.0f, 0.5f));
    EXPECT_FLOAT_EQ(0.15625f, world_clock_smoothstep(0.0f, 1.0f, 0.25f));
}

// --- server clock ------------------------------------------------------

TEST(WorldClockServer, AdvanceOnlyForwardWithPositiveRate) {
    struct Case {
        f64 dt;
        f64 rate;
        f64 added;
    };
    // Added game seconds are dt × rate × 60, so 0.25 × 2 × 60 = 30 and 1.0 × 0.5 × 60 = 30. A zero
    // or negative dt or rate adds nothing, and the rate is left as set.
    const Case cases[] = {
        {0.25, 2.0, 30.0}, {0.25, 1.0, 15.0}, {1.0, 0.5, 30.0},
        {0.25, 0.0, 0.0},  {-1.0, 1.0, 0.0},  {0.0, 1.0, 0.0}, {0.25, -3.0, 0.0},
    };
    for (const Case& c : cases) {
        WorldClockSettings clock;
        clock.rate = c.rate;
        advance_world_clock(&clock, c.dt);
        EXPECT_EQ(WORLD_CLOCK_INITIAL_ELAPSED_GAME_SECONDS + c.added, clock.elapsed_game_seconds)
            << "dt=" << c.dt << " rate=" << c.rate;
        EXPECT_EQ(c.rate, clock.rate);
    }
}

TEST(WorldClockServer, RestoreTakesStoredSecondsAndResetsRate) {
    struct Case {
        f64 stored;
        f64 expected;
    };
    // 50000.5 is kept as stored, while -5 and NaN give 0. The rate returns to 1 in every case.
    const Case cases[] = {{50000.5, 50000.5}, {-5.0, 0.0}, {0.0, 0.0}, {NaN, 0.0}};
    for (const Case& c : cases) {
        WorldClockSettings clock{123.0, 7.0};
        world_clock_restore(&clock, c.stored);
        EXPECT_EQ(c.expected, clock.elapsed_game_seconds) << "stored=" << c.stored;
        EXPECT_EQ(1.0, clock.rate);
    }
}

TEST(WorldClockServer, ScheduleIsDueAtExactlyTheIntervalNotBefore) {
    struct Case {
        f64 server_time;
        f64 last_broadcast;
        f64 last_persist;
        bool connected;
        bool broadcast;
        bool persist;
    };
    // One step below each interval, to show that a deadline is due once the full interval has
    // passed and not a moment before.
    const f64 just_below_10 = std::nextafter(10.0, 0.0);
    const f64 just_below_30 = std::nextafter(30.0, 0.0);
    // A broadcast falls due 10 s after the last broadcast and a persist 30 s after the last
    // persist. At 30 with a broadcast at 25, only the persist is due.
    const Case cases[] = {
        {10.0, 0.0, 0.0, true, true, false},
        {just_below_10, 0.0, 0.0, true, false, false},
        {30.0, 25.0, 0.0, true, false, true},
        {just_below_30, 25.0, 0.0, true, false, false},
        {30.0, 20.0, 0.0, true, true, true},
        {45.0, 40.0, 10.0, false, false, false},  // no database: never persist
        {130.0, 90.0, 20.0, true, true, true},   // long overdue is still due once
    };
    for (const Case& c : cases) {
        WorldClockSettings clock;
        const WorldClockFrameActions actions = world_clock_frame_step(
            &clock, 0.25, c.server_time, c.last_broadcast, c.last_persist, c.connected);
        EXPECT_EQ(c.broadcast, actions.broadcast) << "server_time=" << c.server_time;
        EXPECT_EQ(c.persist, actions.persist) << "server_time=" << c.server_time;
        // Each step also advances the clock by dt regardless of the schedule: 0.25 s gives 15 game
        // seconds.
        EXPECT_EQ(WORLD_CLOCK_INITIAL_ELAPSED_GAME_SECONDS + 15.0, clock.elapsed_game_seconds);
    }
}

// Drives the clock the way the frame loop does: server time advances by the
// measured frame, the clock by the clamped one; the caller moves the broadcast
// stamp after sending and the persist stamp only after a successful write.
TEST(WorldClockServer, FrameLoopCadenceWithAFailedWrite) {
    constexpr f64 raw_frame = 0.5;
    constexpr f64 max_dt = 0.25;
    WorldClockSettings clock;
    f64 server_time = 0.0;
    f64 last_broadcast = 0.0;
    f64 last_persist = 0.0;
    bool fail_next_write = true;
    std::vector<f64> broadcasts;
    std::vector<f64> write_attempts;
    std::vector<f64> writes;

    // Server time moves by the full 0.5 s frame, while the clock gets only min(0.5, 0.25).
    while (server_time < 70.0) {
        server_time += raw_frame;
        const WorldClockFrameActions actions =
            world_clock_frame_step(&clock, std::min(raw_frame, max_dt), server_time, last_broadcast,
                                   last_persist, /*database_connected=*/true);
        if (actions.broadcast) {
            broadcasts.push_back(server_time);
            last_broadcast = server_time;
        }
        if (actions.persist) {
            write_attempts.push_back(server_time);
            // The first write fails, so last_persist stays 0 and a persist is due again on the
            // next frame, 30.5. After that success, the next one falls due at 60.5.
            if (fail_next_write) {
                fail_next_write = false;
            } else {
                writes.push_back(server_time);
                last_persist = server_time;
            }
        }
    }

    EXPECT_EQ((std::vector<f64>{10, 20, 30, 40, 50, 60, 70}), broadcasts);
    EXPECT_EQ((std::vector<f64>{30.0, 30.5, 60.5}), write_attempts);
    EXPECT_EQ((std::vector<f64>{30.5, 60.5}), writes);
    // 140 frames of 0.5 s, each advancing the clock by the clamped 0.25 s.
    EXPECT_EQ(WORLD_CLOCK_INITIAL_ELAPSED_GAME_SECONDS + 140 * 15.0, clock.elapsed_game_seconds);
}

TEST(WorldClockServer, DebugSettingChecksTimeOfDayFirstThenRate) {
    struct Case {
        f64 time_of_day;
        f64 rate;
        WorldClockDebugResult result;
        f64 elapsed;
        f64 rate_after;
    };
    const f64 start = 5 * DAY + 1000.0;
    // Time of day must lie in [0, DAY] and rate in [0, 10]; NaN fails either check. Time of day is
    // tested first, so (-1, 20) reports the phase. Any rejection leaves elapsed and rate
    // untouched, and an applied time of day keeps day 5, with DAY meaning its start.
    const Case cases[] = {
        {86400.0, 10.0, WorldClockDebugResult::APPLIED, 5 * DAY, 10.0},
        {0.0, 0.0, WorldClockDebugResult::APPLIED, 5 * DAY, 0.0},
        {43200.0, 2.5, WorldClockDebugResult::APPLIED, 5 * DAY + 43200.0, 2.5},
        {86400.5, 1.0, WorldClockDebugResult::REJECTED_PHASE, start, 1.0},
        {-0.5, 1.0, WorldClockDebugResult::REJECTED_PHASE, start, 1.0},
        {3600.0, 10.5, WorldClockDebugResult::REJECTED_RATE, start, 1.0},
        {3600.0, -0.1, WorldClockDebugResult::REJECTED_RATE, start, 1.0},
        {-1.0, 20.0, WorldClockDebugResult::REJECTED_PHASE, start, 1.0},
        {NaN, 1.0, WorldClockDebugResult::REJECTED_PHASE, start, 1.0},
        {3600.0, NaN, WorldClockDebugResult::REJECTED_RATE, start, 1.0},
    };
    for (const Case& c : cases) {
        WorldClockSettings clock{start, 1.0};
        EXPECT_EQ(c.result, world_clock_apply_debug_setting(&clock, c.time_of_day, c.rate))
            << "time_of_day=" << c.time_of_day << " rate=" << c.rate;
        EXPECT_EQ(c.elapsed, clock.elapsed_game_seconds);
        EXPECT_EQ(c.rate_after, clock.rate);
    }
}

// --- client clock ------------------------------------------------------

TEST(ClientWorldClock, InvalidClockDoesNotRun) {
    ClientWorldClock clock;
    // A clock that has no snapshot yet returns 21600 whatever the real time.
    EXPECT_EQ(21600.0, client_world_clock_authoritative_elapsed(&clock, 1000.0));
    EXPECT_EQ(21600.0, client_world_clock_render_elapsed(&clock, 1000.0));
}

TEST(ClientWorldClock, ExtrapolatesFromTheLastSnapshotAndNeverBackwards) {
    ClientWorldClock clock;
    client_world_clock_apply_snapshot(&clock, 50000.0, 2.0, 100.0);
    EXPECT_TRUE(clock.valid);
    // Elapsed grows by real seconds since the snapshot × 60 × rate, so 1.5 × 60 × 2 = 180. Times
    // at or before the snapshot give the base, never less.
    EXPECT_EQ(50000.0 + 1.5 * 60 * 2, client_world_clock_authoritative_elapsed(&clock, 101.5));
    EXPECT_EQ(50000.0, client_world_clock_authoritative_elapsed(&clock, 100.0));
    EXPECT_EQ(50000.0, client_world_clock_authoritative_elapsed(&clock, 99.0));

    // A later snapshot replaces the base; a negative rate stops the clock.
    client_world_clock_apply_snapshot(&clock, 60000.0, -1.0, 200.0);
    // A negative rate is stored as 0, so the clock stands still at the new base.
    EXPECT_EQ(0.0, clock.rate);
    EXPECT_EQ(60000.0, client_world_clock_authoritative_elapsed(&clock, 260.0));
}

TEST(ClientWorldClock, RenderCopyComesFromTheFirstSnapshotOnly) {
    ClientWorldClock clock;
    client_world_clock_apply_snapshot(&clock, -60.0, -2.0, 5.0);
    // Negative elapsed and rate are both clamped to 0 on the authoritative side.
    EXPECT_EQ(0.0, clock.elapsed_game_seconds);
    EXPECT_EQ(0.0, clock.rate);
    EXPECT_TRUE(clock.render_initialized);
    EXPECT_EQ(86340.0, clock.render_time_of_day);  // the value as received, wrapped
    EXPECT_EQ(0.0, clock.render_rate);

    // A later snapshot updates the authoritative values but leaves the render copy from the first
    // snapshot.
    client_world_clock_apply_snapshot(&clock, 3 * DAY + 7200.0, 3.0, 6.0);
    EXPECT_EQ(86340.0, clock.render_time_of_day);
    EXPECT_EQ(0.0, clock.render_rate);
    EXPECT_EQ(3.0, clock.rate);
}

TEST(ClientWorldClock, OverrideRendersTheSameDayAtAFixedTime) {
    ClientWorldClock clock;
    client_world_clock_apply_snapshot(&clock, 4 * DAY + 70000.0, 1.0, 10.0);
    // 10 real seconds later the authoritative clock sits at 4 days + 70600 s.
    EXPECT_EQ(4 * DAY + 70600.0, client_world_clock_render_elapsed(&clock, 20.0));

    clock.override_enabled = true;
    struct Case {
        f64 override_time_of_day;
        f64 expected;
    };
    const Case cases[] = {
        {3600.0, 4 * DAY + 3600.0},
        {DAY, 4 * DAY},           // a whole day is this day's midnight
        {-60.0, 4 * DAY + 86340.0},
    };
    for (const Case& c : cases) {
        clock.override_time_of_day = c.override_time_of_day;
        // With the override on, the day comes from the authoritative time and the time of day from
        // the wrapped override. So -60 becomes 86340 on the same fourth day rather than the end of
        // the previous one.
        EXPECT_EQ(c.expected, client_world_clock_render_elapsed(&clock, 20.0))
            << "override=" << c.override_time_of_day;
    }
    // The authoritative time ignores the override.
    EXPECT_EQ(4 * DAY + 70600.0, client_world_clock_authoritative_elapsed(&clock, 20.0));
}

// A client that took a snapshot agrees with the server clock as long as the
// server's frames are not clamped.
TEST(ClientWorldClock, TracksTheServerClockBetweenSnapshots) {
    WorldClockSettings server{30000.0, 1.5};
    ClientWorldClock client;
    client_world_clock_apply_snapshot(&client, server.elapsed_game_seconds, server.rate, 1000.0);
    // 400 frames of 0.025 s make 10 real seconds, and at rate 1.5 both sides add 10 × 60 × 1.5 =
    // 900 game seconds.
    for (int frame = 0; frame < 400; ++frame) advance_world_clock(&server, 0.025);
    EXPECT_NEAR(server.elapsed_game_seconds, client_world_clock_authoritative_elapsed(&client, 1010.0),
                1e-6);
}

}  // namespace
}  // namespace tamrik
