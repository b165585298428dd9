// Clock helpers, the millisecond text form, and named timing metrics.
//
// Time stamps are f64 seconds since the process started on a monotonic
// clock; durations are f64 milliseconds.
//
// Metrics: a timed step asks metric_accumulator_for(location, name, label)
// for its accumulator and adds its milliseconds to `sum` and 1 to `count`
// itself. The accumulator is keyed by a 32-bit hash of the call site's file
// path and line and of the label (not the procedure name); two call sites
// whose keys collide share one accumulator, which keeps the label of the
// first. Accumulators are allocated on the first use of a key and live for
// the rest of the process, so the returned pointer never dangles.
// report_all_metrics writes the averages as one "metrics avg:" line at most
// every METRICS_REPORT_INTERVAL_FRAMES frames (or at once when forced) and
// zeroes every accumulator.
//
// Threads: seconds_since_init, ms_between_seconds, perf_elapsed_ms,
// perf_format_ms and metric_key are safe on any thread. The metric table,
// the accumulators and report_all_metrics belong to the main thread and
// take no lock.
//
// Texts returned here live in the calling thread's temporary storage.
#pragma once

#include <string>
#include <string_view>

#include "engine/types.h"

namespace tamrik {

struct Source_Code_Location;

// Frames between two unforced metric reports.
constexpr u64 METRICS_REPORT_INTERVAL_FRAMES = 60;

// Seconds since the process started, on a monotonic clock.
f64 seconds_since_init();

// 0 when a is later than b; otherwise (b - a) * 1000.
f64 ms_between_seconds(f64 a, f64 b);

// Milliseconds from start (seconds_since_init stamp) to now.
f64 perf_elapsed_ms(f64 start);

// Decimal with exactly three digits after the point ("1.500", "12.000").
std::string_view perf_format_ms(f64 milliseconds);

struct Metric_Accumulator {
    std::string label;  // "file:procedure:line" or "file:procedure:line:label"
    f64 sum = 0;        // milliseconds added since the last report
    s64 count = 0;      // additions since the last report
};

u32 metric_key(const Source_Code_Location& location, std::string_view label);

// Never null. name is the timed procedure's name; label may be empty.
Metric_Accumulator* metric_accumulator_for(const Source_Code_Location& location, std::string_view name,
                                           std::string_view label);

// Logs "metrics avg: <label>=<avg> (n=<count>) ..." (verbose-only, topic
// Perf) and zeroes every accumulator. Unless force is set, nothing happens
// before METRICS_REPORT_INTERVAL_FRAMES frames have passed since the last
// report; an empty table never reports. current_frame is the server's frame
// counter, advanced once per frame before this call. True when a line was
// logged.
bool report_all_metrics(bool force, u64 current_frame);

// The frame number of the last report (0 at start).
u64 last_metrics_report_frame();

// Test seam: frees every accumulator and sets the last report frame to 0.
// Invalidates every pointer metric_accumulator_for has returned.
void metrics_reset_for_testing();

}  // namespace tamrik
