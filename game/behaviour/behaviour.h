// Behaviour trees of elf workers: the node record and its kinds, the builders
// that give each task kind its fixed tree, the tick (`update_node`), the
// release of a tree, and the tile helpers the Walk and drop nodes share.
//
// Ownership: a node owns its children; the root of a worker's tree is owned by
// `Elf.behaviour` and freed exactly once with `destroy_behaviour` by whoever
// clears that field (the elf's update at the task's end or before a new tree,
// the pause, the removal of the elf record). A builder returns a new tree the
// caller owns. Nodes keep no pointers to tasks, blocks or items: every leaf
// looks the elf's task up again on every tick. The elf's `path` and
// `target_p` belong to the elf, not to the tree.
//
// Threads: a tree is built, ticked and freed on the thread of the chunk group
// that steps its elf (or on the main thread while no group steps); a tree is
// never shared between elves or threads. The tile helpers read the chunk map
// and the entity-to-group table, which only the main thread writes, and only
// outside the group step.
//
// The named-tree registry (`make_behaviour_tree`) is main-thread only; its
// entries live until `reset_behaviour_tree_registry`, and a pointer to an entry
// stays valid until the next `make_behaviour_tree` (the array may grow).
#pragma once

#include <array>
#include <vector>

#include "engine/math.h"
#include "engine/types.h"
#include "game/entity/elf_work_call_sites.h"
#include "game/object/object.h"

