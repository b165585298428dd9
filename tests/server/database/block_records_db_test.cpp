/*
 * Checks how blocks are written to and read from the real database, and how stored rows become
 * live blocks again. BlockRowsTest writes a player-owned Tree and a world-generated Bush through
 * the upsert, override, tombstone and delete writers. It reads each row back as strings through
 * ROW_QUERY, or counts rows through value. Its other cases cover skipped ids, a pipeline that only
 * marks blocks dirty, failure logging and an unseeded class. BlockNeededMaterials checks the JSON
 * form of the eight material slots. BlockInjection places rows into a fresh chunk, both as new
 * blocks and over blocks already there.
 */
#include "server/database/block_records.h"
#include "server/adapters/persistence/object_writes.h"
#include "server/adapters/persistence/row_injection.h"

#include "game/world/block_placement.h"
#include "game/world/chunk.h"
#include "tests/server/database/flush_test_support.h"
#include "tests/support/log_capture.h"

namespace tamrik::test {
namespace {

// The query ends in "b.id = ", so each caller appends the id text. coalesce turns a null owner or
// generator_version into the string NULL, so whole rows compare as plain strings in the column
// order the expected Row vectors use.
constexpr const char* ROW_QUERY =
    "SELECT b.id, t.name, coalesce(b.owner_id::text, 'NULL'), b.x, b.y, b.health, b.state, b.build_progress, "
    "b.needed_materials::text, b.data::text, b.generated, b.deleted, coalesce(b.generator_version::text, 'NULL') "
    "FROM blocks b JOIN block_types t ON t.id = b.block_type WHERE b.id = ";

using Row = std::vector<std::string>;

// Slots 0 and 3 hold real amounts, while slots 5 and 6 lack an amount or a class. The first test
// expects only the Log 4 and Gold 2 entries in needed_materials, and material and
// economic_producer_id in the data column.
Tree owned_tree() {
    Tree tree;
    tree.id = block_id{100};
    tree.owner_id = player_id{1};
    tree.pos = world_tile{3, -4};
    tree.health = 80;
    tree.state = BLOCK_STATE::BUILDING;
    tree.build_progress = 0.25f;
    tree.needed_materials[0] = NeededMaterial{&type::Log, 4};
    tree.needed_materials[3] = NeededMaterial{&type::Gold, 2};
    tree.needed_materials[5] = NeededMaterial{&type::Log, 0};   // no amount: left out
    tree.needed_materials[6] = NeededMaterial{nullptr, 3};      // no class: left out
    tree.material = 64;
    tree.economic_producer_id = player_id{1};
    return tree;
}

// The id carries GENERATED_OBJECT_ID_BIT, which the override and tombstone writers require (the
// Wall case shows them skipping a plain id). With no owner set, its owner column reads NULL.
Bush generated_bush() {
    Bush bush;
    bush.id = block_id{GENERATED_OBJECT_ID_BIT | 77};
    bush.pos = world_tile{-10, 12};
    bush.health = 60;
    bush.bushstate = BUSH_STATE::GROWN;
    bush.growthprogress = 1.5f;
    bush.material = 9;
    return bush;
}

std::string id_text(u64 id) { return std::to_string(id); }

class BlockRowsTest : public PersistenceDbTest {};

// The three row forms, written synchronously (pipeline off), column by column.
TEST_F(BlockRowsTest, PlayerOverrideAndTombstoneRowsMatchTheirColumns) {
    // The player row is expected with state 4, build_progress 0.25, generated f, deleted f and no
    // generator_version.
    Tree tree = owned_tree();
    ASSERT_TRUE(db_upsert_block(db, &tree).ok);
    EXPECT_EQ(raw->rows(ROW_QUERY + id_text(100)),
              (std::vector<Row>{{"100", "Tree", "1", "3", "-4", "80", "4", "0.25",
                                 R"([{"amount": 4, "material": "Log"}, {"amount": 2, "material": "Gold"}])",
                                 R"({"material": 64, "economic_producer_id": 1})", "f", "f", "NULL"}}));

    Bush bush = generated_bush();
    const u64 bush_id = bush.id.value;
    // The override row differs from the player row: owner is NULL, generated is t,
    // generator_version is 1, and needed_materials is the empty array because the bush filled no
    // slot.
    ASSERT_TRUE(db_upsert_generated_block_override(db, &bush).ok);
    EXPECT_EQ(raw->rows(ROW_QUERY + id_text(bush_id)),
              (std::vector<Row>{{id_text(bush_id), "Bush", "NULL", "-10", "12", "60", "0", "0", "[]",
                                 R"({"material": 9, "bushstate": "GROWN", "growthprogress": 1.5})", "t", "f",
                                 "1"}}));

    // A tombstone keeps the row and sets deleted to t, taking health 0 and state 2 from the edited
    // bush, while the data column stays as the override wrote it.
    bush.health = 0;
    bush.state = BLOCK_STATE::DESTROYED;
    ASSERT_TRUE(db_tombstone_generated_block(db, &bush).ok);
    EXPECT_EQ(raw->rows(ROW_QUERY + id_text(bush_id)),
              (std::vector<Row>{{id_text(bush_id), "Bush", "NULL", "-10", "12", "0", "2", "0", "[]",
                                 R"({"material": 9, "bushstate": "GROWN", "growthprogress": 1.5})", "t", "t",
                                 "1"}}));

    // A player row is removed outright rather than tombstoned, and the count query confirms no row
    // remains.
    ASSERT_TRUE(db_delete_block(db, block_id{100}).ok);
    EXPECT_EQ(value("SELECT count(*) FROM blocks WHERE id = 100"), "0");
    EXPECT_TRUE(db_delete_block(db, block_id{100}).ok) << "deleting a missing row succeeds";
}

// Id 55 lacks GENERATED_OBJECT_ID_BIT, so both generated writers return ok yet write nothing, each
// logging its own skip line with id and type.
TEST_F(BlockRowsTest, OverrideAndTombstoneSkipIdsThatAreNotWorldGenerated) {
    LogCapture log;
    Wall wall;
    wall.id = block_id{55};
    ASSERT_TRUE(db_upsert_generated_block_override(db, &wall).ok);
    ASSERT_TRUE(db_tombstone_generated_block(db, &wall).ok);
    EXPECT_EQ(value("SELECT count(*) FROM blocks"), "0");
    EXPECT_TRUE(log.contains("upsert.blocks.generated skipped non-deterministic id=55 type=Wall"));
    EXPECT_TRUE(log.contains("upsert.blocks.generated tombstone skipped non-deterministic id=55 type=Wall"));
}

// With the pipeline running and no flush open, an upsert sends nothing. It marks the block dirty
// and records id 100 in block_dirty_ids, so open_batch_statements stays 0.
TEST_F(BlockRowsTest, PipelineOutsideAFlushMarksTheBlockInsteadOfSending) {
    start_pipeline();
    Tree tree = owned_tree();
    ASSERT_TRUE(db_upsert_block(db, &tree).ok);
    EXPECT_EQ(db.open_batch_statements, 0);
    EXPECT_TRUE(block_persistence_is_dirty(&tree));
    EXPECT_EQ(db.block_dirty_ids, std::vector<u64>{100});

    // A delete is queued at once, outside a flush too.
    ASSERT_TRUE(db_delete_block(db, block_id{100}).ok);
    EXPECT_EQ(db.open_batch_statements, 1);
}

// The NOT VALID check leaves existing rows alone but refuses new rows, and the tree's health is
// 80. The outcome error must start with the label prefix, and exactly one context line must name
// id, type, owner and position and carry the data as hex.
TEST_F(BlockRowsTest, SynchronousFailureReportsTheLabelsAndAContextLine) {
    LogCapture log;
    raw->exec("ALTER TABLE blocks ADD CONSTRAINT low_health CHECK (health < 50) NOT VALID");
    Tree tree = owned_tree();
    DbOutcome outcome = db_upsert_block(db, &tree);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.rfind("upsert.blocks failed: ", 0), 0u) << outcome.error;
    auto context = log.starting_with("upsert.blocks context id=100 type=Tree owner=1 pos=(3, -4)");
    ASSERT_EQ(context.size(), 1u);
    EXPECT_NE(context[0].find("data_hex=7b"), std::string::npos) << context[0];
}

// Emptying by_name makes the Tree class unknown, and the exact error text shows the refusal comes
// from the registry lookup.
TEST_F(BlockRowsTest, UnseededClassIsRefusedWithoutAStatement) {
    db.block_registry.by_name.clear();
    Tree tree = owned_tree();
    DbOutcome outcome = db_upsert_block(db, &tree);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "upsert.blocks: unknown block_type Tree (not seeded)");
}

