/*
 * Builds, runs and frees the behaviour trees that drive an elf's work. A work tree is a ROOT
 * holding one SEQUENCE of leaf steps, optionally led by a Walk and EquipTool pair that fetches a
 * tool. update_node dispatches on the node kind. Root, sequence and selector store each finished
 * child's outcome in hasresolved and result, so the next tick resumes at the first unfinished
 * child. Nodes come from new, with WALK and ATTACK built as their own derived types. A registry of
 * named trees lives until the WORLD lifetime reset, and the builders plus update and destroy are
 * published through elf_work_call_sites.
 */
#include "game/behaviour/behaviour.h"

#include <cstring>
#include <string_view>

#include "engine/assert.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "game/behaviour/behaviour_nodes.h"
#include "game/changes/committed_change_recorders.h"
#include "game/item/item_pool.h"
#include "game/navigation/pathfinding.h"
#include "game/task/tasks.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"

namespace tamrik {

namespace {

using Kind = BEHAVIOUR_NODE_KIND;
using Result = BehaviourReturnType;

constexpr std::string_view BEHAVIOUR_TREE_NAME = "Behaviour Tree";

// A root of the plain kind holding one sequence; returns the sequence.
BehaviourNode* make_frame(BehaviourNode*& root) {
    // The root goes out through the reference, so the caller owns the whole frame while building
    // on the returned sequence.
    root = make_behaviour_node(Kind::ROOT);
    return append_behaviour_child(root, Kind::SEQUENCE);
}

// make_buildbehaviour(true) gives ROOT -> SEQUENCE[Walk, EquipTool, Walk, Build]; with false it
// gives SEQUENCE[Walk, Build].
BehaviourNode* make_work_tree(bool with_tool_acquisition, std::initializer_list<Kind> steps) {
    BehaviourNode* root = nullptr;
    BehaviourNode* sequence = make_frame(root);
    append_tool_acquisition(sequence, with_tool_acquisition);
    for (const Kind kind : steps) append_behaviour_child(sequence, kind);
    return root;
}

// Only the first child counts, and an empty root fails. Once that child has resolved, its stored
// result is returned without ticking it again, so a finished tree keeps reporting the same
// outcome.
Result update_root(Elf* elf, BehaviourNode* node, f32 dt) {
    if (node->children.empty()) return Result::FAILURE;
    BehaviourNode* first = node->children.front();
    if (first->hasresolved) return first->result;
    return update_node(elf, first, dt);
}

// An empty sequence succeeds. RUNNING is never stored, so that child is ticked again on the next
// call. Example with [Walk, Build]: Walk succeeds and Build runs, so Walk is marked resolved and
// the call returns RUNNING; the next call skips Walk and goes straight to Build.
Result update_sequence(Elf* elf, BehaviourNode* node, f32 dt) {
    for (BehaviourNode* child : node->children) {
        if (child->hasresolved) {
            if (child->result == Result::FAILURE) return Result::FAILURE;
            continue;
        }
        const Result result = update_node(elf, child, dt);
        if (result == Result::RUNNING) return Result::RUNNING;
        child->hasresolved = true;
        child->result = result;
        if (result == Result::FAILURE) return Result::FAILURE;
    }
    return Result::SUCCESS;
}

// This mirrors the sequence with the outcomes swapped: the first child to succeed ends the
// selector with SUCCESS, and an empty selector or one whose children all failed gives FAILURE.
Result update_selector(Elf* elf, BehaviourNode* node, f32 dt) {
    for (BehaviourNode* child : node->children) {
        if (child->hasresolved) {
            if (child->result == Result::SUCCESS) return Result::SUCCESS;
            continue;
        }
        const Result result = update_node(elf, child, dt);
        if (result == Result::RUNNING) return Result::RUNNING;
        child->hasresolved = true;
        child->result = result;
        if (result == Result::SUCCESS) return Result::SUCCESS;
    }
    return Result::FAILURE;
}

// This is a function-local static, built on the first call and shared by every registry function
// below.
std::vector<BehaviourTreeEntry>& tree_registry() {
    static std::vector<BehaviourTreeEntry> entries;
    return entries;
}

}  // namespace

// The names are indexed by the enum value. Any value past the 19 names is written as its number,
// so index 19 prints "19".
void append_text(Text_Builder& builder, BEHAVIOUR_NODE_KIND value) {
    constexpr std::string_view NAMES[] = {
        "BehaviourNode", "SequenceNode", "SelectorNode",  "WalkNode",       "BuildNode",    "SowNode",
        "ReapNode",      "GatherNode",   "SetRecipeNode", "CraftNode",      "WoodCutNode",  "MineOreNode",
        "EquipToolNode", "ItemPickupNode", "ItemDropNode", "AttackNode",    "EatNode",      "SleepNode",
        "HaulNode",
    };
    const auto index = static_cast<std::size_t>(value);
    if (index < std::size(NAMES)) return append_text(builder, NAMES[index]);
    append_text(builder, static_cast<u64>(index));
}

// Only WALK and ATTACK get derived types that carry per-node state. Every other kind is a plain
// BehaviourNode, told apart only by its type field.
BehaviourNode* make_behaviour_node(BEHAVIOUR_NODE_KIND kind) {
    BehaviourNode* node = nullptr;
    switch (kind) {
        case Kind::WALK: node = new WalkNode{}; break;
        case Kind::ATTACK: node = new AttackNode{}; break;
        default: node = new BehaviourNode{}; break;
    }
    node->type = kind;
    return node;
}

// The parent keeps the child in its children list. The child is freed when destroy_behaviour
// reaches an ancestor.
BehaviourNode* append_behaviour_child(BehaviourNode* parent, BEHAVIOUR_NODE_KIND kind) {
    BehaviourNode* child = make_behaviour_node(kind);
    parent->children.push_back(child);
    return child;
}

// When with_tool_acquisition is false, the sequence is left as it was.
void append_tool_acquisition(BehaviourNode* sequence, bool with_tool_acquisition) {
    if (!with_tool_acquisition) return;
    append_behaviour_child(sequence, Kind::WALK);
    append_behaviour_child(sequence, Kind::EQUIP_TOOL);
}

BehaviourNode* make_buildbehaviour(bool tool) { return make_work_tree(tool, {Kind::WALK, Kind::BUILD}); }
BehaviourNode* make_craftbehaviour(bool tool) {
    return make_work_tree(tool, {Kind::WALK, Kind::SET_RECIPE, Kind::CRAFT});
}
BehaviourNode* make_sowbehaviour(bool tool) { return make_work_tree(tool, {Kind::WALK, Kind::SOW}); }
BehaviourNode* make_reapbehaviour(bool tool) { return make_work_tree(tool, {Kind::WALK, Kind::REAP}); }
BehaviourNode* make_gatherbehaviour(bool tool) { return make_work_tree(tool, {Kind::WALK, Kind::GATHER}); }
BehaviourNode* make_woodcutbehaviour(bool tool) { return make_work_tree(tool, {Kind::WALK, Kind::WOOD_CUT}); }
BehaviourNode* make_mineorebehaviour(bool tool) { return make_work_tree(tool, {Kind::WALK, Kind::MINE_ORE}); }
// The Attack node moves the elf itself: no Walk of its own.
BehaviourNode* make_huntbehaviour(bool tool) { return make_work_tree(tool, {Kind::ATTACK}); }
BehaviourNode* make_haulbehaviour() {
    return make_work_tree(false, {Kind::WALK, Kind::ITEM_PICKUP, Kind::WALK, Kind::ITEM_DROP});
}
BehaviourNode* make_exchange_withdraw_behaviour() { return make_work_tree(false, {Kind::WALK, Kind::ITEM_DROP}); }
BehaviourNode* make_eatbehaviour() { return make_work_tree(false, {Kind::WALK, Kind::EAT}); }
BehaviourNode* make_sleepbehaviour() { return make_work_tree(false, {Kind::WALK, Kind::SLEEP}); }

// Frees children before their parent and accepts null. The delete switch must match
// make_behaviour_node's switch, so each derived node is deleted through its own type.
void destroy_behaviour(BehaviourNode* node) {
    if (node == nullptr) return;
    for (BehaviourNode* child : node->children) destroy_behaviour(child);
    switch (node->type) {
        case Kind::WALK: delete static_cast<WalkNode*>(node); break;
        case Kind::ATTACK: delete static_cast<AttackNode*>(node); break;
        default: delete node; break;
    }
}

BehaviourReturnType update_node(Elf* elf, BehaviourNode* node, f32 dt) {
    // Every leaf works on the task as it is now; nothing is kept between ticks.
    Task* task = get_task(elf->taskid);
    // Composite kinds ignore the fetched task. HAUL, and any kind not listed here, falls through
    // to FAILURE.
    switch (node->type) {
        case Kind::ROOT: return update_root(elf, node, dt);
        case Kind::SEQUENCE: return update_sequence(elf, node, dt);
        case Kind::SELECTOR: return update_selector(elf, node, dt);
        case Kind::WALK: return update_walk_node(elf, static_cast<WalkNode*>(node), task, dt);
        case Kind::WOOD_CUT: return update_woodcut_node(elf, task);
        case Kind::MINE_ORE: return update_mineore_node(elf, task);
        case Kind::BUILD: return update_build_node(elf, task, dt);
        case Kind::SOW: return update_sow_node(elf, task, dt);
        case Kind::REAP: return update_reap_node(elf, task);
        case Kind::GATHER: return update_gather_node(elf, task);
        case Kind::SET_RECIPE: return update_set_recipe_node(elf, task);
        case Kind::CRAFT: return update_craft_node(elf, task, dt);
        case Kind::EQUIP_TOOL: return update_equip_tool_node(elf, task);
        case Kind::ITEM_PICKUP: return update_item_pickup_node(elf, task);
        case Kind::ITEM_DROP: return update_item_drop_node(elf, task);
        case Kind::ATTACK: return update_attack_node(elf, static_cast<AttackNode*>(node), task, dt);
        case Kind::EAT: return update_eat_node(elf, task);
        case Kind::SLEEP: return update_sleep_node(elf, task);
        case Kind::HAUL: break;
    }
    return Result::FAILURE;
}

// Tries the neighbours in the order +x, -x, +y, -y and returns the first traversable one whose
// chunk is in the tile's own chunk group. The default AdjacentTile means the tile's chunk is not
// loaded or no neighbour qualifies.
AdjacentTile find_worker_local_adjacent_traversable_tile(world_tile tile) {
    const Chunk* chunk = get_chunk(tile);
    if (chunk == nullptr) return {};
    const world_tile neighbours[] = {
        {tile.x + 1, tile.y}, {tile.x - 1, tile.y}, {tile.x, tile.y + 1}, {tile.x, tile.y - 1}};
    for (const world_tile neighbour : neighbours) {
        const Chunk* other = get_chunk(neighbour);
        if (other == nullptr || other->chunk_group != chunk->chunk_group) continue;
        if (is_traversable(neighbour)) return {neighbour, true};
    }
    return {};
}

// True only when the elf's entry in entity_index names the same chunk group as the tile's chunk. A
// null elf, an unloaded chunk or an elf missing from the index gives false.
bool walk_interaction_target_is_worker_local(const Elf* elf, world_tile tile) {
    if (elf == nullptr) return false;
    const Chunk* chunk = get_chunk(tile);
    if (chunk == nullptr) return false;
    const Tilemap& map = world_tilemap();
    const auto found = map.entity_index.find(elf->id);
    return found != map.entity_index.end() && found->second == chunk->chunk_group;
}

// The fixed name is copied byte by byte into the entry's name array. This tree's root is a bare
// SEQUENCE, not the ROOT-and-SEQUENCE frame of the work trees, and the returned pointer is to the
// copy stored in the registry.
BehaviourTreeEntry* make_behaviour_tree() {
    BehaviourTreeEntry entry;
    std::memcpy(entry.name.data(), BEHAVIOUR_TREE_NAME.data(), BEHAVIOUR_TREE_NAME.size());
    entry.root = make_behaviour_node(Kind::SEQUENCE);
    tree_registry().push_back(entry);
    return &tree_registry().back();
}

s64 behaviour_tree_registry_size() { return static_cast<s64>(tree_registry().size()); }

// Each registered tree is freed before the list is emptied. The reset runs with the WORLD
// lifetime, at the tables order.
void reset_behaviour_tree_registry() {
    for (BehaviourTreeEntry& entry : tree_registry()) destroy_behaviour(entry.root);
    tree_registry().clear();
}
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_TABLES, reset_behaviour_tree_registry);

// Fills the function pointers so that other code reaches these builders, update_node and
// destroy_behaviour through elf_work_call_sites.
void install_behaviour_elf_work_call_sites() {
    ElfWorkCallSites& sites = elf_work_call_sites();
    sites.make_buildbehaviour = &make_buildbehaviour;
    sites.make_craftbehaviour = &make_craftbehaviour;
    sites.make_sowbehaviour = &make_sowbehaviour;
    sites.make_gatherbehaviour = &make_gatherbehaviour;
    sites.make_reapbehaviour = &make_reapbehaviour;
    sites.make_woodcutbehaviour = &make_woodcutbehaviour;
    sites.make_mineorebehaviour = &make_mineorebehaviour;
    sites.make_huntbehaviour = &make_huntbehaviour;
    sites.make_haulbehaviour = &make_haulbehaviour;
    sites.make_exchange_withdraw_behaviour = &make_exchange_withdraw_behaviour;
    sites.make_eatbehaviour = &make_eatbehaviour;
    sites.make_sleepbehaviour = &make_sleepbehaviour;
    sites.update_node = &update_node;
    sites.destroy_behaviour = &destroy_behaviour;
}

}  // namespace tamrik
