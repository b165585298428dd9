/*
 * Keeps, for each lifetime, a list of reset procedures registered by static Lifetime_Registration
 * objects, kept sorted by order and then by name. reset_lifetime runs one lifetime's list in that
 * order. While a trace vector is set, each reset run and each lifetime_trace_step call appends its
 * name there.
 */
#include "engine/lifetime.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tamrik {

namespace {

struct Registered_Reset {
    s32 order = 0;
    const char* name = "";
    Lifetime_Reset_Proc reset = nullptr;
};

// A function-local table: registrations run during static initialisation,
// in whatever order the translation units are initialised.
std::array<std::vector<Registered_Reset>, LIFETIME_COUNT>& registry() {
    static std::array<std::vector<Registered_Reset>, LIFETIME_COUNT> table;
    return table;
}

std::vector<Registered_Reset>& resets_of(Lifetime lifetime) { return registry()[static_cast<std::size_t>(lifetime)]; }

std::vector<std::string>* trace_sink = nullptr;

}  // namespace

Lifetime_Registration::Lifetime_Registration(Lifetime lifetime, s32 order, const char* name,
                                             Lifetime_Reset_Proc reset) {
    std::vector<Registered_Reset>& resets = resets_of(lifetime);
    const Registered_Reset entry{order, name, reset};
    const auto before = [](const Registered_Reset& a, const Registered_Reset& b) {
        // Equal orders fall back to comparing names, so they run in a fixed sequence whatever
        // order the units are initialised in; for example (1, "b") runs after (1, "a").
        return a.order != b.order ? a.order < b.order : std::strcmp(a.name, b.name) < 0;
    };
    // upper_bound puts an entry after any equal one, so entries with the same order and name keep
    // their registration order.
    resets.insert(std::upper_bound(resets.begin(), resets.end(), entry, before), entry);
}

void reset_lifetime(Lifetime lifetime) {
    for (const Registered_Reset& entry : resets_of(lifetime)) {
        if (trace_sink != nullptr) trace_sink->emplace_back(entry.name);
        entry.reset();
    }
}

std::vector<std::string> lifetime_reset_names(Lifetime lifetime) {
    std::vector<std::string> names;
    for (const Registered_Reset& entry : resets_of(lifetime)) names.emplace_back(entry.name);
    return names;
}

void set_lifetime_trace(std::vector<std::string>* sink) { trace_sink = sink; }

void lifetime_trace_step(std::string_view name) {
    if (trace_sink != nullptr) trace_sink->emplace_back(name);
}

}  // namespace tamrik
