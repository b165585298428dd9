// Apollo_Time: the wall-clock stamp that orders and transactions carry.
//
// A signed 128-bit count of femtoseconds whose zero is 1969-07-20 20:17:39 UTC.
// Present-day values do not fit in 64 bits, so the value is kept as two halves
// (`low` first, as on the wire and in memory on a little-endian machine).
// The stamp is defined on 100 ns ticks of the system clock, so every stamp is
// a multiple of 10^8 fs.
//
// Plain value type: no ownership, callable from any thread, no allocation.
#pragma once

#include <cstddef>

#include "engine/types.h"

namespace tamrik {

using s128 = __int128;

struct Apollo_Time {
    u64 low = 0;
    s64 high = 0;

    friend constexpr bool operator==(const Apollo_Time&, const Apollo_Time&) = default;
};
static_assert(sizeof(Apollo_Time) == 16);
static_assert(offsetof(Apollo_Time, low) == 0 && offsetof(Apollo_Time, high) == 8);

constexpr s64 APOLLO_FEMTOSECONDS_PER_SECOND = 1'000'000'000'000'000;
// One tick of the system clock's calendar form (100 ns) in femtoseconds.
constexpr s64 APOLLO_FEMTOSECONDS_PER_SYSTEM_TICK = 100'000'000;
// Seconds from 1601-01-01 (zero of the system clock ticks) to the Apollo zero.
constexpr s64 APOLLO_ZERO_AFTER_SYSTEM_TICK_ZERO_SECONDS = 11'630'290'659;
// Seconds from the Apollo zero to the Unix epoch 1970-01-01 00:00:00 UTC.
constexpr s64 APOLLO_UNIX_EPOCH_SECONDS = 14'182'941;
// Seconds from 1601-01-01 to the Unix epoch.
constexpr s64 SYSTEM_TICK_ZERO_TO_UNIX_EPOCH_SECONDS = 11'644'473'600;
constexpr s64 SYSTEM_TICKS_PER_SECOND = 10'000'000;

constexpr s128 apollo_time_value(Apollo_Time t) {
    return static_cast<s128>((static_cast<unsigned __int128>(static_cast<u64>(t.high)) << 64) | t.low);
}

constexpr Apollo_Time apollo_time_from_value(s128 femtoseconds) {
    Apollo_Time t;
    t.low = static_cast<u64>(static_cast<unsigned __int128>(femtoseconds));
    t.high = static_cast<s64>(femtoseconds >> 64);
    return t;
}

// t ticks of 100 ns since 1601-01-01 00:00:00 UTC -> t * 10^8 - 11630290659 * 10^15.
constexpr Apollo_Time apollo_time_from_system_ticks(s64 ticks_since_1601) {
    return apollo_time_from_value(static_cast<s128>(ticks_since_1601) * APOLLO_FEMTOSECONDS_PER_SYSTEM_TICK -
                                  static_cast<s128>(APOLLO_ZERO_AFTER_SYSTEM_TICK_ZERO_SECONDS) *
                                      APOLLO_FEMTOSECONDS_PER_SECOND);
}

// A Unix time (seconds and nanoseconds since 1970, as clock_gettime gives it),
// truncated to whole 100 ns ticks.
constexpr Apollo_Time apollo_time_from_unix(s64 seconds, s64 nanoseconds) {
    // Floor division keeps times before 1970 on the tick below.
    s64 extra_ticks = nanoseconds / 100;
    if (nanoseconds < 0 && nanoseconds % 100 != 0) extra_ticks -= 1;
    s128 ticks = (static_cast<s128>(seconds) + SYSTEM_TICK_ZERO_TO_UNIX_EPOCH_SECONDS) * SYSTEM_TICKS_PER_SECOND +
                 extra_ticks;
    return apollo_time_from_value(ticks * APOLLO_FEMTOSECONDS_PER_SYSTEM_TICK -
                                  static_cast<s128>(APOLLO_ZERO_AFTER_SYSTEM_TICK_ZERO_SECONDS) *
                                      APOLLO_FEMTOSECONDS_PER_SECOND);
}

// The current UTC wall-clock time (CLOCK_REALTIME).
Apollo_Time current_apollo_time();

}  // namespace tamrik