// After the round trip the two dropped slots do not come back: Log 4 and Gold 2 sit in slots 0 and
// 1, and slot 2 is left with amount 0.
TEST(BlockNeededMaterials, JsonRoundTripAndBadInput) {
    Tree tree = owned_tree();
    std::string text = block_needed_materials_to_json(&tree);
    DbRead<std::array<NeededMaterial, 8>> read = block_needed_materials_from_json(text);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value()[0].material, &type::Log);
    EXPECT_EQ(read.value()[0].amount, 4);
    EXPECT_EQ(read.value()[1].material, &type::Gold) << "used slots are packed in slot order";
    EXPECT_EQ(read.value()[2].amount, 0);

    // This builds ten Berry entries with amounts 1 to 10. Slot 7 holding amount 8 shows the first
    // eight are read in order and the last two are ignored.
    std::string ten = "[";
    for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + R"({"material":"Berry","amount":)" +
                                       std::to_string(i + 1) + "}";
    ten += "]";
    read = block_needed_materials_from_json(ten);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value()[7].amount, 8) << "only eight slots are read";

    // An unknown material name is not an error: the slot gets type::Empty and keeps its amount of
    // 3.
    read = block_needed_materials_from_json(R"([{"material":"NoSuchItem","amount":3}])");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value()[0].material, &type::Empty);
    EXPECT_EQ(read.value()[0].amount, 3);

    read = block_needed_materials_from_json("");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value()[0].amount, 0);
    // A failed read hands back no slots at all, only why.
    read = block_needed_materials_from_json("not json");
    EXPECT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "needed_materials is not a JSON array");
    // An array element that is not an object fails the whole read, and the message names its
    // index, here 0.
    read = block_needed_materials_from_json("[3]");
    EXPECT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "needed_materials entry 0 is not an object");
}

}  // namespace
}  // namespace tamrik::test

