#include "engine/utf8.h"

namespace tamrik {

namespace {

// Bytes of the sequence a lead byte begins, 0 when it cannot begin one
// (continuation bytes, C0 and C1 overlong leads, F5..FF).
s32 utf8_sequence_length(u8 lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

constexpr u8 UTF8_CONTINUATION_MASK = 0xC0;
constexpr u8 UTF8_CONTINUATION_TAG = 0x80;
constexpr u8 UTF8_CONTINUATION_BITS = 0x3F;
constexpr u32 UTF8_BITS_PER_CONTINUATION = 6;
// Payload bits of the lead byte, by sequence length.
constexpr u8 UTF8_LEAD_BITS[UTF8_MAX_SEQUENCE_BYTES + 1] = {0, 0x7F, 0x1F, 0x0F, 0x07};

}  // namespace

Utf8_Code_Point utf8_decode_at(std::string_view text, size_t at) {
    const u8 lead = static_cast<u8>(text[at]);
    const s32 length = utf8_sequence_length(lead);
    if (length == 0 || at + static_cast<size_t>(length) > text.size()) return {};
    u32 value = lead & UTF8_LEAD_BITS[length];
    for (s32 k = 1; k < length; ++k) {
        const u8 next = static_cast<u8>(text[at + static_cast<size_t>(k)]);
        if ((next & UTF8_CONTINUATION_MASK) != UTF8_CONTINUATION_TAG) return {};
        value = (value << UTF8_BITS_PER_CONTINUATION) | (next & UTF8_CONTINUATION_BITS);
    }
    if (length >= 3) {
        const u8 second = static_cast<u8>(text[at + 1]);
        // Overlong three- and four-byte forms, UTF-16 surrogates, and values
        // above U+10FFFF.
        if (lead == 0xE0 && second < 0xA0) return {};
        if (lead == 0xED && second > 0x9F) return {};
        if (lead == 0xF0 && second < 0x90) return {};
        if (lead == 0xF4 && second > 0x8F) return {};
    }
    return {value, length};
}

bool utf8_valid(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const Utf8_Code_Point point = utf8_decode_at(text, i);
        if (point.length == 0) return false;
        i += static_cast<size_t>(point.length);
    }
    return true;
}

}  // namespace tamrik
