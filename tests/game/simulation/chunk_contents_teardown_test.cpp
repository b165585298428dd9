// A chunk's teardown releases what its workshops and exchanges hold (the
// workshop's orders and stacks, the exchange through its installed
// teardown), and a world reset starts the craft-order ids over.
#include <gtest/gtest.h>

#include <vector>

#include "../task/task_test_support.h"
#include "engine/lifetime.h"
#include "game/economy/exchange_lifecycle.h"
#include "game/simulation/chunk_contents_teardown.h"
#include "game/simulation/craft_order_commands.h"
#include "game/workshop/workshops.h"

namespace tamrik {
namespace {

// A function-local static list of the chunks passed to the exchange teardown hook. It is static so
// the lambda without captures can reach it.
std::vector<Chunk*>& exchange_teardowns() {
    static std::vector<Chunk*> chunks;
    return chunks;
}

class ChunkContentsTeardown : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        exchange_teardowns().clear();
        // The hook records the chunk and then calls deinit_chunk_exchanges, so the exchanges are
        // still released while the call is counted.
        chunk_exchange_teardown() = [](Chunk* chunk) {
            exchange_teardowns().push_back(chunk);
            deinit_chunk_exchanges(chunk);
        };
        // With this hook set, removing a chunk calls deinit_authoritative_chunk_contents on it.
        world_tilemap().chunk_teardown_hook = &deinit_authoritative_chunk_contents;
        make_grouped_chunk(chunk_key{0, 0});
    }
    // Puts back the defaults: no tilemap teardown hook, and deinit_chunk_exchanges as the exchange
    // teardown.
    void TearDown() override {
        world_tilemap().chunk_teardown_hook = nullptr;
        chunk_exchange_teardown() = &deinit_chunk_exchanges;
        TaskTest::TearDown();
    }
};

TEST_F(ChunkContentsTeardown, WorkshopsAndExchangesOfARemovedChunkAreReleased) {
    const BlockSpawnResult placed = spawn_workshop(player_id{7}, world_tile{8, 8}, WORKSHOP_TYPE::WOODWORK);
    ASSERT_TRUE(placed.ok);
    Workshop* workshop = get_workshop_from_chunk(world_tile{8, 8}, placed.id);
    // The craft order and the attached stack of 3 logs give the teardown something to release.
    // After the attach, the pool holds exactly one stack.
    workshop->orders.push_back(new_authoritative_craft_order(CRAFT_ORDER_TYPE::MANY, &type::Axe, 2));
    ItemStack stack = create_item_stack(&type::Log, 3, item_id{}, player_id{7});
    ASSERT_TRUE(
        attach_item_stack_mutation(&stack, item_owner_workshop(workshop->id), workshop->pos, 0, true).ok);
    ASSERT_TRUE(spawn_exchange(player_id{7}, world_tile{12, 12}).ok);
    ASSERT_EQ(pooled_stack_count(), 1);

    // The pointer is taken before removal and afterwards only compared as a value against the
    // recorded one.
    Chunk* chunk = get_chunk(chunk_key{0, 0});
    ASSERT_TRUE(remove_chunk(chunk_key{0, 0}));
    EXPECT_EQ(pooled_stack_count(), 0);
    EXPECT_EQ(exchange_teardowns(), (std::vector<Chunk*>{chunk}));
    EXPECT_EQ(get_chunk(chunk_key{0, 0}), nullptr);
}

TEST_F(ChunkContentsTeardown, AWorldResetStartsCraftOrderIdsOver) {
    (void)new_authoritative_craft_order(CRAFT_ORDER_TYPE::MANY, &type::Axe, 1);
    (void)new_authoritative_craft_order(CRAFT_ORDER_TYPE::MANY, &type::Axe, 1);
    // After two orders, the world reset makes the next craft order take id 1 again.
    reset_lifetime(Lifetime::WORLD);
    EXPECT_EQ(new_authoritative_craft_order(CRAFT_ORDER_TYPE::MANY, &type::Axe, 1).id.value, 1u);
}

}  // namespace
}  // namespace tamrik
