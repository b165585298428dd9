/*
 * Unit tests for the database statement helpers that need no server: how DbParams packs
 * parameters, parameter-set and signed-range checks that go through the assertion handler, hex
 * previews, error messages, parsing a next-id field, text reads, and the start and finish log
 * lines. The AssertionsThrow fixture installs a handler that throws, so a broken invariant becomes
 * a message string the test can catch and compare. FakeResult builds a one-field libpq result
 * locally, so the parse helpers can be given NULL, empty and malformed text without a connection.
 */
#include "engine/context.h"
#include "server/database/postgres_backend.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <regex>
#include <stdexcept>

namespace tamrik::test {
namespace {

// Each case pins the text that add_float sends for a float8 parameter. There is no exponent,
// trailing zeros are dropped and at most six fractional digits are kept, so 1/3 gives "0.333333"
// and 1e20 is written out in full. Plus or minus 1e-7 rounds to plain "0", never "-0". Values
// widened from f32 keep the widening error: 1234.5678f reads as 1234.567749.
TEST(DbParamsTest, FloatsTravelAsPlainDecimalText) {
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
        {1e20, "100000000000000000000"},
    };
    for (const Case& c : cases) {
        // A fresh one-slot set per case keeps the value under test in slot 0.
        DbParams<1> params;
        params.add_float(c.value, DB_OID_FLOAT8);
        // The length excludes the terminator. The next check shows a NUL still follows the text,
        // so the value also reads as a C string.
        EXPECT_EQ(std::string_view(params.values[0], static_cast<std::size_t>(params.lengths[0])), c.text) << c.value;
        EXPECT_EQ(params.values[0][params.lengths[0]], '\0');
        EXPECT_EQ(params.types[0], DB_OID_FLOAT8);
        EXPECT_EQ(params.formats[0], DB_FORMAT_TEXT);
    }
}

// add_int8 and add_id both write eight big-endian bytes in binary format: -2 becomes seven 0xff
// bytes followed by 0xfe, and 0x0102030405060708 keeps the byte order 01 to 08. add_null stores a
// null pointer with length 0 but keeps the type and format it was given. add_bool sends the text
// "false" with length 5.
TEST(DbParamsTest, IntegersAreBigEndianInt8AndNullKeepsTypeAndFormat) {
    DbParams<4> params;
    params.add_int8(-2);
    params.add_id(0x0102030405060708ULL);
    params.add_null(DB_OID_INT8, DB_FORMAT_BINARY);
    params.add_bool(false);
    // count grows by one per add call, and slots fill in call order.
    ASSERT_EQ(params.count, 4);
    const unsigned char minus_two[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
    EXPECT_EQ(std::memcmp(params.values[0], minus_two, 8), 0);
    const unsigned char counting[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(params.values[1], counting, 8), 0);
    for (int i : {0, 1}) {
        EXPECT_EQ(params.types[i], DB_OID_INT8);
        EXPECT_EQ(params.lengths[i], 8);
        EXPECT_EQ(params.formats[i], DB_FORMAT_BINARY);
    }
    EXPECT_EQ(params.values[2], nullptr);
    EXPECT_EQ(params.lengths[2], 0);
    EXPECT_EQ(params.types[2], DB_OID_INT8);
    EXPECT_EQ(params.formats[2], DB_FORMAT_BINARY);
    EXPECT_STREQ(params.values[3], "false");
    EXPECT_EQ(params.lengths[3], 5);
}

// Broken invariants reach the assertion handler; these tests make it throw.
class AssertionsThrow : public ::testing::Test {
protected:
    // Replaced per test so that a failed db assertion throws a runtime_error carrying its message.
    void SetUp() override {
        context().assertion_handler = [](std::string_view message, const Source_Code_Location&) {
            throw std::runtime_error(std::string(message));
        };
    }
    // Puts back the handler captured when the fixture was constructed, so later tests get the
    // usual handler.
    void TearDown() override { context().assertion_handler = saved_; }

    // Returns the message of a caught runtime_error, or "" when fn returns normally. Exceptions of
    // other types are not caught here.
    static std::string failure_of(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

private:
    // Initialised when the fixture is constructed, which happens before SetUp overwrites the
    // handler.
    Assertion_Handler saved_ = context().assertion_handler;
};

// One parameter per case. A null value with length 0, text of any non-negative length including 0,
// and a binary value of exactly eight bytes all pass. A negative length, a null pointer with a
// non-zero length, and a binary length other than eight each fire with a message that starts with
// the given label. Only a substring of the failure text is matched.
TEST_F(AssertionsThrow, ParameterSetChecks) {
    // Zero-filled storage; only the pointer, length and format matter to the checks.
    static const char bytes[8] = {};
    struct Case {
        const char* value;
        s32 length;
        s32 format;
        const char* failure;  // "" when the set is valid
    };
    const Case cases[] = {
        {nullptr, 0, 1, ""},                                                     // NULL
        {bytes, 0, 0, ""},                                                       // empty text
        {bytes, 8, 1, ""},                                                       // int8
        {bytes, 3, 0, ""},                                                       // text
        {bytes, -1, 0, "upsert.blocks param 0 has negative length -1"},
        {nullptr, 5, 0, "upsert.blocks param 0 has length 5 but null value"},
        {bytes, 4, 1, "upsert.blocks binary param 0 length 4 != size_of(s64)"},
    };
    for (const Case& c : cases) {
        const char* values[1] = {c.value};
        s32 lengths[1] = {c.length};
        s32 formats[1] = {c.format};
        std::string failure =
            failure_of([&] { db_assert_params_valid("upsert.blocks", 1, values, lengths, formats); });
        // An empty expected failure means the case must not reach the handler at all.
        if (*c.failure == '\0') {
            EXPECT_EQ(failure, "") << c.length;
        } else {
            EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        }
    }
}

// db_checked_signed passes 2^63-1 through unchanged as INT64_MAX and fires on 2^63. Calling
// add_int8 on a DbParams<1> that is already full also fires, so capacity is checked on every add.
TEST_F(AssertionsThrow, OwnerKeysAboveSignedRangeStop) {
    EXPECT_EQ(db_checked_signed((u64{1} << 63) - 1), INT64_MAX);
    EXPECT_NE(failure_of([] { db_checked_signed(u64{1} << 63); }), "");
    DbParams<1> full;
    full.add_int8(1);
    EXPECT_NE(failure_of([&] { full.add_int8(2); }), "");
}

// Each byte becomes two characters separated by single spaces, up to the byte limit, and " ..." is
// appended when input was cut off. A limit of 0 on non-empty input leaves only " ...". Exactly 64
// bytes at limit 64 gives 64*3-1 = 191 characters and no ellipsis, because nothing was cut.
TEST(DbTextTest, HexPreview) {
    EXPECT_EQ(db_hex_preview("abc", 64), "61 62 63");
    EXPECT_EQ(db_hex_preview("abcdef", 4), "61 62 63 64 ...");
    EXPECT_EQ(db_hex_preview("", 64), "");
    EXPECT_EQ(db_hex_preview("abc", 0), " ...");
    std::string sixty_four(64, '\xff');
    std::string preview = db_hex_preview(sixty_four, 64);
    EXPECT_EQ(preview.size(), 64u * 3 - 1);
    EXPECT_EQ(preview.find("..."), std::string::npos);
}

// With a null PGresult, both the plain message and db_result_ok report "<op>.<table> failed: no
// PGresult". db_result_ok also logs one error line tagged with the database topic.
TEST(DbTextTest, ErrorMessageWithoutResult) {
    EXPECT_EQ(db_error_message(nullptr, "upsert", "blocks"), "upsert.blocks failed: no PGresult");
    // Capture begins after the db_error_message call, so the single captured line comes from
    // db_result_ok.
    LogCapture capture;
    DbOutcome outcome = db_result_ok(nullptr, PGRES_COMMAND_OK, "read", "users");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "read.users failed: no PGresult");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.lines()[0].is_error());
    EXPECT_EQ(capture.lines()[0].user_flags & LOG_TOPIC_DATABASE, LOG_TOPIC_DATABASE);
}

// A one-column text result built without a server.
struct FakeResult {
    // Starts from an empty tuples-ok result, describes one column, then sets row 0 column 0. A
    // length of -1 makes the field NULL.
    explicit FakeResult(const char* column, const char* value, int length) {
        result = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
        PGresAttDesc attribute{};
        // The libpq descriptor and PQsetvalue take non-const char pointers, hence the casts.
        attribute.name = const_cast<char*>(column);
        attribute.typid = 25;
        attribute.typlen = -1;
        attribute.atttypmod = -1;
        PQsetResultAttrs(result, 1, &attribute);
        PQsetvalue(result, 0, 0, const_cast<char*>(value), length);
    }
    // Owns result and clears it when the fake goes out of scope.
    ~FakeResult() { PQclear(result); }
    PGresult* result;
};

// parse_next reads the named column as a decimal s64 and returns one more than that value. Leading
// spaces and a plus sign are accepted, and trailing junk after the digits is ignored, so "12abc"
// gives 13. Negative, empty, NULL and non-numeric text fail. Any value where adding one would pass
// INT64_MAX also fails: INT64_MAX itself fails, while INT64_MAX-1 gives INT64_MAX.
TEST(DbTextTest, ParseNextTable) {
    struct Case {
        const char* text;  // nullptr: NULL field
        s64 next;
        bool ok;
    };
    const Case cases[] = {
        {"0", 1, true},           {"41", 42, true},       {"  +7", 8, true},       {"12abc", 13, true},
        {"-1", 0, false},         {"", 0, false},         {nullptr, 0, false},     {"abc", 0, false},
        {"9223372036854775807", 0, false},                {"9223372036854775806", 9223372036854775807, true},
        {"99999999999999999999", 0, false},
    };
    for (const Case& c : cases) {
        // NULL cases pass a length of -1, so the field is NULL rather than an empty string.
        FakeResult fake("player_max", c.text, c.text ? static_cast<int>(std::strlen(c.text)) : -1);
        DbRead<s64> parsed = parse_next(fake.result, "player_max");
        EXPECT_EQ(parsed.ok(), c.ok) << (c.text ? c.text : "NULL");
        if (parsed.ok()) {
            EXPECT_EQ(parsed.value(), c.next) << (c.text ? c.text : "NULL");
        }
    }
    // Asking for a column the result lacks fails; it does not fall back to the only column.
    FakeResult fake("player_max", "5", 1);
    EXPECT_FALSE(parse_next(fake.result, "ask_max").ok());
}

// db_text_value gives "" in both cases, so through it a caller cannot tell a NULL field from an
// empty one.
TEST(DbTextTest, NullAndEmptyFieldsBothReadEmpty) {
    FakeResult null_field("data", nullptr, -1);
    FakeResult empty_field("data", "", 0);
    EXPECT_EQ(db_text_value(null_field.result, 0, 0), "");
    EXPECT_EQ(db_text_value(empty_field.result, 0, 0), "");
}

// db_log_begin writes "<op>.<table>" followed by sql_len and params when params are given, or by
// the quoted SQL when they are empty. sql_len=30 is the length of "INSERT INTO blocks VALUES
// ($1)". db_log_finish writes "ok", then "rows=N" unless the row count is -1, then the elapsed
// time in ms with three decimals, then any extra text. Start lines carry the very-verbose-only
// flag and finish lines the verbose-only flag.
TEST(DbLogTest, StartAndFinishLines) {
    LogCapture capture;
    db_log_begin("upsert", "blocks", "INSERT INTO blocks VALUES ($1)", "id=5");
    db_log_begin("upsert", "tasks", "INSERT INTO tasks VALUES ($1)", "");
    // Moves the start back by 2 ms so the elapsed figure is positive; the regexes only need digits
    // with three decimals.
    f64 start = db_now_seconds() - 0.002;
    db_log_finish("connect", "postgres", start, -1, "");
    db_log_finish("read", "users", start, 0, "");
    db_log_finish("migrate", "schema", start, -1, "version 3");
    db_log_finish("read", "tasks", start, 4, "skipped=1");
    auto lines = capture.texts();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "upsert.blocks sql_len=30 params=id=5");
    EXPECT_EQ(lines[1], "upsert.tasks sql=\"INSERT INTO tasks VALUES ($1)\"");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(connect\.postgres ok \d+\.\d{3}ms)"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(read\.users ok rows=0 \d+\.\d{3}ms)"))) << lines[3];
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(migrate\.schema ok \d+\.\d{3}ms version 3)"))) << lines[4];
    EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(read\.tasks ok rows=4 \d+\.\d{3}ms skipped=1)"))) << lines[5];
    auto flags = capture.lines();
    EXPECT_TRUE(log_flags_has(flags[0].flags, Log_Flags::VERY_VERBOSE_ONLY));
    EXPECT_TRUE(log_flags_has(flags[2].flags, Log_Flags::VERBOSE_ONLY));

    // Below the very verbose level no start line is even built.
    capture.clear();
    // Lowers the level below very verbose before the start-line call.
    context().log_level = Log_Level::VERBOSE;
    db_log_begin("upsert", "tasks", "SELECT 1", "");
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace tamrik::test
