#include "engine/timing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/definitions.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

TEST(Timing, MillisecondsBetweenStamps) {
    struct Case {
        f64 a, b, expected;
    };
    const Case cases[] = {
        {2.0, 1.5, 0.0},  // a later than b: never negative
        {1.5, 2.0, 500.0},
        {3.0, 3.0, 0.0},
        {0.0, 0.25, 250.0},
    };
    for (const Case& c : cases) EXPECT_EQ(ms_between_seconds(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST(Timing, ClockIsMonotonicFromProcessStart) {
    const f64 first = seconds_since_init();
    const f64 second = seconds_since_init();
    EXPECT_GE(first, 0.0);
    EXPECT_GE(second, first);
    EXPECT_GE(perf_elapsed_ms(first), 0.0);
    EXPECT_EQ(perf_elapsed_ms(seconds_since_init() + 100.0), 0.0);  // a start in the future
}

TEST(Timing, MillisecondTextHasExactlyThreeDecimals) {
    struct Case {
        f64 ms;
        const char* text;
    };
    const Case cases[] = {
        {0.25, "0.250"}, {1.5, "1.500"}, {12.0, "12.000"}, {0.0, "0.000"},
        {16.0625, "16.062"},  // exact binary tie rounds to even
        {1234567.125, "1234567.125"},
    };
    for (const Case& c : cases) EXPECT_EQ(perf_format_ms(c.ms), c.text);
}

class Metrics : public ::testing::Test {
protected:
    void SetUp() override { metrics_reset_for_testing(); }
    void TearDown() override { metrics_reset_for_testing(); }

    test::LogCapture console_{test::LogCaptureScope::CONSOLE};
};

TEST_F(Metrics, KeyHashesPathLineAndLabelButNotName) {
    // Reference values worked out by hand from the key definition.
    EXPECT_EQ(metric_key(Source_Code_Location{"/src/server/runtime.cpp", 42, 0}, ""), 0x2e1e6a29u);
    EXPECT_EQ(metric_key(Source_Code_Location{"/src/server/runtime.cpp", 42, 0}, "finalize"), 0xb51a5853u);
    EXPECT_EQ(metric_key(Source_Code_Location{"", -1, 0}, ""), 0xbdb6ee35u);
    // The column takes no part.
    EXPECT_EQ(metric_key(Source_Code_Location{"/src/server/runtime.cpp", 42, 7}, ""), 0x2e1e6a29u);
}

TEST_F(Metrics, AccumulatorsPerCallSiteAndLabel) {
    const Source_Code_Location site{"C:\\src\\server/runtime.cpp", 42, 0};
    Metric_Accumulator* plain = metric_accumulator_for(site, "server_run_frame", "");
    Metric_Accumulator* labelled = metric_accumulator_for(site, "server_run_frame", "receive");
    EXPECT_NE(plain, labelled);
    EXPECT_EQ(plain->label, "runtime.cpp:server_run_frame:42");
    EXPECT_EQ(labelled->label, "runtime.cpp:server_run_frame:42:receive");

    // Same location and label under another procedure name: shared, first label kept.
    Metric_Accumulator* other_name = metric_accumulator_for(site, "something_else", "receive");
    EXPECT_EQ(other_name, labelled);
    EXPECT_EQ(other_name->label, "runtime.cpp:server_run_frame:42:receive");

    // Another line is another metric; a path without separators is its own file name.
    Metric_Accumulator* next_line = metric_accumulator_for(Source_Code_Location{"runtime.cpp", 43, 0}, "f", "");
    EXPECT_NE(next_line, plain);
    EXPECT_EQ(next_line->label, "runtime.cpp:f:43");
    EXPECT_EQ(plain->sum, 0.0);
    EXPECT_EQ(plain->count, 0);
}

TEST_F(Metrics, ReportEveryIntervalOrWhenForced) {
    // Empty table: nothing to report, and the last report frame stays.
    EXPECT_FALSE(report_all_metrics(true, 500));
    EXPECT_EQ(last_metrics_report_frame(), 0u);

    metric_accumulator_for(Source_Code_Location{"a.cpp", 1, 0}, "f", "");
    EXPECT_FALSE(report_all_metrics(false, 59));
    EXPECT_TRUE(report_all_metrics(false, 60));
    EXPECT_EQ(last_metrics_report_frame(), 60u);
    EXPECT_FALSE(report_all_metrics(false, 119));
    EXPECT_TRUE(report_all_metrics(true, 61));  // forced: any frame
    EXPECT_EQ(last_metrics_report_frame(), 61u);
    // The distance is an unsigned difference: a counter behind the last
    // report looks far ahead.
    EXPECT_TRUE(report_all_metrics(false, 10));
    EXPECT_EQ(console_.size(), 3);
}

TEST_F(Metrics, ReportLineAveragesAndZeroes) {
    Metric_Accumulator* step = metric_accumulator_for(Source_Code_Location{"/x/frame.cpp", 10, 0}, "step", "");
    metric_accumulator_for(Source_Code_Location{"/x/frame.cpp", 20, 0}, "idle", "");
    Metric_Accumulator* third = metric_accumulator_for(Source_Code_Location{"/x/frame.cpp", 30, 0}, "odd", "");
    step->sum = 7.5;
    step->count = 3;
    third->sum = 1.0;
    third->count = 3;

    ASSERT_TRUE(report_all_metrics(true, 5));
    ASSERT_EQ(console_.size(), 1);
    const std::string line = console_.texts()[0];
    EXPECT_EQ(line.rfind("[Info] [Perf] metrics avg: ", 0), 0u) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_NE(line.find(" frame.cpp:step:10=2.5 (n=3)"), std::string::npos) << line;
    EXPECT_NE(line.find(" frame.cpp:idle:20=0 (n=0)"), std::string::npos) << line;
    EXPECT_NE(line.find(" frame.cpp:odd:30=0.333 (n=3)"), std::string::npos) << line;
    // One entry per accumulator, nothing else.
    EXPECT_EQ(line.size(), std::string("[Info] [Perf] metrics avg:").size() +
                               std::string(" frame.cpp:step:10=2.5 (n=3)").size() +
                               std::string(" frame.cpp:idle:20=0 (n=0)").size() +
                               std::string(" frame.cpp:odd:30=0.333 (n=3)").size() + 1);

    EXPECT_EQ(step->sum, 0.0);
    EXPECT_EQ(step->count, 0);
    EXPECT_EQ(third->count, 0);

    // A metric not timed since the last report is still listed.
    ASSERT_TRUE(report_all_metrics(true, 6));
    const std::vector<std::string> lines = console_.texts();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" frame.cpp:step:10=0 (n=0)"), std::string::npos) << lines[1];
}

TEST_F(Metrics, ReportIsVerboseOnly) {
    metric_accumulator_for(Source_Code_Location{"a.cpp", 1, 0}, "f", "");
    Context_Scope scope;
    context().log_level = Log_Level::NORMAL;
    EXPECT_TRUE(report_all_metrics(true, 1));
    EXPECT_EQ(console_.size(), 0);
}

}  // namespace
}  // namespace tamrik
