/*
 * Tests the engine's text forms (float_text, tprint placeholders, log escaping), the temporary
 * storage arena, building and filtering log lines, checks on oversized or invalid texts, thread
 * contexts, assertions, session log files and the ring between logging calls and the worker.
 * Logger_Test and Session_Log_Test install the project logger and capture console output.
 * Logger_Test restores the saved Context afterwards. Session_Log_Test releases any console gate
 * before closing the file. The async tests hold the worker by arming a capture gate on one line's
 * text, then queue more lines, release it, and read the file to see order, drops and what reached
 * the console.
 */
#include "engine/assert.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/float_text.h"
#include "engine/format.h"
#include "engine/logging.h"
#include "engine/runtime_paths.h"
#include "tests/engine/log_test_support.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamrik {

// A module-style type with its own text form, found through ADL.
struct Test_Tile {
    s64 x;
    s64 y;
};
// Formats through format_into, so tprint prints a tile as "(x, y)". For example, Test_Tile{-3, 7}
// becomes "(-3, 7)", as the Format test expects.
void append_text(Text_Builder& builder, const Test_Tile& tile) { format_into(builder, "(%, %)", tile.x, tile.y); }

// Has no text form of its own, so the Format test expects tprint to print its underlying number: A
// becomes "3".
enum class Test_Unnamed_Enum : u8 { A = 3 };