namespace tamrik {

enum class BEHAVIOUR_NODE_KIND : u8 {
    ROOT,  // the plain kind: forwards to its first child
    SEQUENCE,
    SELECTOR,
    WALK,
    BUILD,
    SOW,
    REAP,
    GATHER,
    SET_RECIPE,
    CRAFT,
    WOOD_CUT,
    MINE_ORE,
    EQUIP_TOOL,
    ITEM_PICKUP,
    ITEM_DROP,
    ATTACK,
    EAT,
    SLEEP,
    HAUL,  // kept for its place in the list: nothing builds it and it fails when ticked
};
void append_text(Text_Builder& builder, BEHAVIOUR_NODE_KIND value);

// The base of every node kind. Kinds without fields of their own are a plain
// `BehaviourNode` with their kind; `WalkNode` and `AttackNode` extend it.
// `hasresolved` and `result` are written only by a composite parent.
struct BehaviourNode {
    BEHAVIOUR_NODE_KIND type = BEHAVIOUR_NODE_KIND::ROOT;
    std::vector<BehaviourNode*> children;
    bool hasresolved = false;
    BehaviourReturnType result = BehaviourReturnType::SUCCESS;
};

struct WalkNode : BehaviourNode {
    bool hascalculatedpath = false;
    bool hastargetpos = false;
    world_tile target_tile{};
};

struct AttackNode : BehaviourNode {
    bool hascalculatedpath = false;
    f32 repath_timer = 0.0f;
    f32 attack_timer = 0.0f;
    world_tile last_target_tile{};
    world_tile path_endpoint{};
};

// A fresh node of the kind: every field zero but its kind.
BehaviourNode* make_behaviour_node(BEHAVIOUR_NODE_KIND kind);
// Appends a fresh node of the kind to parent's children and returns it.
BehaviourNode* append_behaviour_child(BehaviourNode* parent, BEHAVIOUR_NODE_KIND kind);

// ---- builders: a plain root whose one child is the sequence of the task's steps ----

// With the flag set, appends a Walk (to the claimed tool) and an EquipTool.
void append_tool_acquisition(BehaviourNode* sequence, bool with_tool_acquisition);

BehaviourNode* make_buildbehaviour(bool with_tool_acquisition);
BehaviourNode* make_craftbehaviour(bool with_tool_acquisition);
BehaviourNode* make_sowbehaviour(bool with_tool_acquisition);
BehaviourNode* make_reapbehaviour(bool with_tool_acquisition);
BehaviourNode* make_gatherbehaviour(bool with_tool_acquisition);
BehaviourNode* make_woodcutbehaviour(bool with_tool_acquisition);
BehaviourNode* make_mineorebehaviour(bool with_tool_acquisition);
BehaviourNode* make_huntbehaviour(bool with_tool_acquisition);
BehaviourNode* make_haulbehaviour();
BehaviourNode* make_exchange_withdraw_behaviour();
BehaviourNode* make_eatbehaviour();
BehaviourNode* make_sleepbehaviour();

// Frees the subtree: each child in index order, recursively, then the node.
// Null is allowed.
void destroy_behaviour(BehaviourNode* node);

// ---- the tick ----

// One tick of node for the elf; dt is the step in seconds (0 < dt < 0.01).
BehaviourReturnType update_node(Elf* elf, BehaviourNode* node, f32 dt);

// Steering of the Walk node, in world units and seconds.
inline constexpr f32 WALK_STEERING_GAIN = 1000.0f;
inline constexpr f32 WALK_STEERING_DAMPING = 15.0f;
// A path tile closer than this is reached; the acceleration is divided by
// WALK_TILE_REACHED_ACCELERATION_DIVISOR then.
inline constexpr f32 WALK_TILE_REACHED_DISTANCE = 0.2f;
inline constexpr f32 WALK_TILE_REACHED_ACCELERATION_DIVISOR = 40.0f;
// At the path's end the elf has arrived within this distance; farther, its
// velocity is scaled by WALK_END_VELOCITY_SCALE × dt each tick.
inline constexpr f32 WALK_ARRIVED_DISTANCE = 0.1f;
inline constexpr f32 WALK_END_VELOCITY_SCALE = 100.0f;
// The end phase's scale only brakes for steps below this length.
inline constexpr f32 WALK_MAX_STEP_SECONDS = 0.01f;

// A wild (unowned), live Cow or Pig with health left; false for null.
// Reads the entity: the caller holds what guards its group.
bool entity_is_huntable(const Entity* entity);

// ---- tile helpers ----

struct AdjacentTile {
    world_tile tile{};
    bool found = false;
};
// The first of (x+1, y), (x-1, y), (x, y+1), (x, y-1) that is loaded, in the
// tile's own chunk group and traversable.
AdjacentTile find_worker_local_adjacent_traversable_tile(world_tile tile);
// Whether the elf's group is the group of the tile's chunk.
bool walk_interaction_target_is_worker_local(const Elf* elf, world_tile tile);

// ---- the named-tree registry (nothing reads it) ----

inline constexpr std::size_t BEHAVIOUR_TREE_NAME_CAPACITY = 128;
struct BehaviourTreeEntry {
    std::array<char, BEHAVIOUR_TREE_NAME_CAPACITY> name{};
    BehaviourNode* root = nullptr;
};
BehaviourTreeEntry* make_behaviour_tree();
s64 behaviour_tree_registry_size();
// Frees every entry's tree (world reset and shutdown).
void reset_behaviour_tree_registry();

// ---- the exchange deliveries of the drop node ----
//
// The exchanges live above this layer; the runtime installs their delivery
// operations here. Until then the entries report no assets: a deposit or
// withdrawal drop fails and changes nothing. Filled while no group steps;
// the entries run on the group thread of the dropping elf and take the
// cross-group guard themselves.
struct BehaviourExchangeCallSites {
    // The carried stack (or the amount of it) enters the exchange; a rest
    // goes on the ground at remainder_tile. False changes nothing.
    bool (*deposit_delivery)(Exchange* exchange, player_id owner, item_id stack, Type item_class, s64 amount,
                             world_tile remainder_tile) = nullptr;
    // Reserved units leave the exchange onto the ground at tile. False
    // changes nothing.
    bool (*withdrawal_delivery)(Exchange* exchange, player_id owner, Type item_class, s64 amount,
                                world_tile tile) = nullptr;
};
BehaviourExchangeCallSites& behaviour_exchange_call_sites();

// Fills the behaviour entries of elf_work_call_sites().
void install_behaviour_elf_work_call_sites();

}  // namespace tamrik