namespace tamrik::test {
namespace {

// Stored rows become live blocks in a chunk of the world map.
class BlockInjection : public ::testing::Test {
protected:
    // Every test starts from an empty chunk map with only chunk 0,0, so tiles and ids never carry
    // over between tests.
    void SetUp() override {
        reset_tilemap_chunks();
        chunk = init_chunk(chunk_key{0, 0});
        ASSERT_NE(chunk, nullptr);
    }
    void TearDown() override { reset_tilemap_chunks(); }

    // The row is a Tree at tile 3,4 with owner 1 and health 33. Each caller picks the id and the
    // raw data text.
    BlockRowValues tree_row(u64 id, std::string_view data) {
        BlockRowValues row;
        row.block_type = &type::Tree;
        row.id = block_id{id};
        row.owner_id = player_id{1};
        row.pos = world_tile{3, 4};
        row.health = 33;
        row.data = data;
        return row;
    }
    Chunk* chunk = nullptr;
};

TEST_F(BlockInjection, RowColumnsWinAndBadDataKeepsTheDefaults) {
    // before is the block id counter. Injecting the non-generated id before+500 moves the counter
    // to one past it, before+501.
    u64 before = object_id_counters().block.load();
    // The JSON sets material and economic_producer_id, and its "id": 1 is not used: the block is
    // found under the row's id.
    ASSERT_TRUE(db_inject_block(chunk, tree_row(before + 500, R"({"material": 7, "id": 1, "economic_producer_id": 2})")));
    auto* tree = static_cast<Tree*>(find_block_by_id(&chunk->blocks, block_id{before + 500}));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->material, 7);
    EXPECT_EQ(tree->economic_producer_id, player_id{2});
    EXPECT_EQ(tree->health, 33) << "row columns are stored over the JSON";
    EXPECT_EQ(tree->revision, 1u);
    EXPECT_EQ(object_id_counters().block.load(), before + 501);

