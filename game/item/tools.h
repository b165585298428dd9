// What an item class can do as a tool, read from the item class defaults
// (class_defaults.h): only the first min(capability_count, 4) entries of the
// class default's `tool.capabilities` are in force. Nothing is cached, so the
// answers follow the class-default files loaded at start-up.
//
// Threads: any thread once the item class defaults are registered (start-up,
// main thread); the records read here never change afterwards. Returned
// pointers point into a class default and stay valid for the life of the
// process.
#pragma once

#include "engine/types.h"
#include "game/object/type_info.h"
#include "generated/object_types.h"

namespace tamrik {

// Multiplier of work done without a counting tool.
inline constexpr f32 TOOL_BASE_WORK_RATE_MULTIPLIER = 1.0f;

// Most capability entries a tool definition holds.
inline constexpr u8 TOOL_MAX_CAPABILITIES = 4;

// The first entry in force of `item`'s tool whose action is `action` and whose
// power is at least `minimum_power`; null when `item` is null, the action is
// NONE or no entry qualifies.
const ToolCapability* tool_capability(const Item* item, TOOL_ACTION action, s32 minimum_power);

// tool_capability of the class default of `item_type`; null for a type that
// is no item class.
const ToolCapability* item_tool_capability(Type item_type, TOOL_ACTION action, s32 minimum_power);

// True when the item class has a class default with an entry in force whose
// action is not NONE.
bool item_is_tool(Type item_type);

// The larger of 1.0 and the multiplier of item_tool_capability's entry; 1.0
// when there is none.
f32 tool_work_rate_multiplier(Type item_type, TOOL_ACTION action, s32 minimum_power);

}  // namespace tamrik
