// The drop node at an exchange with the market's own deliveries: a deposit
// that splits the carried stack (into a new asset stack or merged into one
// held there) and its undo when the rest cannot be put down, and
// withdrawals the exchange refuses. Tasks come from the exchange requests
// and run through the elf's own update, so their end is the task system's.
#include <gtest/gtest.h>

#include <vector>

#include "game/behaviour/behaviour.h"
#include "game/behaviour/behaviour_nodes.h"
#include "game/economy/exchange_assets.h"
#include "game/economy/exchange_lifecycle.h"
#include "game/economy/exchange_requests.h"
#include "game/simulation/exchange_commands.h"
#include "tests/game/task/task_test_support.h"

namespace tamrik {
namespace {

using Result = BehaviourReturnType;
using OP = CommittedWorldOperation;
using KIND = CommittedWorldObjectKind;

constexpr f32 STEP = 1.0f / 240.0f;
constexpr player_id OWNER{1};
constexpr s64 MAX_TASK_STEPS = 240 * 60;
const world_tile EXCHANGE_TILE{12, 12};

ItemSpawnResult refusing_attach(ItemStack*, ItemOwner, world_tile) {
    return item_spawn_failure(ItemSpawnError::STORAGE_INSERT_FAILED);
}

class BehaviourExchangeTest : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        install_behaviour_elf_work_call_sites();
        saved_deliveries_ = behaviour_exchange_call_sites();
        saved_release_ = release_exchange_asset_call_site();
        behaviour_exchange_call_sites() = {&exchange_deposit_delivery, &exchange_withdrawal_delivery};
        install_exchange_task_services();
        release_exchange_asset_call_site() = &exchange_withdrawal_cancelled;
        world_tilemap().chunk_teardown_hook = &deinit_chunk_exchanges;
        player_ = make_working_player(OWNER);
        make_grouped_chunk(chunk_key{0, 0});
        Exchange* exchange = place_block<Exchange>(EXCHANGE_TILE, player_id{9});
        ASSERT_NE(exchange, nullptr);
        exchange->state &= ~BLOCK_STATE::BUILDING;
        exchange_id_ = exchange->id;
    }

    void TearDown() override {
        behaviour_exchange_call_sites() = saved_deliveries_;
        release_exchange_asset_call_site() = saved_release_;
        exchange_task_services() = ExchangeTaskServices{};
        exchange_asset_attach() = &exchange_asset_attach_default;
        TaskTest::TearDown();
        world_tilemap().chunk_teardown_hook = nullptr;
    }

    Exchange* exchange() { return get_exchange_from_chunk(EXCHANGE_TILE, exchange_id_); }
    s64 assets(player_id owner, Type item_class, bool reserved) {
        return exchange_asset_amount(exchange(), owner, item_class, reserved);
    }
    // A free stack of the owner attached straight to the exchange's slots.
    item_id hold_at_exchange(player_id owner, Type item_class, s64 count) {
        ItemStack stack = create_item_stack(item_class, count, item_id{}, owner);
        const ItemSpawnResult attached =
            attach_item_stack_mutation(&stack, item_owner_exchange(exchange_id_), EXCHANGE_TILE, 0, true);
        EXPECT_TRUE(attached.ok);
        return attached.id;
    }
    ChunkGroup& group() { return *get_chunk_group(EXCHANGE_TILE); }

    // Every journal emptied, so later checks see only what follows.
    void forget_journals() {
        for (ChunkGroup& g : world_tilemap().groups) clear_committed_change_journal(&g.committed_changes);
        clear_committed_change_journal(global_committed_changes());
    }
    const CommittedWorldChange* recorded(KIND kind, u64 id, u64 scope = 0) {
        if (const CommittedWorldChange* c = find_committed_world_change(global_committed_changes(), kind, id, scope)) {
            return c;
        }
        for (const ChunkGroup& g : world_tilemap().groups) {
            if (const CommittedWorldChange* c = find_committed_world_change(&g.committed_changes, kind, id, scope)) {
                return c;
            }
        }
        return nullptr;
    }
    s64 journal_size() {
        s64 size = static_cast<s64>(global_committed_changes()->changes.size());
        for (const ChunkGroup& g : world_tilemap().groups) size += static_cast<s64>(g.committed_changes.changes.size());
        return size;
    }