    // The second row targets the same tile 3,4. The refusal leaves the counter at before+501.
    EXPECT_FALSE(db_inject_block(chunk, tree_row(before + 600, "{}"))) << "occupied tile";
    EXPECT_EQ(object_id_counters().block.load(), before + 501);

    // A generated bush with unparsable data is still injected, keeping default bushstate GROWING
    // and material 64. Its generated id leaves the counter alone.
    BlockRowValues bush;
    bush.block_type = &type::Bush;
    bush.id = block_id{GENERATED_OBJECT_ID_BIT | 1};
    bush.pos = world_tile{5, 5};
    bush.data = "not json";
    ASSERT_TRUE(db_inject_block(chunk, bush));
    auto* stored = static_cast<Bush*>(find_block_by_id(&chunk->blocks, bush.id));
    EXPECT_EQ(stored->bushstate, BUSH_STATE::GROWING);
    EXPECT_EQ(stored->material, 64);
    EXPECT_EQ(object_id_counters().block.load(), before + 501) << "generated ids never move the counter";
}

// A generated Tree already sits at 6,7 with producer 4 and revision 9. Applying a row copies
// health and material onto it but keeps revision 9 and the producer.
TEST_F(BlockInjection, OverrideTakesReplicatedMembersOnly) {
    Tree live;
    live.id = block_id{GENERATED_OBJECT_ID_BIT | 8};
    live.pos = world_tile{6, 7};
    live.economic_producer_id = player_id{4};
    live.revision = 9;
    ASSERT_TRUE(insert_block_into_world_storage(chunk, live));

    BlockRowValues row;
    row.block_type = &type::Tree;
    row.id = live.id;
    row.pos = live.pos;
    row.health = 12;
    row.data = R"({"material": 3, "economic_producer_id": 0})";
    ASSERT_TRUE(db_apply_block_to_existing(chunk, row));
    auto* tree = static_cast<Tree*>(find_block_by_id(&chunk->blocks, live.id));
    EXPECT_EQ(tree->health, 12);
    EXPECT_EQ(tree->material, 3);
    EXPECT_EQ(tree->economic_producer_id, player_id{4}) << "not replicated: kept";
    EXPECT_EQ(tree->revision, 9u);

    // A row whose tile or class differs from the live block is refused, and nothing from it is
    // applied: health stays 12, not 1.
    row.pos = world_tile{6, 8};
    row.health = 1;
    EXPECT_FALSE(db_apply_block_to_existing(chunk, row)) << "another tile";
    EXPECT_EQ(tree->health, 12);
    row.pos = live.pos;
    row.block_type = &type::Bush;
    EXPECT_FALSE(db_apply_block_to_existing(chunk, row)) << "another class";

    // A refused row leaves a workshop's craft orders where they were.
    Workshop workshop;
    workshop.id = block_id{GENERATED_OBJECT_ID_BIT | 9};
    workshop.pos = world_tile{1, 1};
    workshop.orders.resize(2);
    ASSERT_TRUE(insert_block_into_world_storage(chunk, workshop));
    row.block_type = &type::Workshop;
    row.id = workshop.id;
    row.pos = world_tile{1, 2};
    row.data = "";
    EXPECT_FALSE(db_apply_block_to_existing(chunk, row)) << "another tile";
    EXPECT_EQ(static_cast<Workshop*>(find_block_by_id(&chunk->blocks, workshop.id))->orders.size(), 2u);
}

}  // namespace
}  // namespace tamrik::test