namespace {

using test::CapturedLine;
using test::LogCapture;
using test::LogCaptureScope;
using testing_support::read_file;
using testing_support::split_lines;
using testing_support::Temp_Directory;

// ---------------------------------------------------------------- text forms

TEST(FloatText, FollowsTheSixDigitPlainDecimalRule) {
    // Each case pairs an input with its text: at most six digits after the point, with trailing
    // zeros and a bare point dropped. Values that round to zero print as "0" with no sign.
    // 0.0000005000001 rounds up to "0.000001". 0.1f prints "0.1" because rounding to six places
    // hides the error from widening the float. 1234.5678f prints "1234.567749" because the float's
    // stored value is printed, not the literal.
    struct Case {
        f64 value;
        const char* text;
    };
    const Case cases[] = {
        {0.5, "0.5"},
        {2.0, "2"},
        {21600.0, "21600"},
        {-1234.5, "-1234.5"},
        {1.0 / 3.0, "0.333333"},
        {static_cast<f64>(0.1f), "0.1"},
        {static_cast<f64>(1234.5678f), "1234.567749"},
        {0.0000001, "0"},
        {-0.0000001, "0"},
        {0.0000005000001, "0.000001"},
        {0.0, "0"},
        {-0.0, "0"},
        {1e20, "100000000000000000000"},
        {-2048.0, "-2048"},
        {std::numeric_limits<f64>::quiet_NaN(), "nan"},
        {-std::numeric_limits<f64>::infinity(), "-inf"},
    };
    // Streaming c.value after the check labels a failing case with its input.
    for (const Case& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.value;
    // The longest finite value still fits the documented buffer.
    EXPECT_LE(float_text(-std::numeric_limits<f64>::max()).size(), FLOAT_TEXT_MAX_LENGTH);
}

TEST(Format, PlaceholdersTakeArgumentsInOrder) {
    int local = 0;
    struct Case {
        std::string_view got;
        std::string_view expected;
    };
    // tprint returns views into temporary storage. All these cases must stay readable until
    // reset_temporary_storage at the end of the test.
    const Case cases[] = {
        {tprint("a % b % c", 1, "two"), "a 1 b two c"},
        {tprint("%.% failed: %", "upsert", std::string{"blocks"}, std::string_view{"boom"}),
         "upsert.blocks failed: boom"},
        {tprint("100%"), "100%"},                          // no argument left: literal
        {tprint("% and %", 7), "7 and %"},                 // missing argument
        {tprint("only %", 1, 2, 3), "only 1"},             // extra arguments ignored
        {tprint("%%", 1, 2), "12"},
        {tprint("%", u8{200}), "200"},                     // small integers are numbers
        {tprint("%", s8{-5}), "-5"},
        {tprint("%", std::numeric_limits<s64>::min()), "-9223372036854775808"},
        {tprint("%", std::numeric_limits<u64>::max()), "18446744073709551615"},
        {tprint("% %", true, false), "true false"},
        {tprint("%", 'x'), "x"},
        {tprint("%", 2.5f), "2.5"},
        {tprint("%", static_cast<const void*>(nullptr)), "0x0"},
        {tprint("%", Test_Tile{-3, 7}), "(-3, 7)"},
        {tprint("%", Test_Unnamed_Enum::A), "3"},
        {tprint(""), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
    // The address of a real local is not null, so only the "0x" prefix is fixed; the digits change
    // from run to run.
    EXPECT_TRUE(tprint("%", &local).starts_with("0x"));

    // Results are NUL-terminated for C interfaces.
    std::string_view text = tprint("port %", 4242);
    // Reading one byte past the view's end is only meaningful because tprint writes a terminator
    // there.
    EXPECT_EQ(text.data()[text.size()], '\0');
    EXPECT_EQ(std::string(text.data()), "port 4242");

    // A text longer than the builder's first buffer survives its growth.
    std::string long_text(5000, 'q');
    // 5000 characters force the builder to grow mid-format. The leading "<" written before growth
    // must still be there afterwards.
    EXPECT_EQ(tprint("<%>", long_text), "<" + long_text + ">");
    // Every string_view taken from tprint above dangles after this, so the reset must come last.
    reset_temporary_storage();
}

// Client-chosen text in a log line.
TEST(LogEscape, ControlBytesCannotStartALine) {
    EXPECT_EQ(log_escape_text("alice"), "alice");
    // The newline becomes a backslash, "x" and two uppercase hex digits. A client's name therefore
    // cannot break the line and start a forged one.
    EXPECT_EQ(log_escape_text("a\nb"), "a\\x0Ab");
    // The explicit length 4 is needed because a plain literal would end at the NUL. DEL (0x7F) is
    // escaped like the control bytes.
    EXPECT_EQ(log_escape_text(std::string_view("x\0\r\x7F", 4)), "x\\x00\\x0D\\x7F");
    // A backslash is escaped too, so an escape in the name is never taken
    // for one of ours.
    EXPECT_EQ(log_escape_text("a\\x0Ab"), "a\\x5Cx0Ab");
    // Bytes of 0x80 and above, here a UTF-8 é, pass through unchanged, so multibyte names keep
    // their characters.
    EXPECT_EQ(log_escape_text("caf\xC3\xA9"), "caf\xC3\xA9");
}

// ---------------------------------------------------------- temporary storage

TEST(TemporaryStorage, ChainsBlocksAndReusesThemAfterReset) {
    // With 256-byte blocks, at most two 100-byte allocations aligned to 16 fit in one block, so
    // the first fill needs many blocks.
    Temporary_Storage storage{256};
    auto fill = [&] {
        std::vector<unsigned char*> blocks;
        for (int i = 0; i < 40; ++i) {
            auto* p = static_cast<unsigned char*>(storage.allocate(100, 16));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
            // Each allocation is filled with its index. If a later allocation overlapped an
            // earlier one, it would overwrite that allocation's byte 99 and the check below would
            // fail.
            std::memset(p, i, 100);
            blocks.push_back(p);
        }
        // Nothing handed out overlaps: every allocation kept its bytes.
        for (int i = 0; i < 40; ++i) EXPECT_EQ(blocks[i][99], static_cast<unsigned char>(i));
    };
    fill();
    std::size_t blocks_after_first_frame = storage.block_count();
    EXPECT_GT(blocks_after_first_frame, 1u);
    // Five more frames of the same 40 allocations run after a reset each time. An unchanged
    // block_count afterwards shows that reset keeps the chained blocks for reuse.
    for (int frame = 0; frame < 5; ++frame) {
        storage.reset();
        EXPECT_EQ(storage.bytes_used(), 0u);
        fill();
    }
    EXPECT_EQ(storage.block_count(), blocks_after_first_frame);  // steady state: no new blocks

    // A request larger than any block gets a block of its own.
    storage.reset();
    // 10000 bytes exceed the 256-byte block size. The memset over the full range checks that the
    // whole span is writable, and capacity must count the oversized block.
    void* big = storage.allocate(10000);
    std::memset(big, 1, 10000);
    EXPECT_GE(storage.capacity(), 10000u);
}

TEST(TemporaryStorage, ExtendsOnlyTheLastAllocationAndRestoresMarks) {
    Temporary_Storage storage{1024};
    void* a = storage.allocate(100, 1);
    // Growing the last allocation from 100 to 200 bytes in place moves the bump position. b,
    // requested with alignment 1, therefore lands exactly at a + 200.
    EXPECT_TRUE(storage.try_extend(a, 100, 200));
    void* b = storage.allocate(10, 1);
    EXPECT_EQ(static_cast<char*>(b), static_cast<char*>(a) + 200);
    EXPECT_FALSE(storage.try_extend(a, 200, 300));     // no longer the last one
    EXPECT_FALSE(storage.try_extend(b, 10, 5000));     // would leave the block

    // The mark records the current position. After 100 allocations of 100 bytes spill past the
    // 1024-byte block, restore must return bytes_used to its old value and place the next
    // allocation right after b's 10 bytes.
    Temporary_Storage::Mark mark = storage.mark();
    std::size_t used = storage.bytes_used();
    for (int i = 0; i < 100; ++i) storage.allocate(100);  // spills into further blocks
    storage.restore(mark);
    EXPECT_EQ(storage.bytes_used(), used);
    EXPECT_EQ(storage.allocate(10, 1), static_cast<char*>(b) + 10);
}

// ---------------------------------------------------------------- the logger

class Logger_Test : public ::testing::Test {
protected:
    // The project logger is installed before the context is saved, so TearDown restores a context
    // that still holds it.
    void SetUp() override {
        install_project_logger();
        saved_ = context();
    }
    // Restoring the whole Context undoes the log_level and logger_data changes the tests make, so
    // they do not leak into later tests.
    void TearDown() override { context() = saved_; }

    // Collects each line the logger writes to the console, with a flag for standard error. It
    // exists before SetUp runs.
    LogCapture console_{LogCaptureScope::CONSOLE};
    Context saved_;
};

TEST(LogFormatLine, BuildsLevelTagTopicTagAndOneNewline) {
    struct Case {
        Log_Flags common;
        u32 user;
        std::string_view message;
        std::string_view line;
    };
    // The cases show these rules. A trailing newline in the message is not doubled. Error outranks
    // warning. When several topic bits are set, one tag is printed: Test|Pathfinding gives
    // [Pathfinding] and Tasks|Perf gives [Tasks]. Bit 0x2000 has no tag. Destination and critical
    // bits add no tag. An empty message still gives "[Info] \n".
    const Case cases[] = {
        {Log_Flags::NONE, 0, "hello", "[Info] hello\n"},
        {Log_Flags::NONE, 0, "hello\n", "[Info] hello\n"},
        {Log_Flags::WARNING, LOG_TOPIC_NETWORK, "w", "[Warning] [Network] w\n"},
        {Log_Flags::ERROR | Log_Flags::WARNING, LOG_TOPIC_DATABASE, "e", "[Error] [Database] e\n"},
        {Log_Flags::NONE, LOG_TOPIC_TEST | LOG_TOPIC_PATHFINDING, "p", "[Info] [Pathfinding] p\n"},
        {Log_Flags::NONE, LOG_TOPIC_TASKS | LOG_TOPIC_PERF, "t", "[Info] [Tasks] t\n"},
        {Log_Flags::NONE, 0x2000, "untagged", "[Info] untagged\n"},
        {Log_Flags::NONE, LOG_TOPIC_ITEMS | LOG_TO_FILE | LOG_CRITICAL, "i", "[Info] [Items] i\n"},
        {Log_Flags::NONE, 0, "", "[Info] \n"},
    };
    // log_format_line builds its result in temporary storage, hence the reset after the loop.
    for (const Case& c : cases) EXPECT_EQ(log_format_line(c.message, c.common, c.user), c.line) << c.message;
    reset_temporary_storage();
}

TEST_F(Logger_Test, FiltersByLevelAndTopicAndRoutesToTheConsole) {
    // A mask holding only the Network topic. Cases with narrow set point logger_data at it to
    // narrow the topic filter.
    u32 narrow_mask = LOG_TOPIC_NETWORK;
    struct Case {
        const char* name;
        Log_Level level;
        Log_Flags common;
        u32 user;
        bool narrow;           // logger_data points at a mask holding only Network
        const char* expected;  // "" = nothing written
        bool to_stderr;
    };
    // The cases show that warnings pass both the verbosity filter and the topic mask. Only errors
    // go to standard error. VERBOSE_ONLY and VERY_VERBOSE_ONLY together are judged by the very
    // verbose rule. A line whose destinations leave out the console writes nothing here.
    // LOG_CRITICAL still reaches the console despite LOG_TO_FILE. With the narrow mask, a line
    // passes if any of its topic bits is inside it.
    const Case cases[] = {
        {"info", Log_Level::NORMAL, Log_Flags::NONE, 0, false, "[Info] m\n", false},
        {"warning goes to stdout", Log_Level::NORMAL, Log_Flags::WARNING, 0, false, "[Warning] m\n", false},
        {"error wins over warning, stderr", Log_Level::NORMAL, Log_Flags::ERROR | Log_Flags::WARNING, 0, false,
         "[Error] m\n", true},
        {"verbose at normal", Log_Level::NORMAL, Log_Flags::VERBOSE_ONLY, 0, false, "", false},
        {"verbose at verbose", Log_Level::VERBOSE, Log_Flags::VERBOSE_ONLY, 0, false, "[Info] m\n", false},
        {"very verbose at verbose", Log_Level::VERBOSE, Log_Flags::VERY_VERBOSE_ONLY, 0, false, "", false},
        {"very verbose warning at verbose", Log_Level::VERBOSE,
         Log_Flags::VERY_VERBOSE_ONLY | Log_Flags::WARNING, 0, false, "[Warning] m\n", false},
        {"both verbose flags test only the stronger", Log_Level::VERBOSE,
         Log_Flags::VERBOSE_ONLY | Log_Flags::VERY_VERBOSE_ONLY, 0, false, "", false},
        {"untagged topic bit passes the full mask", Log_Level::NORMAL, Log_Flags::NONE, 0x2000, false,
         "[Info] m\n", false},
        {"topic outside the mask", Log_Level::NORMAL, Log_Flags::NONE, 0x2000, true, "", false},
        {"topic outside the mask, warning", Log_Level::NORMAL, Log_Flags::WARNING, LOG_TOPIC_TASKS, true,
         "[Warning] [Tasks] m\n", false},
        {"one topic inside the mask", Log_Level::NORMAL, Log_Flags::NONE, LOG_TOPIC_TASKS | LOG_TOPIC_NETWORK,
         true, "[Info] [Network] m\n", false},
        {"file only without a session log", Log_Level::VERY_VERBOSE, Log_Flags::TO_FILE_ONLY, 0, false, "",
         false},
        {"explicit file destination", Log_Level::VERY_VERBOSE, Log_Flags::NONE, LOG_TO_FILE, false, "", false},
        {"extra sink only", Log_Level::VERY_VERBOSE, Log_Flags::NONE, LOG_TO_EXTRA_SINK, false, "", false},
        {"critical ignores destinations", Log_Level::NORMAL, Log_Flags::NONE, LOG_CRITICAL | LOG_TO_FILE, false,
         "[Info] m\n", false},
    };
    for (const Case& c : cases) {
        console_.clear();
        context().log_level = c.level;
        // log_topic_mask is the full mask, used when a case does not narrow the topics.
        context().logger_data = c.narrow ? static_cast<void*>(&narrow_mask) : static_cast<void*>(&log_topic_mask);
        log(c.common, c.user, "m");
        std::vector<CapturedLine> lines = console_.lines();
        // An empty expected text means the line must be filtered out or sent elsewhere, so nothing
        // may be captured.
        if (c.expected[0] == '\0') {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            // ASSERT stops the loop body so lines[0] is never read from an empty vector.
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0].text, c.expected) << c.name;
            EXPECT_EQ(lines[0].to_standard_error, c.to_stderr) << c.name;
        }
    }
}

TEST_F(Logger_Test, EmptyMessageWritesNothingAndLoggingKeepsNoTemporaryMemory) {
    // Even an error with an empty message produces no console line.
    log_info("");
    log_error(LOG_TOPIC_NETWORK, "");
    EXPECT_TRUE(console_.lines().empty());

    // Resetting first makes bytes_used start at zero. Zero again after logging a 3000-character
    // line shows that the logger gives back all the temporary memory it used to format and build
    // that line.
    reset_temporary_storage();
    log_info(LOG_TOPIC_DATABASE, "a fairly long line % % %", std::string(3000, 'x'), 42, 1.5);
    EXPECT_EQ(context().temporary_storage->bytes_used(), 0u);
    EXPECT_EQ(console_.lines().size(), 1u);
}

TEST_F(Logger_Test, ExtraSinkReceivesItsLinesBesideTheConsole) {
    // Static, so the captureless lambda handed to the hook can reach it.
    static std::vector<std::pair<std::string, u32>> received;
    received.clear();
    log_extra_sink_hook.store([](std::string_view line, const Log_Info&, u32 destinations) {
        received.emplace_back(std::string{line}, destinations);
    });
    // Flags of 0 route to the console and file but not the extra sink. Only the two lines carrying
    // LOG_TO_EXTRA_SINK reach the hook.
    log(Log_Flags::NONE, LOG_TO_EXTRA_SINK, "sink only");
    log(Log_Flags::NONE, LOG_TO_EXTRA_SINK | LOG_TO_CONSOLE, "both");
    log(Log_Flags::NONE, 0, "console and file");
    // Clearing the hook keeps lines from later tests out of received.
    log_extra_sink_hook.store(nullptr);

    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].first, "[Info] sink only\n");
    // The hook receives the destination bits as passed. "sink only" never appears on the console.
    EXPECT_EQ(received[1].second, LOG_TO_EXTRA_SINK | LOG_TO_CONSOLE);
    EXPECT_EQ(console_.all_text(), "[Info] both\n[Info] console and file\n");
}