    // The units of the class lying on the ground at the tile.
    s64 on_ground(world_tile tile, Type item_class) {
        s64 count = 0;
        for (const ItemSlot& slot : group().world_item_slots.slots) {
            const ItemStack* stack = slot_get_stack(&slot);
            if (stack != nullptr && slot.pos == tile && stack->item_type == item_class &&
                !has_flag(stack->state, ITEM_STATE::DESTROYED)) {
                count += stack->count;
            }
        }
        return count;
    }

    // The one task the last request made (the newest id).
    Task* newest_task(Player* player) {
        Task* task = get_task(task_id{object_id_counters().task.load() - 1});
        EXPECT_NE(task, nullptr);
        if (task != nullptr) {
            EXPECT_EQ(task->owner_id, player->id);
        }
        return task;
    }

    // Steps the elf through its own update until its task is gone.
    s64 run_elf(Elf* elf) {
        for (s64 step = 1; step <= MAX_TASK_STEPS; ++step) {
            update(elf, STEP);
            if (elf->taskid.value == 0) return step;
        }
        return MAX_TASK_STEPS;
    }

    // The elf takes the task (unless the request's wake-up already gave it).
    void take(Elf* elf, Task* task) {
        if (elf->taskid.value == 0) {
            EXPECT_TRUE(task_assign(task, elf));
        }
        EXPECT_EQ(elf->taskid, task->id);
    }
    Elf* elf_for(Task* task, world_tile tile, player_id owner = OWNER) {
        Elf* elf = make_task_elf(tile, owner);
        take(elf, task);
        return elf;
    }

    Player* player_ = nullptr;
    block_id exchange_id_{};
    BehaviourExchangeCallSites saved_deliveries_;
    ReleaseExchangeAsset saved_release_ = nullptr;
};

// A case of the deposit: the owner holds no logs at the exchange yet, or a
// free stack of them (the share is a stack of its own beside it: an exchange
// holder never merges on attach).
struct DepositCase {
    player_id owner;
    s64 held_before;
};
const DepositCase DEPOSIT_CASES[] = {{OWNER, 0}, {player_id{2}, 4}};

