/*
 * Answers tool questions from an item class's default record. tool_capability scans the entries in
 * force in order and returns the first match. The other functions look up the class default by
 * type and build on that scan.
 */
#include "game/item/tools.h"

#include <algorithm>

#include "game/object/class_defaults.h"

namespace tamrik {

namespace {

// Clamps an oversized count to TOOL_MAX_CAPABILITIES, so a record claiming more than four entries
// is never read past the array.
u8 tool_capabilities_in_force(const ToolDefinition& tool) {
    return std::min(tool.capability_count, TOOL_MAX_CAPABILITIES);
}

}  // namespace

const ToolCapability* tool_capability(const Item* item, TOOL_ACTION action, s32 minimum_power) {
    if (item == nullptr || action == TOOL_ACTION::NONE) return nullptr;
    const u8 count = tool_capabilities_in_force(item->tool);
    for (u8 i = 0; i < count; ++i) {
        const ToolCapability& capability = item->tool.capabilities[i];
        // First match wins: with entries of the action at power 1 and 3, minimum_power 2 returns
        // the second and minimum_power 1 the first.
        if (capability.action == action && capability.power >= minimum_power) return &capability;
    }
    return nullptr;
}

const ToolCapability* item_tool_capability(Type item_type, TOOL_ACTION action, s32 minimum_power) {
    return tool_capability(item_cdo(item_type), action, minimum_power);
}

bool item_is_tool(Type item_type) {
    const Item* item = item_cdo(item_type);
    if (item == nullptr) return false;
    const u8 count = tool_capabilities_in_force(item->tool);
    for (u8 i = 0; i < count; ++i) {
        if (item->tool.capabilities[i].action != TOOL_ACTION::NONE) return true;
    }
    return false;
}

// A multiplier below 1.0 is raised to 1.0, so a tool never slows work: 0.5 gives 1.0 and 1.5 gives
// 1.5.
f32 tool_work_rate_multiplier(Type item_type, TOOL_ACTION action, s32 minimum_power) {
    const ToolCapability* capability = item_tool_capability(item_type, action, minimum_power);
    if (capability == nullptr) return TOOL_BASE_WORK_RATE_MULTIPLIER;
    // A NaN multiplier (null in the file) fails the comparison and gives 1.0.
    return capability->work_rate_multiplier > TOOL_BASE_WORK_RATE_MULTIPLIER ? capability->work_rate_multiplier
                                                                             : TOOL_BASE_WORK_RATE_MULTIPLIER;
}

}  // namespace tamrik