TEST_F(Logger_Test, InvalidTextsAreReportedClampedAndStillLogged) {
    // A default Log_Info has no flags, so written lines start with "[Info]".
    Log_Info info;
    // Reports are the captured lines beginning "Invalid log". Every other captured line is output
    // written by the logger.
    auto stderr_reports = [&] {
        std::vector<std::string> out;
        for (const CapturedLine& l : console_.lines())
            if (l.text.starts_with("Invalid log")) out.push_back(l.text);
        return out;
    };
    auto written = [&] {
        std::vector<std::string> out;
        for (const CapturedLine& l : console_.lines())
            if (!l.text.starts_with("Invalid log")) out.push_back(l.text);
        return out;
    };

    // 16385 bytes: the message is cut to 16384, then the line built from it
    // is cut again, so the written line has no final newline.
    std::string huge(16385, 'h');
    // The message is clamped from 16385 to 16384 bytes. The line "[Info] " (7 bytes) plus 16384
    // plus a newline is 16392 bytes and gets the second report. It is then clamped to 16384,
    // leaving 16384 - 7 = 16377 'h' bytes and no newline.
    project_logger_text(Log_Text{huge}, &log_topic_mask, info);
    std::vector<std::string> reports = stderr_reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].starts_with("Invalid log message label=logger message count=16385 data=0x"));
    EXPECT_TRUE(reports[0].ends_with("embedded_nul=false\n"));
    EXPECT_TRUE(reports[1].starts_with("Invalid log line label=logger line count=16392 "));
    ASSERT_EQ(written().size(), 1u);
    EXPECT_EQ(written()[0].size(), 16384u);
    EXPECT_EQ(written()[0], "[Info] " + std::string(16384 - 7, 'h'));

    // A negative count gives an empty message: a line of tags only.
    console_.clear();
    // Only the message is reported. The line built from the empty result is valid, so it gets no
    // report.
    project_logger_text(Log_Text{"abc", -1}, &log_topic_mask, info);
    EXPECT_EQ(stderr_reports().size(), 1u);
    EXPECT_EQ(written(), std::vector<std::string>{"[Info] \n"});

    // Missing data with a positive count: same.
    console_.clear();
    project_logger_text(Log_Text{nullptr, 5}, &log_topic_mask, info);
    EXPECT_EQ(written(), std::vector<std::string>{"[Info] \n"});

    // A NUL byte is reported twice (message and line) but written unchanged.
    console_.clear();
    std::string with_nul{"a\0b", 3};
    // The NUL stays inside the 11-byte line "[Info] a\0b\n". The std::string constructors here
    // take explicit lengths so the byte is not cut off.
    project_logger_text(Log_Text{with_nul}, &log_topic_mask, info);
    reports = stderr_reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].ends_with("embedded_nul=true\n"));
    const std::vector<std::string> expected_nul_line{std::string("[Info] a\0b\n", 11)};
    EXPECT_EQ(written(), expected_nul_line);

    // A message the filter drops is still checked.
    console_.clear();
    // VERBOSE_ONLY at NORMAL level filters the line out. Only the message report appears, because
    // no line is ever built.
    info.common_flags = Log_Flags::VERBOSE_ONLY;
    context().log_level = Log_Level::NORMAL;
    project_logger_text(Log_Text{huge}, &log_topic_mask, info);
    EXPECT_EQ(stderr_reports().size(), 1u);
    EXPECT_TRUE(written().empty());
}