// 3 of a stack of 5 go in; the 2 left lie where the elf stands, free.
TEST_F(BehaviourExchangeTest, ADepositSplitsTheCarriedStackAndTheRestLiesFree) {
    for (const DepositCase& c : DEPOSIT_CASES) {
        SCOPED_TRACE(testing::Message() << "held before " << c.held_before);
        Player* player = c.owner == OWNER ? player_ : make_working_player(c.owner);
        const item_id held_stack = c.held_before > 0 ? hold_at_exchange(c.owner, &type::Log, c.held_before) : item_id{};
        const ItemSpawnResult logs = spawn_log(world_tile{3, 4}, 5, c.owner);
        ASSERT_TRUE(logs.ok);
        ASSERT_EQ(exchange_request_deposit(exchange(), player, &type::Log, 3), EXCHANGE_ACTION_RESULT::TASK_CREATED);
        Task* task = newest_task(player);
        ASSERT_EQ(task->task_type, &type::ExchangeDepositTask);
        EXPECT_TRUE(has_flag(get_item(logs.id)->state, ITEM_STATE::RESERVED));
        const task_id id = task->id;
        Elf* elf = elf_for(task, world_tile{2, 12}, c.owner);
        const s64 slots_before = static_cast<s64>(exchange()->item_slots.slots.size());
        forget_journals();

        run_elf(elf);
        EXPECT_EQ(elf->taskid, task_id{});
        EXPECT_EQ(elf->state, ELF_STATE::IDLE);
        EXPECT_EQ(elf->behaviour, nullptr);
        const world_tile elf_tile = world_to_tile(elf->p);
        EXPECT_NE(elf_tile, EXCHANGE_TILE);
        // The carried stack is the rest: free, on the ground at the elf.
        const ItemStack* rest = get_item(logs.id);
        ASSERT_NE(rest, nullptr);
        EXPECT_EQ(rest->count, 2);
        EXPECT_EQ(rest->state, ITEM_STATE::NONE);
        EXPECT_EQ(get_item_owner(logs.id)->kind, OWNER_KIND::CHUNK_GROUP);
        EXPECT_EQ(*get_item_pos(logs.id), elf_tile);
        EXPECT_FALSE(elf_has_cargo(elf));
        EXPECT_EQ(assets(c.owner, &type::Log, false), c.held_before + 3);
        EXPECT_EQ(assets(c.owner, &type::Log, true), 0);
        EXPECT_EQ(static_cast<s64>(exchange()->item_slots.slots.size()), slots_before + 1);

        // The journal: the assets change, the share's CREATE (the stack held
        // before is untouched), the rest's MOVE, the task's end.
        ASSERT_NE(recorded(KIND::EXCHANGE_ASSETS, c.owner.value, exchange_id_.value), nullptr);
        std::vector<item_id> held;
        exchange_player_stacks(exchange(), c.owner, &type::Log, false, held);
        ASSERT_EQ(held.size(), c.held_before > 0 ? 2u : 1u);
        for (const item_id stack : held) {
            const CommittedWorldChange* change = recorded(KIND::ITEM, stack.value);
            if (stack == held_stack) {
                EXPECT_EQ(change, nullptr);
            } else {
                ASSERT_NE(change, nullptr);
                EXPECT_EQ(change->operation, OP::CREATE);
            }
        }
        const CommittedWorldChange* moved = recorded(KIND::ITEM, logs.id.value);
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(moved->operation, OP::MOVE);
        const CommittedWorldChange* ended = recorded(KIND::TASK, id.value);
        ASSERT_NE(ended, nullptr);
        EXPECT_EQ(ended->operation, OP::DESTROY);
        EXPECT_EQ(item_links_fault(), "");
    }
}

// A deposit of the whole carried stack moves that stack into the exchange,
// its reservation cleared; nothing is left on the ground.
TEST_F(BehaviourExchangeTest, ADepositOfTheWholeStackMovesItIn) {
    const ItemSpawnResult logs = spawn_log(world_tile{3, 4}, 5, OWNER);
    ASSERT_EQ(exchange_request_deposit(exchange(), player_, &type::Log, 5), EXCHANGE_ACTION_RESULT::TASK_CREATED);
    Task* task = newest_task(player_);
    const task_id id = task->id;
    Elf* elf = elf_for(task, world_tile{2, 12});
    forget_journals();

    run_elf(elf);
    EXPECT_EQ(elf->taskid, task_id{});
    EXPECT_EQ(elf->behaviour, nullptr);
    const ItemStack* moved = get_item(logs.id);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->count, 5);
    EXPECT_EQ(moved->state, ITEM_STATE::NONE);
    EXPECT_EQ(get_item_owner(logs.id)->kind, OWNER_KIND::EXCHANGE);
    EXPECT_EQ(get_item_owner(logs.id)->key, exchange_id_.value);
    EXPECT_EQ(on_ground(world_to_tile(elf->p), &type::Log), 0);
    EXPECT_EQ(assets(OWNER, &type::Log, false), 5);
    ASSERT_NE(recorded(KIND::ITEM, logs.id.value), nullptr);
    EXPECT_EQ(recorded(KIND::ITEM, logs.id.value)->operation, OP::MOVE);
    EXPECT_NE(recorded(KIND::EXCHANGE_ASSETS, OWNER.value, exchange_id_.value), nullptr);
    ASSERT_NE(recorded(KIND::TASK, id.value), nullptr);
    EXPECT_EQ(recorded(KIND::TASK, id.value)->operation, OP::DESTROY);
    EXPECT_EQ(item_links_fault(), "");
}

