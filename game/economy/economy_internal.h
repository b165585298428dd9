// Helpers shared by the economy's own .cpp files (not part of its public
// face). Main thread, like the runtime.
#pragma once

#include "game/economy/economy.h"

namespace tamrik {

// Day numbers up to 2^53 are exact in a double; a day beyond it is no day
// (economy_day_from_created gives 0), so a day fits the key's 56 bits.
inline constexpr f64 ECONOMY_LAST_COUNTED_DAY = 9007199254740992.0;
inline constexpr u32 ECONOMY_ITEM_DAY_KEY_SHIFT = 56;

// Key of the fill index: (economy item index, game day).
inline u64 economy_item_day_key(s32 item, s64 day) {
    return (static_cast<u64>(item) << ECONOMY_ITEM_DAY_KEY_SHIFT) |
           (static_cast<u64>(day) & ((u64{1} << ECONOMY_ITEM_DAY_KEY_SHIFT) - 1));
}

// Side 0: bids; side 1: asks.
inline std::map<s64, EconomyQuoteLevel>& economy_quote_side(EconomyRuntime& runtime, s32 item, bool is_bid) {
    return runtime.index.quote_levels[static_cast<std::size_t>(item)][is_bid ? 0 : 1];
}

// acc += value; false (acc unchanged) when the sum leaves 128 bits.
inline bool economy_add128(s128* acc, s128 value) {
    s128 sum = 0;
    if (__builtin_add_overflow(*acc, value, &sum)) return false;
    *acc = sum;
    return true;
}

// a * b; false when the product leaves 128 bits.
inline bool economy_mul128(s128 a, s128 b, s128* out) { return !__builtin_mul_overflow(a, b, out); }

}  // namespace tamrik