// A console whose reader has gone (the server's output piped into a program
// that ended) makes console writes fail; the process must live on to shut
// down and save rather than die of SIGPIPE.
TEST(ConsoleWriterDeathTest, ClosedPipeOnStandardOutputDoesNotEndTheProcess) {
    // EXPECT_EXIT runs the block in a child process. SIGPIPE is set back to its default so a write
    // to a pipe with a closed read end would kill the child. Reaching exit code 0 therefore shows
    // that both log_info and console_write survived. Exit codes 3 and 4 mark failed pipe setup.
    // _Exit skips destructors and atexit handlers, so the code reflects only how far the block
    // got.
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_DFL);
            install_project_logger();
            int ends[2];
            if (::pipe(ends) != 0) std::_Exit(3);
            ::close(ends[0]);
            if (::dup2(ends[1], STDOUT_FILENO) < 0) std::_Exit(4);
            log_info(LOG_TOPIC_NETWORK, "nobody reads this");
            console_write("nor this\n", false);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LogText, ValidateAndClamp) {
    std::string max(16384, 'a');
    std::string over(16385, 'a');
    // Exactly 16384 bytes is the largest valid count. A default Log_Text is also valid.
    EXPECT_TRUE(log_validate_string(Log_Text{max}, "t"));
    EXPECT_TRUE(log_validate_string(Log_Text{}, "t"));
    EXPECT_FALSE(log_validate_string(Log_Text{over}, "t"));
    EXPECT_FALSE(log_validate_string(Log_Text{"x", -1}, "t"));
    EXPECT_FALSE(log_validate_string(Log_Text{nullptr, 1}, "t"));
    // The clamp only shortens count and keeps the original data pointer. A negative count clamps
    // to 0.
    EXPECT_EQ(log_clamp_string_for_release(Log_Text{over}).count, 16384);
    EXPECT_EQ(log_clamp_string_for_release(Log_Text{over}).data, over.data());  // a view, not a copy
    EXPECT_EQ(log_clamp_string_for_release(Log_Text{"x", -4}).count, 0);
}

