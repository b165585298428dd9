// Strict UTF-8 decoding of text that came from outside the server: one code
// point at a time, refusing overlong forms, UTF-16 surrogates and values
// above U+10FFFF.
//
// Plain functions of their arguments, no state: any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/types.h"

namespace tamrik {

// Longest UTF-8 sequence in bytes.
inline constexpr s32 UTF8_MAX_SEQUENCE_BYTES = 4;

// One decoded character: its code point and the bytes it takes. A length of
// 0 means the byte at the position does not begin a valid sequence (or the
// text ends inside it).
struct Utf8_Code_Point {
    u32 value = 0;
    s32 length = 0;
};

// The character that begins at byte `at` of text (at < text.size()).
Utf8_Code_Point utf8_decode_at(std::string_view text, size_t at);

// True when the whole text is a sequence of valid characters.
bool utf8_valid(std::string_view text);

}  // namespace tamrik