// The exchange refuses the share (its attach fails): the carried stack
// keeps its count and reservation, the exchange gains nothing and nothing is
// recorded by the drop; the task fails as a haul and its cancellation puts
// the stack down free where the elf stands.
TEST_F(BehaviourExchangeTest, ADepositTheExchangeRefusesLeavesTheStackAndFailsTheHaul) {
    for (const DepositCase& c : DEPOSIT_CASES) {
        SCOPED_TRACE(testing::Message() << "held before " << c.held_before);
        Player* player = c.owner == OWNER ? player_ : make_working_player(c.owner);
        if (c.held_before > 0) hold_at_exchange(c.owner, &type::Log, c.held_before);
        const ItemSpawnResult logs = spawn_log(world_tile{3, 4}, 5, c.owner);
        ASSERT_EQ(exchange_request_deposit(exchange(), player, &type::Log, 3), EXCHANGE_ACTION_RESULT::TASK_CREATED);
        auto* task = static_cast<ExchangeDepositTask*>(newest_task(player));
        const task_id id = task->id;
        Elf* elf = elf_for(task, world_tile{11, 12}, c.owner);
        ASSERT_TRUE(transfer_item_between_owners(logs.id, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
        task->haul_state = HAUL_STATE::HAULING;
        const ItemStack carried = *get_item(logs.id);
        const s64 slots_before = static_cast<s64>(exchange()->item_slots.slots.size());
        forget_journals();

        exchange_asset_attach() = &refusing_attach;
        BehaviourNode* drop = make_behaviour_node(BEHAVIOUR_NODE_KIND::ITEM_DROP);
        EXPECT_EQ(update_node(elf, drop, STEP), Result::FAILURE);
        destroy_behaviour(drop);
        exchange_asset_attach() = &exchange_asset_attach_default;
        const ItemStack* kept = get_item(logs.id);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->count, carried.count);
        EXPECT_EQ(kept->state, carried.state);
        EXPECT_EQ(kept->revision, carried.revision);
        EXPECT_EQ(get_item_owner(logs.id)->key, elf->id.value);
        EXPECT_EQ(assets(c.owner, &type::Log, false), c.held_before);
        EXPECT_EQ(static_cast<s64>(exchange()->item_slots.slots.size()), slots_before);
        EXPECT_EQ(task->itemid, logs.id);
        EXPECT_EQ(task->haul_state, HAUL_STATE::HAULING);
        EXPECT_EQ(journal_size(), 0);
        EXPECT_EQ(item_links_fault(), "");

        // The same refusal met by the elf's tree at its last step (the elf
        // stands beside the exchange, the stack in hand).
        BehaviourNode* tree = make_behaviour_node(BEHAVIOUR_NODE_KIND::ROOT);
        append_behaviour_child(append_behaviour_child(tree, BEHAVIOUR_NODE_KIND::SEQUENCE),
                               BEHAVIOUR_NODE_KIND::ITEM_DROP);
        elf->behaviour = tree;
        elf->state = ELF_STATE::HAULING;
        task->state = TASK_STATE::RUNNING;
        exchange_asset_attach() = &refusing_attach;
        test::LogCapture capture;
        run_elf(elf);
        exchange_asset_attach() = &exchange_asset_attach_default;
        EXPECT_EQ(elf->behaviour, nullptr);
        EXPECT_EQ(elf->state, ELF_STATE::IDLE);
        EXPECT_EQ(capture.containing("reason=haul failed").size(), 1u);
        const CommittedWorldChange* ended = recorded(KIND::TASK, id.value);
        ASSERT_NE(ended, nullptr);
        EXPECT_EQ(ended->operation, OP::DESTROY);
        const ItemStack* released = get_item(logs.id);
        ASSERT_NE(released, nullptr);
        EXPECT_EQ(released->count, carried.count);
        EXPECT_FALSE(has_flag(released->state, ITEM_STATE::RESERVED));
        EXPECT_EQ(get_item_owner(logs.id)->kind, OWNER_KIND::CHUNK_GROUP);
        EXPECT_EQ(*get_item_pos(logs.id), world_to_tile(elf->p));
        EXPECT_EQ(assets(c.owner, &type::Log, false), c.held_before);
        EXPECT_EQ(recorded(KIND::EXCHANGE_ASSETS, c.owner.value, exchange_id_.value), nullptr);
        EXPECT_EQ(item_links_fault(), "");
    }
}

// Deposits that do not match what the elf carries fail without a line and
// change nothing: no amount, more than is carried, another player's stack,
// another class.
TEST_F(BehaviourExchangeTest, ADepositThatDoesNotMatchTheCarriedStackFailsSilently) {
    const ItemSpawnResult logs = spawn_log(world_tile{3, 4}, 5, OWNER);
    ASSERT_EQ(exchange_request_deposit(exchange(), player_, &type::Log, 3), EXCHANGE_ACTION_RESULT::TASK_CREATED);
    auto* task = static_cast<ExchangeDepositTask*>(newest_task(player_));
    Elf* elf = elf_for(task, world_tile{11, 12});
    ASSERT_TRUE(transfer_item_between_owners(logs.id, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
    task->haul_state = HAUL_STATE::HAULING;
    const ItemStack carried = *get_item(logs.id);
    const ExchangeDepositTask as_made = *task;
    struct Case {
        const char* name;
        void (*change)(ExchangeDepositTask* task);
    };
    const Case cases[] = {
        {"no amount", [](ExchangeDepositTask* t) { t->amount = 0; }},
        {"more than carried", [](ExchangeDepositTask* t) { t->amount = 6; }},
        {"another player's", [](ExchangeDepositTask* t) { t->owner_id = player_id{7}; }},
        {"another class", [](ExchangeDepositTask* t) { t->item_type_name = "Berry"; }},
    };
    BehaviourNode* drop = make_behaviour_node(BEHAVIOUR_NODE_KIND::ITEM_DROP);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        task->amount = as_made.amount;
        task->owner_id = as_made.owner_id;
        task->item_type_name = as_made.item_type_name;
        c.change(task);
        forget_journals();
        test::LogCapture capture;
        EXPECT_EQ(update_node(elf, drop, STEP), Result::FAILURE);
        EXPECT_TRUE(capture.texts().empty());
        const ItemStack* kept = get_item(logs.id);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->count, carried.count);
        EXPECT_EQ(kept->state, carried.state);
        EXPECT_EQ(get_item_owner(logs.id)->key, elf->id.value);
        EXPECT_EQ(task->itemid, logs.id);
        EXPECT_EQ(assets(OWNER, &type::Log, false), 0);
        EXPECT_EQ(journal_size(), 0);
    }
    destroy_behaviour(drop);
    task->amount = as_made.amount;
    task->owner_id = as_made.owner_id;
    task->item_type_name = as_made.item_type_name;
    EXPECT_EQ(item_links_fault(), "");
}

// Refusals leave every unit where it was: nothing consumed, nothing on the
// ground, nothing recorded.
TEST_F(BehaviourExchangeTest, AWithdrawalTheExchangeRefusesChangesNothing) {
    hold_at_exchange(OWNER, &type::Gold, 100);
    ASSERT_EQ(exchange_request_withdraw(exchange(), player_, &type::Gold, 30), EXCHANGE_ACTION_RESULT::TASK_CREATED);
    auto* task = static_cast<ExchangeWithdrawTask*>(newest_task(player_));
    Elf* elf = elf_for(task, world_tile{13, 13});
    const world_tile sides[] = {{EXCHANGE_TILE.x + 1, EXCHANGE_TILE.y},
                                {EXCHANGE_TILE.x - 1, EXCHANGE_TILE.y},
                                {EXCHANGE_TILE.x, EXCHANGE_TILE.y + 1},
                                {EXCHANGE_TILE.x, EXCHANGE_TILE.y - 1}};
    struct Case {
        const char* name;
        s64 amount;
        bool walled_in;
    };
    const Case cases[] = {
        {"more than is reserved", 31, false},
        {"no free side to put it on", 30, true},
    };
    BehaviourNode* drop = make_behaviour_node(BEHAVIOUR_NODE_KIND::ITEM_DROP);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        task->amount = c.amount;
        std::vector<block_id> walls;
        if (c.walled_in) {
            for (const world_tile side : sides) {
                const BlockSpawnResult wall = spawn_wall(OWNER, side);
                ASSERT_TRUE(wall.ok);
                walls.push_back(wall.id);
            }
        }
        forget_journals();
        test::LogCapture capture;
        EXPECT_EQ(update_node(elf, drop, STEP), Result::FAILURE);
        EXPECT_EQ(elf->state, ELF_STATE::HAULING);
        EXPECT_EQ(assets(OWNER, &type::Gold, true), 30);
        EXPECT_EQ(assets(OWNER, &type::Gold, false), 70);
        for (const world_tile side : sides) EXPECT_EQ(on_ground(side, &type::Gold), 0);
        EXPECT_EQ(journal_size(), 0);
        EXPECT_TRUE(capture.texts().empty());
        for (std::size_t i = 0; i < walls.size(); ++i) {
            Block* wall = get_block_from_chunk(sides[i], walls[i]);
            ASSERT_NE(wall, nullptr);
            ASSERT_TRUE(remove_wall_from_world(sides[i], wall->id));
        }
    }
    destroy_behaviour(drop);
    EXPECT_EQ(item_links_fault(), "");
}