// ------------------------------------------------------------ thread context

TEST_F(Logger_Test, StartedThreadsInheritTheLoggerButLogAtNormal) {
    // The main thread logs very verbose. The child's recorded level shows that start_thread gives
    // a new thread NORMAL instead, so "child verbose" is dropped while "child info" is written.
    context().log_level = Log_Level::VERY_VERBOSE;
    u32 child_index = 0;
    Log_Level child_level = Log_Level::VERY_VERBOSE;
    Logger_Proc child_logger = nullptr;
    {
        Thread t = start_thread("child", [&] {
            child_index = context().thread_index;
            child_level = context().log_level;
            child_logger = context().logger;
            log_verbose(0, "child verbose");
            log_info(LOG_TOPIC_NETWORK, "child info");
            // After this call the child's very verbose line is written, so installing the project
            // logger context changes what its filter lets through.
            set_project_logger_context(context());
            log_very_verbose(0, "child very verbose after install");
        });
    }
    // The main thread keeps index 0 and is_main_thread holds for it. Started threads get a nonzero
    // index.
    EXPECT_EQ(context().thread_index, 0u);
    EXPECT_TRUE(is_main_thread());
    EXPECT_NE(child_index, 0u);
    EXPECT_EQ(child_level, Log_Level::NORMAL);
    EXPECT_EQ(child_logger, &project_logger);
    EXPECT_EQ(console_.all_text(), "[Info] [Network] child info\n[Info] child very verbose after install\n");

    // Every thread gets its own index; a plain std::thread gets the default
    // logger, which still reaches the console.
    u32 plain_index = 0;
    // A thread not started through start_thread uses default_logger. Its line still ends the
    // captured console text.
    std::thread plain([&] {
        plain_index = context().thread_index;
        EXPECT_EQ(context().logger, &default_logger);
        log_info("plain");
    });
    plain.join();
    EXPECT_NE(plain_index, 0u);
    EXPECT_NE(plain_index, child_index);
    EXPECT_TRUE(console_.all_text().ends_with("plain\n"));
}

// ---------------------------------------------------------------- assertions

TEST(Assert, PassingConditionIsEvaluatedOnceAndFailingCallsTheHandler) {
    Context_Scope scope;
    context().assertion_handler = [](std::string_view message, const Source_Code_Location& location) {
        EXPECT_GT(location.line_number, 0);
        // Throwing from the handler lets the test catch the failure text instead of ending the
        // process.
        throw std::runtime_error(std::string{message});
    };
    int evaluations = 0;
    // The ++ counts evaluations. One evaluation on a passing check shows the condition is not
    // evaluated twice.
    tamrik_assert(++evaluations == 1, "never shown");
    EXPECT_EQ(evaluations, 1);
    try {
        tamrik_assert(evaluations == 2, "slot % of %", 5, 4);
        FAIL() << "assertion did not fire";
    } catch (const std::runtime_error& e) {
        std::string what = e.what();
        // The failure text has the form "Assertion failed: <condition as written> at <location>:
        // <formatted message>". Here the message arguments give "slot 5 of 4".
        EXPECT_TRUE(what.starts_with("Assertion failed: evaluations == 2 at ")) << what;
        EXPECT_TRUE(what.ends_with(": slot 5 of 4")) << what;
    }
}

TEST(AssertDeathTest, DefaultHandlerLogsCriticallyAndAborts) {
    install_project_logger();
    // The pattern escapes the brackets and the plus because EXPECT_DEATH matches the child's
    // standard error against a regular expression. The default handler writes the failure as an
    // [Error] line before aborting.
    EXPECT_DEATH(tamrik_assert(1 + 1 == 3, "broken invariant %", "x"),
                 "\\[Error\\] Assertion failed: 1 \\+ 1 == 3 at .*: broken invariant x");
}

// --------------------------------------------------------- session log files

class Session_Log_Test : public ::testing::Test {
protected:
    void SetUp() override {
        install_project_logger();
        // nested/logs does not exist yet, so opening must create both folders.
        logs_ = directory_.path() + "/nested/logs";
    }
    void TearDown() override {
        // Releasing any armed gate before closing keeps the worker from staying blocked on a
        // captured console line while the file is closed.
        console_.release();
        log_file_close(true);
    }

    // Builds "<logs>/<name>_<date>_<counter>.log" with the counter padded to at least three
    // digits: 1 gives "001" and 1000 gives "1000".
    std::string expected_name(int counter, std::string_view name = "server") {
        char number[16];
        std::snprintf(number, sizeof number, "%03d", counter);
        return logs_ + "/" + std::string{name} + "_" + log_date_string() + "_" + number + ".log";
    }

    LogCapture console_{LogCaptureScope::CONSOLE};
    Temp_Directory directory_;
    std::string logs_;
};

