/*
 * Measures time on the steady clock from process start and collects per-call-site averages. Each
 * site gets a Metric_Accumulator found by a 32-bit key hashed from its file, line and optional
 * label. report_all_metrics logs every average in one verbose line at most once per
 * METRICS_REPORT_INTERVAL_FRAMES frames, unless forced, and then zeroes each sum and count. The
 * table and the last report frame live in one function-local state that takes no lock.
 */
#include "engine/timing.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <unordered_map>

#include "engine/definitions.h"
#include "engine/format.h"

namespace tamrik {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point process_start() {
    static const Clock::time_point start = Clock::now();
    return start;
}

// Pins the start to static initialisation rather than to the first call.
[[maybe_unused]] const Clock::time_point process_start_pinned = process_start();

constexpr u64 FNV_PRIME_64 = 0x100000001B3ull;
constexpr u64 GOLDEN_RATIO_64 = 0x9E3779B97F4A7C15ull;
constexpr u32 METRIC_KEY_SEED = 5381;

// Seeded FNV-1a-style loop over the bytes, truncated to the low 32 bits.
u32 string_hash(std::string_view text, u32 seed) {
    u64 h = seed;
    for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * FNV_PRIME_64;
    return static_cast<u32>(h);
}

u32 integer_mix(s64 value, u32 seed) {
    return static_cast<u32>(((static_cast<u64>(value) ^ static_cast<u64>(seed)) * GOLDEN_RATIO_64) >> 32);
}

std::string_view file_name_part(std::string_view path) {
    const size_t at = path.find_last_of("/\\");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

// Fixed three decimals; to_chars keeps it independent of the C locale.
size_t write_three_decimals(char* out, size_t capacity, f64 value) {
    auto result = std::to_chars(out, out + capacity, value, std::chars_format::fixed, 3);
    return static_cast<size_t>(result.ptr - out);
}

// Largest fixed-notation f64 with three decimals, plus slack.
constexpr size_t FIXED_MS_TEXT_CAPACITY = 330;

void append_average(Text_Builder& builder, f64 value) {
    char* out = builder.reserve(FIXED_MS_TEXT_CAPACITY);
    size_t n = write_three_decimals(out, FIXED_MS_TEXT_CAPACITY, value);
    std::string_view text(out, n);
    // Trims the three fixed decimals: 12.500 becomes 12.5, and 100.000 becomes 100, because
    // stripping stops at the point and then drops it. Text without a point, such as the inf that
    // to_chars writes for infinity, is left whole.
    if (text.find('.') != std::string_view::npos) {
        while (text.back() == '0') text.remove_suffix(1);
        if (text.back() == '.') text.remove_suffix(1);
    }
    builder.commit(text.size());
}

struct Metrics_State {
    // Insertion order is irrelevant to the report; any map from key works.
    std::unordered_map<u32, std::unique_ptr<Metric_Accumulator>> table;
    u64 last_report_frame = 0;
};

Metrics_State& metrics() {
    static Metrics_State state;
    return state;
}

}  // namespace

f64 seconds_since_init() {
    return std::chrono::duration<f64>(Clock::now() - process_start()).count();
}

// A start later than the end yields 0 instead of a negative span; otherwise 0.25 to 0.75 seconds
// gives 500 ms.
f64 ms_between_seconds(f64 a, f64 b) {
    if (a > b) return 0;
    return (b - a) * 1000.0;
}

f64 perf_elapsed_ms(f64 start) { return ms_between_seconds(start, seconds_since_init()); }

std::string_view perf_format_ms(f64 milliseconds) {
    Text_Builder builder;
    char* out = builder.reserve(FIXED_MS_TEXT_CAPACITY);
    builder.commit(write_three_decimals(out, FIXED_MS_TEXT_CAPACITY, milliseconds));
    return builder.view();
}

u32 metric_key(const Source_Code_Location& location, std::string_view label) {
    // A null file name hashes as empty. An empty label is not mixed in, so it keys the same as no
    // label.
    const char* path = location.fully_pathed_filename ? location.fully_pathed_filename : "";
    u32 k = string_hash(path, METRIC_KEY_SEED);
    k = integer_mix(location.line_number, k);
    if (!label.empty()) k = string_hash(label, k);
    return k;
}

Metric_Accumulator* metric_accumulator_for(const Source_Code_Location& location, std::string_view name,
                                           std::string_view label) {
    const u32 key = metric_key(location, label);
    auto& table = metrics().table;
    auto found = table.find(key);
    // The label text is built only when a key is first seen; later calls with that key get the
    // existing accumulator as it is.
    if (found != table.end()) return found->second.get();

    // Held through unique_ptr so the returned pointer stays put while the table grows, until
    // metrics_reset_for_testing clears it.
    auto accumulator = std::make_unique<Metric_Accumulator>();
    const std::string_view file = file_name_part(location.fully_pathed_filename ? location.fully_pathed_filename : "");
    // "file:name:line", then ":label" when there is one.
    std::string& text = accumulator->label;
    text.append(file).append(":").append(name).append(":").append(std::to_string(location.line_number));
    if (!label.empty()) text.append(":").append(label);
    Metric_Accumulator* result = accumulator.get();
    table.emplace(key, std::move(accumulator));
    return result;
}

bool report_all_metrics(bool force, u64 current_frame) {
    Metrics_State& state = metrics();
    // Unsigned subtraction from the last report frame. force skips this interval test but not the
    // empty-table test.
    if (!force && current_frame - state.last_report_frame < METRICS_REPORT_INTERVAL_FRAMES) return false;
    // An empty table returns before last_report_frame moves, so the next call still tests against
    // the older frame.
    if (state.table.empty()) return false;
    state.last_report_frame = current_frame;

    // The report is built and logged in one go; hand its text back at once so
    // reporting never grows the frame's temporary storage.
    Temporary_Storage* storage = context().temporary_storage;
    const Temporary_Storage::Mark mark = storage->mark();
    Text_Builder builder{storage};
    builder.append("metrics avg:");
    for (auto& [key, accumulator] : state.table) {
        // A sum of 30 over a count of 4 averages 7.5; a site with no samples since the last report
        // shows 0.
        const f64 average = accumulator->count >= 1 ? accumulator->sum / static_cast<f64>(accumulator->count) : 0.0;
        builder.append(' ');
        builder.append(accumulator->label);
        builder.append('=');
        append_average(builder, average);
        builder.append(" (n=");
        append_text(builder, accumulator->count);
        builder.append(')');
        // Zeroed after each report so that every average covers only the latest interval.
        accumulator->sum = 0;
        accumulator->count = 0;
    }
    log(Log_Flags::VERBOSE_ONLY, LOG_TOPIC_PERF, "%", builder.view());
    storage->restore(mark);
    return true;
}

u64 last_metrics_report_frame() { return metrics().last_report_frame; }

void metrics_reset_for_testing() {
    Metrics_State& state = metrics();
    state.table.clear();
    state.last_report_frame = 0;
}

}  // namespace tamrik
