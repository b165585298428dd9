// Escaping of client text for log lines: whatever bytes a client sends, the
// escaped text is valid UTF-8, holds no control byte and no character that
// reorders or breaks what a viewer shows, and cannot fake an escape; the
// strict UTF-8 decoder it rests on.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context.h"
#include "engine/logging.h"
#include "engine/utf8.h"

namespace tamrik {
namespace {

std::string escaped(std::string_view text) { return std::string(log_escape_text(text)); }

TEST(LogEscape, EscapesWhatAViewerWouldActOnAndKeepsTheRest) {
    struct Case {
        std::string_view input;
        std::string_view output;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"alice", "alice"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                    // two-byte character kept
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // three-byte characters kept
        {"\xF0\x9F\x8C\xBE", "\xF0\x9F\x8C\xBE"},          // four-byte character kept
        {"a\\b", "a\\x5Cb"},                               // the backslash, so no escape is forged
        {"\x1B[31m", "\\x1B[31m"},                         // terminal sequence
        {"\xC3\x28", "\\xC3("},                            // lead byte without its continuation
        {"\x80", "\\x80"},                                 // lone continuation byte
        {"caf\xC3", "caf\\xC3"},                           // cut at the end of the text
        {"\xC0\xAF", "\\xC0\\xAF"},                        // overlong two-byte form
        {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},               // overlong three-byte form
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},               // UTF-16 surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},      // above U+10FFFF
        {"\xF8\xFF", "\\xF8\\xFF"},                        // bytes that never begin a character
        {"a\xE2\x80\xAE" "b", "a\\u{202E}b"},              // right-to-left override
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u{202A}\\u{202B}\\u{202C}\\u{202D}"},
        {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},  // isolates
        {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u{200E}\\u{200F}\\u{061C}"},  // marks
        {"\xE2\x80\xA8\xE2\x80\xA9", "\\u{2028}\\u{2029}"},  // line and paragraph separators
        {"\xC2\x85\xC2\x9B", "\\u{0085}\\u{009B}"},          // C1 controls (next line, CSI)
        {"\xE2\x80\x8D\xC2\xA0", "\xE2\x80\x8D\xC2\xA0"},    // joiner and no-break space are shown as they are
    };
    for (const Case& c : cases) EXPECT_EQ(escaped(c.input), c.output) << c.output;
}

TEST(LogEscape, CleanTextIsReturnedAsItIs) {
    const std::string_view clean = "plain \xC3\xA9 text";
    EXPECT_EQ(log_escape_text(clean).data(), clean.data());
}

// Random bytes, weighted towards the interesting ones: the result is valid
// UTF-8 with no control byte, no raw bidirectional character and no
// backslash that does not begin one of the two escape forms.
TEST(LogEscape, AnyBytesGiveValidUtf8WithoutControlsOrBidiCharacters) {
    std::mt19937 random(20240611);
    const std::vector<u8> interesting = {0x00, 0x0A, 0x1B, 0x5C, 0x7F, 0x80, 0x9F, 0xBF, 0xC0, 0xC2, 0xD8,
                                         0xE0, 0xE2, 0x80, 0x81, 0xAE, 0xA6, 0xA9, 0xED, 0xF0, 0xF4, 0xFF};
    for (int round = 0; round < 2000; ++round) {
        std::string input;
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) {
            input.push_back(static_cast<char>(random() % 3 == 0 ? static_cast<u8>(random() % 256)
                                                                 : interesting[random() % interesting.size()]));
        }
        const std::string out = escaped(input);
        ASSERT_TRUE(utf8_valid(out)) << out;
        for (size_t i = 0; i < out.size();) {
            const Utf8_Code_Point point = utf8_decode_at(out, i);
            ASSERT_GT(point.length, 0);
            const u32 v = point.value;
            EXPECT_FALSE(v < 0x20 || v == 0x7F || (v >= 0x80 && v <= 0x9F)) << out;
            EXPECT_FALSE(v == 0x061C || v == 0x200E || v == 0x200F || (v >= 0x2028 && v <= 0x202E) ||
                         (v >= 0x2066 && v <= 0x2069))
                << out;
            if (v == '\\') {
                const std::string_view rest = std::string_view(out).substr(i + 1);
                EXPECT_TRUE(rest.starts_with("x") || rest.starts_with("u{")) << out;
            }
            i += static_cast<size_t>(point.length);
        }
        reset_temporary_storage();
    }
}

TEST(LogEscape, ClippedTextNamesItsWholeLengthAndNeverCutsACharacter) {
    struct Case {
        std::string input;
        size_t limit;
        std::string_view output;
    };
    const std::vector<Case> cases = {
        {"short", 64, "short"},
        {"abcdef", 3, "abc...(6 bytes)"},
        {"ab\xC3\xA9xyz", 3, "ab...(7 bytes)"},            // the character that would be cut is left out
        {"ab\xC3\xA9xyz", 4, "ab\xC3\xA9...(7 bytes)"},
        {"a\nbcd", 2, "a\\x0A...(5 bytes)"},               // escaped as usual
        {std::string(4096, 'x'), 4, "xxxx...(4096 bytes)"},
    };
    for (const Case& c : cases) EXPECT_EQ(log_escape_text_clipped(c.input, c.limit), c.output) << c.output;
}

TEST(Utf8, StrictDecodingOfOneCharacter) {
    struct Case {
        std::string_view text;
        u32 value;
        s32 length;
    };
    const std::vector<Case> cases = {
        {"A", 0x41, 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xE2\x80\xAE", 0x202E, 3},
        {"\xEF\xBF\xBF", 0xFFFF, 3},
        {"\xF0\x90\x80\x80", 0x10000, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"\xC1\xBF", 0, 0},          // overlong
        {"\xE0\x9F\xBF", 0, 0},      // overlong
        {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
        {"\xED\xBF\xBF", 0, 0},      // surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
        {"\xE2\x80", 0, 0},          // cut
        {"\xE2\x28\xAE", 0, 0},      // not a continuation
    };
    for (const Case& c : cases) {
        const Utf8_Code_Point point = utf8_decode_at(c.text, 0);
        EXPECT_EQ(point.length, c.length) << c.value;
        if (c.length > 0) {
            EXPECT_EQ(point.value, c.value);
        }
    }
    EXPECT_TRUE(utf8_valid(""));
    EXPECT_TRUE(utf8_valid("caf\xC3\xA9 \xF0\x9F\x8C\xBE"));
    EXPECT_FALSE(utf8_valid("caf\xC3"));
}

}  // namespace
}  // namespace tamrik