TEST_F(Session_Log_Test, WritesHeaderLinesAndTrailerIntoANewNumberedFile) {
    ASSERT_TRUE(log_file_open_in_directory(logs_, "server"));
    EXPECT_TRUE(log_file_is_open());
    EXPECT_EQ(log_file_path(), expected_name(1));
    // A second open changes nothing.
    EXPECT_TRUE(log_file_open_in_directory(logs_, "server"));
    EXPECT_TRUE(log_file_open("other"));

    log_info(LOG_TOPIC_NETWORK, "listening on %", 4242);
    log_error(LOG_TOPIC_DATABASE, "%.% failed: %", "upsert", "blocks", "boom");
    // TO_FILE_ONLY puts a line in the file but not on the console. LOG_TO_CONSOLE does the
    // reverse.
    log(Log_Flags::TO_FILE_ONLY, 0, "file only");
    log(Log_Flags::NONE, LOG_TO_CONSOLE, "console only");
    log_file_close(true);
    EXPECT_FALSE(log_file_is_open());
    EXPECT_EQ(log_file_path(), "");

    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs_), std::filesystem::directory_iterator{}), 1);
    std::vector<std::string> lines = split_lines(read_file(expected_name(1)));
    // Five lines: the header, the three lines routed to the file, and the trailer.
    ASSERT_EQ(lines.size(), 5u);
    // A date-time stamp with milliseconds. The header's stamp must also begin with the same date
    // used in the file name.
    const std::regex stamp{"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}"};
    std::smatch m;
    EXPECT_TRUE(std::regex_match(lines[0], m, std::regex{"=== server log started at (.*) ===" }));
    EXPECT_TRUE(std::regex_match(m[1].str(), stamp)) << lines[0];
    EXPECT_TRUE(m[1].str().starts_with(log_date_string()));
    EXPECT_EQ(lines[1], "[Info] [Network] listening on 4242");
    EXPECT_EQ(lines[2], "[Error] [Database] upsert.blocks failed: boom");
    EXPECT_EQ(lines[3], "[Info] file only");
    EXPECT_TRUE(std::regex_match(lines[4], m, std::regex{"=== server log closed at (.*) ==="}));
    EXPECT_TRUE(std::regex_match(m[1].str(), stamp)) << lines[4];
    EXPECT_EQ(read_file(expected_name(1)).back(), '\n');

    std::string console = console_.all_text();
    EXPECT_NE(console.find("[Info] console only\n"), std::string::npos);
    EXPECT_EQ(console.find("file only"), std::string::npos);

    // The next session of the day takes the next counter.
    ASSERT_TRUE(log_file_open_in_directory(logs_, "server"));
    EXPECT_EQ(log_file_path(), expected_name(2));
}

TEST_F(Session_Log_Test, OpensInTheLogsFolderOfTheGameRoot) {
    std::string saved_root = game_root();
    std::string saved_executable = game_executable_directory();
    // log_file_open without a folder writes into <root>/logs, which is created on demand.
    game_filesystem_set_root_for_testing(directory_.path() + "/root");
    ASSERT_TRUE(log_file_open("server"));
    EXPECT_EQ(log_file_path(), directory_.path() + "/root/logs/server_" + log_date_string() + "_001.log");
    log_file_close(false);
    // Both the root and the executable directory are restored so later tests see the original
    // paths.
    game_filesystem_set_root_for_testing(saved_root, saved_executable);
}

TEST_F(Session_Log_Test, TakesTheFirstUnusedCounterAndFailsWhenAllAreTaken) {
    std::filesystem::create_directories(logs_);
    // Empty files for counters 1 to 3 occupy those names, so the first free counter is 4.
    for (int i = 1; i <= 3; ++i) std::fclose(std::fopen(expected_name(i).c_str(), "w"));
    EXPECT_EQ(log_file_session_filename(logs_, "server"), expected_name(4));

    // Once every counter up to LOG_FILE_COUNTER_MAX is taken, the name is empty, the open fails,
    // and a single warning reaches the console.
    for (int i = 4; i <= LOG_FILE_COUNTER_MAX; ++i) std::fclose(std::fopen(expected_name(i).c_str(), "w"));
    EXPECT_EQ(log_file_session_filename(logs_, "server"), "");
    EXPECT_FALSE(log_file_open_in_directory(logs_, "server"));
    EXPECT_FALSE(log_file_is_open());
    EXPECT_EQ(console_.all_text(), "[Warning] [Network] Could not find an unused log filename for server.\n");

    // Counters past 999 print with four digits.
    std::filesystem::remove(expected_name(1000));
    EXPECT_EQ(log_file_session_filename(logs_, "server"), logs_ + "/server_" + log_date_string() + "_1000.log");
}

TEST_F(Session_Log_Test, ReportsAFolderThatCannotBeCreated) {
    // A plain file at this path makes creating a folder beneath it fail.
    std::string blocker = directory_.path() + "/plain-file";
    std::fclose(std::fopen(blocker.c_str(), "w"));
    EXPECT_FALSE(log_file_open_in_directory(blocker + "/logs", "server"));
    EXPECT_EQ(console_.all_text(), "[Warning] [Network] Could not create logs directory at " + blocker + "/logs.\n");
}

TEST_F(Session_Log_Test, ReportsALogFileThatCannotBeOpened) {
    // /proc/self exists as a folder but takes no new files, not even from root.
    const std::string path = "/proc/self/server_" + log_date_string() + "_001.log";
    EXPECT_FALSE(log_file_open_in_directory("/proc/self", "server"));
    EXPECT_FALSE(log_file_is_open());
    EXPECT_EQ(console_.all_text(), "[Warning] [Network] Could not open log file " + path + ".\n");
}

