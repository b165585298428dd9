// Fixed-width scalar names used throughout the server.
//
// Every record that crosses the wire or the database names its widths
// explicitly, so the whole code base spells them the same short way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamrik {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;
using f32 = float;
using f64 = double;

static_assert(sizeof(f32) == 4 && sizeof(f64) == 8);

}  // namespace tamrik