// Through the elf's update: an exchange walled in on its four sides is still
// reached from a diagonal, the withdrawal is refused, the task fails as a
// haul and its cancellation gives the reserved units back as free ones.
TEST_F(BehaviourExchangeTest, ARefusedWithdrawalFailsItsTaskAndTheReservationIsReleased) {
    hold_at_exchange(OWNER, &type::Gold, 100);
    for (const world_tile side : {world_tile{EXCHANGE_TILE.x + 1, EXCHANGE_TILE.y},
                                  world_tile{EXCHANGE_TILE.x - 1, EXCHANGE_TILE.y},
                                  world_tile{EXCHANGE_TILE.x, EXCHANGE_TILE.y + 1},
                                  world_tile{EXCHANGE_TILE.x, EXCHANGE_TILE.y - 1}}) {
        ASSERT_TRUE(spawn_wall(OWNER, side).ok);
    }
    ASSERT_EQ(exchange_request_withdraw(exchange(), player_, &type::Gold, 30), EXCHANGE_ACTION_RESULT::TASK_CREATED);
    Task* task = newest_task(player_);
    const task_id id = task->id;
    Elf* elf = elf_for(task, world_tile{4, 4});
    forget_journals();
    test::LogCapture capture;

    run_elf(elf);
    EXPECT_EQ(elf->taskid, task_id{});
    EXPECT_EQ(elf->behaviour, nullptr);
    const world_tile stood = world_to_tile(elf->p);
    EXPECT_EQ(std::abs(stood.x - EXCHANGE_TILE.x), 1);
    EXPECT_EQ(std::abs(stood.y - EXCHANGE_TILE.y), 1);
    EXPECT_EQ(capture.containing("walk path failed").size(), 0u);
    EXPECT_EQ(capture.containing("reason=haul failed").size(), 1u);
    const Task* failed = get_task(id);
    if (failed != nullptr) {
        EXPECT_EQ(failed->state, TASK_STATE::CANCELLED);
    }
    EXPECT_EQ(assets(OWNER, &type::Gold, true), 0);
    EXPECT_EQ(assets(OWNER, &type::Gold, false), 100);
    s64 gold_lying = 0;
    for (const ItemStack& stack : group().item_pool.stacks) {
        if (stack.item_type == &type::Gold && get_item_owner(stack.id)->kind == OWNER_KIND::CHUNK_GROUP) {
            gold_lying += stack.count;
        }
    }
    EXPECT_EQ(gold_lying, 0);
    EXPECT_NE(recorded(KIND::EXCHANGE_ASSETS, OWNER.value, exchange_id_.value), nullptr);
    EXPECT_EQ(item_links_fault(), "");
}

}  // namespace
}  // namespace tamrik