// Blocks the worker on line "A", overfills the ring, then closes with the
// console suppressed while the worker is held inside its drop report.
TEST_F(Session_Log_Test, FullRingDropsAreCountedAndSuppressedConsoleStillGetsTheFile) {
    ASSERT_TRUE(log_file_open_in_directory(logs_, "server"));
    // The gate blocks the worker while it writes the console line containing "line A". That entry
    // has already left the ring, so the ring starts empty.
    console_.arm_gate("line A");
    log_info("line A");
    console_.wait_until_blocked();

    // One more info line than the ordinary capacity: exactly the last one, "fill <filled>", is
    // dropped.
    for (int i = 0; i < LOG_RING_ORDINARY_CAPACITY + 1; ++i) log_info("fill %", i);
    // The worker runs until it writes the drop report and blocks again there.
    console_.arm_gate("dropped");
    console_.release();
    console_.wait_until_blocked();  // the worker now reports the one lost line

    log_info("late B");
    log_info("late C");
    // Closing runs on another thread because it waits for the held worker. The loop waits until
    // the close has begun, so "late B" and "late C" are already queued and closing with false
    // keeps them off the console.
    std::thread closer([] { log_file_close(false); });
    while (log_file_is_open()) std::this_thread::yield();
    console_.release();
    closer.join();

    std::vector<std::string> lines = split_lines(read_file(expected_name(1)));
    constexpr size_t filled = LOG_RING_ORDINARY_CAPACITY;
    // Header, "line A", the filled lines, the drop report, the two late lines and the trailer.
    ASSERT_EQ(lines.size(), 1u + 1 + filled + 1 + 2 + 1);
    EXPECT_EQ(lines[1], "[Info] line A");
    EXPECT_EQ(lines[2], "[Info] fill 0");
    EXPECT_EQ(lines[filled + 1], "[Info] fill " + std::to_string(filled - 1));
    EXPECT_EQ(lines[filled + 2], "[Warning] [Logging] dropped 1 async log line(s) because the queue was full.");
    EXPECT_EQ(lines[filled + 3], "[Info] late B");
    EXPECT_EQ(lines[filled + 4], "[Info] late C");
    EXPECT_TRUE(lines[filled + 5].starts_with("=== server log closed at "));

    std::string console = console_.all_text();
    EXPECT_NE(console.find("[Info] fill " + std::to_string(filled - 1) + "\n"), std::string::npos);
    EXPECT_EQ(console.find("fill " + std::to_string(filled) + "\n"), std::string::npos);
    EXPECT_NE(console.find("[Warning] [Logging] dropped 1 async"), std::string::npos);
    EXPECT_EQ(console.find("late"), std::string::npos) << console.substr(console.size() - 300);
}

// Info lines flood the ring while the worker is held, with warnings and
// errors among them: every warning and error reaches the file, and the drop
// report counts exactly the info lines that did not.
TEST_F(Session_Log_Test, FullRingDropsInfoLinesBeforeWarningsAndErrors) {
    ASSERT_TRUE(log_file_open_in_directory(logs_, "server"));
    console_.arm_gate("hold");
    log_info("hold");
    console_.wait_until_blocked();

    // The flood is twice the ring size. Every 16th line is important, alternating between warning
    // and error, so important ends up as flood / 16.
    constexpr int flood = 2 * THREAD_SAFE_RING_CAPACITY;
    constexpr int important_every = 16;
    int important = 0;
    for (int i = 0; i < flood; ++i) {
        if (i % important_every != 0) {
            log_info(LOG_TOPIC_NETWORK, "info %", i);
        } else if (important++ % 2 == 0) {
            log_warning(LOG_TOPIC_NETWORK, "warning %", i);
        } else {
            log_error(LOG_TOPIC_DATABASE, "error %", i);
        }
    }
    console_.release();
    // Closing after the release drains whatever the ring still holds into the file before the
    // trailer.
    log_file_close(true);

    const std::regex drop{"\\[Warning\\] \\[Logging\\] dropped (\\d+) async log line\\(s\\) because the queue was full\\."};
    s64 important_written = 0;
    s64 info_written = 0;
    s64 dropped = 0;
    std::smatch m;
    for (const std::string& line : split_lines(read_file(expected_name(1)))) {
        if (line.starts_with("[Warning] [Network] warning ") || line.starts_with("[Error] [Database] error ")) {
            important_written += 1;
        } else if (line.starts_with("[Info] [Network] info ")) {
            info_written += 1;
        } else if (std::regex_match(line, m, drop)) {
            dropped += std::stoll(m[1]);
        }
    }
    EXPECT_EQ(important_written, important);
    EXPECT_GT(dropped, 0);
    // Info lines either reach the file or are counted in a drop report. Their sum must equal every
    // info line sent.
    EXPECT_EQ(info_written + dropped, flood - important);
}

