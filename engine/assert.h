// Assertions for broken internal invariants.
//
//     tamrik_assert(index < count, "slot % out of range %", index, count);
//
// A failed assertion formats "Assertion failed: <condition> at <file>:<line>: <message>",
// hands it to the calling thread's assertion handler (context.h) and aborts
// if the handler returns. The default handler logs the text as a critical
// error line (written and flushed at once, also into an open session log)
// and aborts. The condition is evaluated exactly once; the message arguments
// only when it fails. Active in every build type. Any thread.
#pragma once

#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/format.h"

#include <string_view>

namespace tamrik {

// Calls the handler with the already built message; never returns.
[[noreturn]] void assert_fail_message(std::string_view message, const Source_Code_Location& location);

template <typename... Args>
[[noreturn]] void assert_fail(const Source_Code_Location& where, std::string_view condition,
                              std::string_view format, const Args&... args) {
    Text_Builder builder;
    format_into(builder, "Assertion failed: % at %:%", condition, where.fully_pathed_filename, where.line_number);
    if (!format.empty()) {
        builder.append(": ");
        format_into(builder, format, args...);
    }
    assert_fail_message(builder.view(), where);
}

[[noreturn]] inline void assert_fail(const Source_Code_Location& where, std::string_view condition) {
    assert_fail(where, condition, std::string_view{});
}

}  // namespace tamrik

#define tamrik_assert(condition, ...)                                                                 \
    do {                                                                                              \
        if (!(condition)) [[unlikely]] {                                                              \
            ::tamrik::assert_fail(::tamrik::Source_Code_Location{__FILE__, __LINE__, 0},                 \
                                  #condition __VA_OPT__(, ) __VA_ARGS__);                                    \
        }                                                                                             \
    } while (0)