TEST_F(Session_Log_Test, CriticalLinesOvertakeTheBacklogAndLinesWhileClosingSkipTheFile) {
    ASSERT_TRUE(log_file_open_in_directory(logs_, "server"));
    console_.arm_gate("backlog 0");
    log_info("backlog 0");
    console_.wait_until_blocked();
    log_info("backlog 1");
    // The critical line is written to the file synchronously while "backlog 0" and "backlog 1"
    // still wait, so it overtakes them.
    log_critical(LOG_TOPIC_ITEMS, "pool broken %", 7);
    log_write_critical_line_sync("", true);  // an empty critical line writes nothing

    // The file already holds the critical line, flushed, before the backlog.
    std::vector<std::string> before = split_lines(read_file(expected_name(1)));
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[1], "[Error] [Items] pool broken 7");

    // While the file is closing, an ordinary line goes to the console only and a TO_FILE_ONLY line
    // goes nowhere. A critical line goes to standard error but not into the file.
    std::thread closer([] { log_file_close(true); });
    while (log_file_is_open()) std::this_thread::yield();
    log_info("while closing");
    log(Log_Flags::TO_FILE_ONLY, 0, "lost file line");
    log_critical(0, "critical while closing");
    console_.release();
    // After the release, the held backlog drains into the file before the closed trailer is
    // written.
    closer.join();

    std::string file = read_file(expected_name(1));
    std::vector<std::string> lines = split_lines(file);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "[Error] [Items] pool broken 7");
    EXPECT_EQ(lines[2], "[Info] backlog 0");
    EXPECT_EQ(lines[3], "[Info] backlog 1");
    EXPECT_TRUE(lines[4].starts_with("=== server log closed at "));

    std::vector<CapturedLine> console = console_.lines();
    auto has = [&](std::string_view text, bool to_stderr) {
        for (const CapturedLine& l : console)
            if (l.text == text && l.to_standard_error == to_stderr) return true;
        return false;
    };
    EXPECT_TRUE(has("[Info] while closing\n", false));
    EXPECT_TRUE(has("[Error] [Items] pool broken 7\n", true));
    EXPECT_TRUE(has("[Error] critical while closing\n", true));
    EXPECT_TRUE(has("[Info] backlog 1\n", false));  // keep_console true
    EXPECT_EQ(console_.all_text().find("lost file line"), std::string::npos);

    // Once closed the critical writer leaves the file alone.
    log_critical(0, "after close");
    EXPECT_EQ(read_file(expected_name(1)), file);
}

TEST(LogRing, TransportRefusesWhenStoppedAndCountsFullPushes) {
    static Log_Ring_Transport transport;
    // A freshly initialised transport is not running, so pushes are refused before anything is
    // queued.
    log_ring_transport_init(transport);
    Log_Entry entry;
    entry.canary = LOG_ENTRY_CANARY;
    EXPECT_EQ(log_ring_try_enqueue(transport, entry), Log_Enqueue_Result::NOT_RUNNING);

    // The wake semaphore starts at zero. It must exist before running is set, because a successful
    // push may signal it.
    transport.wake = std::make_unique<std::counting_semaphore<>>(0);
    transport.running = true;
    // Info lines fill the ring short of its reserve; warnings and errors the rest.
    for (s64 i = 0; i < THREAD_SAFE_RING_CAPACITY; ++i) {
        entry.important = i >= LOG_RING_ORDINARY_CAPACITY;
        if (i == LOG_RING_ORDINARY_CAPACITY) {
            entry.important = false;
            EXPECT_EQ(log_ring_try_enqueue(transport, entry), Log_Enqueue_Result::FULL);
            entry.important = true;
        }
        entry.destination_flags = static_cast<u32>(i);
        ASSERT_EQ(log_ring_try_enqueue(transport, entry), Log_Enqueue_Result::QUEUED) << i;
    }
    // The ring is now completely full, so even an important entry is refused. Together with the
    // refused ordinary push this makes 2 drops.
    EXPECT_EQ(log_ring_try_enqueue(transport, entry), Log_Enqueue_Result::FULL);
    EXPECT_EQ(transport.dropped, 2);
    // Only the push into the empty ring signalled.
    EXPECT_TRUE(transport.wake->try_acquire());
    EXPECT_FALSE(transport.wake->try_acquire());

    // First in, first out across the wrap of the indexes.
    Log_Entry out;
    // Popping 10 entries returns flags 0 to 9 in order. This frees 10 slots at the front, so the
    // next 10 pushes wrap around the indexes.
    for (s64 i = 0; i < 10; ++i) ASSERT_TRUE(log_ring_try_dequeue(transport, out));
    EXPECT_EQ(out.destination_flags, 9u);
    for (s64 i = 0; i < 10; ++i) {
        entry.destination_flags = static_cast<u32>(5000 + i);
        ASSERT_EQ(log_ring_try_enqueue(transport, entry), Log_Enqueue_Result::QUEUED);
    }
    s64 popped = 0;
    u32 last = 0;
    while (log_ring_try_dequeue(transport, out)) {
        ++popped;
        last = out.destination_flags;
    }
    // Popped in total: capacity - 10 + 10 = capacity. The last one is 5009, the final wrapped
    // push.
    EXPECT_EQ(popped, THREAD_SAFE_RING_CAPACITY);
    EXPECT_EQ(last, 5009u);
    EXPECT_EQ(transport.ring.count, 0);
    for (const Log_Entry& slot : transport.ring.entries) ASSERT_EQ(slot.canary, 0u);  // freed slots are zero
    transport.running = false;
}

TEST(LogRing, DamagedEntriesAreReportedWithoutStopping) {
    LogCapture console{LogCaptureScope::CONSOLE};
    Log_Entry entry;
    // 0x1234 is a deliberately wrong canary. The report prints the expected and actual values in
    // decimal, so it appears as got=4660.
    entry.canary = 0x1234;
    char bytes[] = {'a', '\0', 'b'};
    // A line holding an embedded NUL gets its own second report after the canary report.
    entry.line = Log_Line{bytes, 3};
    EXPECT_FALSE(log_assert_entry_valid(entry, "log_worker_proc"));
    std::vector<CapturedLine> lines = console.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Invalid log entry canary at log_worker_proc: expected=1363955527 got=4660\n");
    EXPECT_TRUE(lines[1].text.starts_with("Invalid log line at log_worker_proc count=3 data=0x"));
    EXPECT_TRUE(lines[1].text.ends_with("embedded_nul=true\n"));
    EXPECT_TRUE(lines[0].to_standard_error);

    // Copying an empty line gives null data, and log_free_line is then called with that null line.
    Log_Line copy = log_copy_line("");
    EXPECT_EQ(copy.data, nullptr);
    log_free_line(copy);
}

}  // namespace
}  // namespace tamrik
