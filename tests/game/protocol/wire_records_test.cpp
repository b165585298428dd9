/*
 * Checks the generated wire writers and readers record by record. Each record writes its leading
 * type bytes and then its sent fields at fixed widths, and the reader must mirror the writer
 * exactly. Expected bytes come either from hex strings or from Wire, which appends one field at a
 * time. encode and decode run a record through a Packet, and expect_round_trip checks that reading
 * and writing again reproduces the bytes and uses every byte. Other tests pin the reader's
 * behaviour on bad input: counts that are negative or over 4096 are refused before any element is
 * read, a cut packet keeps what came before the cut, and unsent members keep their earlier values.
 */
#include "generated/wire_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/apollo_time.h"
#include "engine/context.h"
#include "game/protocol/player_contract.h"

namespace tamrik {
namespace {

using Bytes = std::vector<u8>;

// "05 0A 00" -> {0x05, 0x0A, 0x00}; "00*16" repeats a byte.
Bytes hex(std::string_view text) {
    Bytes out;
    std::size_t i = 0;
    while (i < text.size()) {
        // Spaces, commas and newlines only separate bytes; any other position must start a
        // two-digit hex pair.
        if (text[i] == ' ' || text[i] == ',' || text[i] == '\n') {
            ++i;
            continue;
        }
        const u8 byte = static_cast<u8>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
        i += 2;
        std::size_t repeat = 1;
        // An optional *count after a pair repeats it, so "00*7" appends seven zero bytes.
        if (i < text.size() && text[i] == '*') {
            std::size_t end = i + 1;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
            repeat = std::stoul(std::string(text.substr(i + 1, end - i - 1)));
            i = end;
        }
        out.insert(out.end(), repeat, byte);
    }
    return out;
}

template <class T>
Bytes encode(const T& record) {
    // Writes into a fresh packet and copies the bytes out into a vector, so the result does not
    // depend on the packet's buffer after the test's TearDown.
    Packet packet{};
    packet_write(&packet, record);
    return Bytes(packet.data, packet.data + packet.count);
}

template <class T>
bool decode(const Bytes& bytes, T* out, Packet* used = nullptr) {
    // When used is given it receives the reader state after the read, so tests can inspect
    // read_pos and failed.
    Packet packet{};
    packet_reader_init(&packet, bytes.data(), static_cast<s64>(bytes.size()));
    const bool ok = packet_read(&packet, out);
    if (used) *used = packet;
    return ok;
}

// Reading the bytes back and writing the result again gives the same bytes:
// every sent member survives the trip, at its width and place.
template <class T>
void expect_round_trip(const T& record) {
    const Bytes first = encode(record);
    T back;
    Packet used{};
    ASSERT_TRUE(decode(first, &back, &used));
    // A read_pos equal to the size shows that the reader consumed every byte, no more and no
    // fewer.
    EXPECT_EQ(used.read_pos, static_cast<s64>(first.size()));
    EXPECT_EQ(encode(back), first);
}

// Wire offsets are rarely 8-aligned, so the value is copied out with memcpy rather than read
// through a cast pointer.
s64 s64_at(const Bytes& bytes, std::size_t offset) {
    s64 v = 0;
    std::memcpy(&v, bytes.data() + offset, 8);
    return v;
}

// Expected bytes built field by field from the published layouts, independent
// of the writers: each call appends one field at its wire width, little-endian.
struct Wire {
    Bytes bytes;
    template <class T>
    Wire& raw(T value) {
        // Copies the value's bytes as they sit in memory; sizeof(T) fixes the width, so i32
        // appends 4 bytes and d appends 8.
        const u8* p = reinterpret_cast<const u8*>(&value);
        bytes.insert(bytes.end(), p, p + sizeof(T));
        return *this;
    }
    Wire& b(u8 v) { return raw(v); }
    Wire& i32(s32 v) { return raw(v); }
    Wire& f(f32 v) { return raw(v); }
    Wire& d(f64 v) { return raw(v); }
    Wire& i64(s64 v) { return raw(v); }
    Wire& text(std::string_view t) {
        // Text is an 8-byte length followed by the raw characters with no terminator, so "Io" adds
        // 10 bytes.
        i64(static_cast<s64>(t.size()));
        bytes.insert(bytes.end(), t.begin(), t.end());
        return *this;
    }
};

class WireRecordsTest : public ::testing::Test {
protected:
    // Packets grow in temporary storage; resetting it after each test keeps one test's buffers out
    // of the next.
    void TearDown() override { reset_temporary_storage(); }
};

// ---- items, stacks, slots, players ----------------------------------------

TEST_F(WireRecordsTest, ItemStackItemSlotAndItemGoldenBytes) {
    ItemStack stack;
    stack.id = item_id{10};
    stack.owner_id = player_id{3};
    stack.item_type = &type::Berry;
    stack.count = 5;
    stack.state = ITEM_STATE::RESERVED;
    stack.revision = 77;
    // 27 bytes: one leading byte, id and owner at 8 each, a one-byte item type, count at 8, and a
    // one-byte state; revision is not sent.
    const Bytes stack_bytes = hex("05, 0A 00*7, 03 00*7, 01, 05 00*7, 02");
    ASSERT_EQ(stack_bytes.size(), 27u);
    EXPECT_EQ(encode(stack), stack_bytes);

    ItemSlot slot;
    slot.owner.kind = OWNER_KIND::CHUNK_GROUP;
    slot.owner.key = 2;
    slot.pos = world_tile{-3, 7};
    slot.index = 0;
    slot.stack_id = item_id{10};
    slot.state = ITEM_SLOT_STATE::OCCUPIED;
    slot.pool_id = chunk_group_id{5};
    slot.pool_index = 9;
    // 42 bytes: owner kind (1), key (8), the two position halves as 8-byte signed values (so -3 is
    // FD then seven FF), index (8), stack id (8) and state (1). pool_id and pool_index are not on
    // the wire.
    const Bytes slot_bytes = hex("01, 02 00*7, FD FF*7, 07 00*7, 00*8, 0A 00*7, 04");
    ASSERT_EQ(slot_bytes.size(), 42u);
    EXPECT_EQ(encode(slot), slot_bytes);

    Axe axe;
    axe.tool.capability_count = 1;
    axe.tool.capabilities[0] = ToolCapability{TOOL_ACTION::WOODCUTTING, 2.0f, 1};
    for (int k = 1; k < 4; ++k) axe.tool.capabilities[k] = ToolCapability{TOOL_ACTION::NONE, 1.0f, 0};
    // All four capability rows are written even though capability_count is 1. Each row is an
    // action byte, a 4-byte float and a 4-byte int.
    EXPECT_EQ(encode(axe), hex("04 06 01, 01 00 00 00 40 01 00 00 00, 00 00 00 80 3F 00 00 00 00,"
                               "00 00 00 80 3F 00 00 00 00, 00 00 00 80 3F 00 00 00 00"));

    // Unsent members are never touched by a reader.
    ItemStack stack_back;
    stack_back.revision = 9;
    ASSERT_TRUE(decode(stack_bytes, &stack_back));
    EXPECT_EQ(stack_back.revision, 9u);
    EXPECT_EQ(stack_back.item_type, &type::Berry);
    // object_type is not read either; it keeps the value a fresh ItemStack starts with.
    EXPECT_EQ(stack_back.object_type, &type::ItemStack);
    ItemSlot slot_back;
    slot_back.pool_id = chunk_group_id{6};
    slot_back.pool_index = 11;
    ASSERT_TRUE(decode(slot_bytes, &slot_back));
    EXPECT_EQ(slot_back.pool_id, chunk_group_id{6});
    EXPECT_EQ(slot_back.pool_index, 11);
    // pos.x came from the bytes, while the pool fields kept the values set before the read.
    EXPECT_EQ(slot_back.pos.x, -3);

    expect_round_trip(stack);
    expect_round_trip(slot);
    expect_round_trip(axe);
}

TEST_F(WireRecordsTest, PlayerGoldenBytesAndUnsentMembers) {
    Player player;
    player.id = player_id{3};
    player.colour = vec3{1.0f, 0.5f, 0.0f};
    player.selected_tamrik = {entity_id{42}};
    player.username = "ab";
    player.logged_in = true;
    player.saved_camera_pos = vec2{5, 6};
    player.starting_bundle_issued = true;
    // 48 bytes: leading byte, id, three colour floats, selection count and one id, name length and
    // "ab", then logged_in. saved_camera_pos and starting_bundle_issued are not sent.
    const Bytes bytes = hex("07, 03 00*7, 00 00 80 3F, 00 00 00 3F, 00 00 00 00, 01 00*7, 2A 00*7, 02 00*7, 61 62, 01");
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(encode(player), bytes);

    Player empty;
    empty.id = player_id{3};
    // With no selection and no name only the two 8-byte counts remain, so 48 − 8 (one id) − 2 (the
    // name) = 38.
    EXPECT_EQ(encode(empty).size(), 38u);

    Player back;
    // These members are not on the wire; they are preset so the test can see that the reader
    // leaves them as they were.
    back.timetable_revision = 17;
    back.saved_camera_pos_set = true;
    ASSERT_TRUE(decode(bytes, &back));
    EXPECT_EQ(back.username, "ab");
    ASSERT_EQ(back.selected_tamrik.size(), 1u);
    EXPECT_EQ(back.selected_tamrik[0], entity_id{42});
    EXPECT_EQ(back.timetable_revision, 17u);
    EXPECT_TRUE(back.saved_camera_pos_set);
    expect_round_trip(player);
}

TEST_F(WireRecordsTest, PlayerReaderRefusesOversizedNamesAndSelections) {
    struct Case {
        const char* name;
        s64 selection_count;
        std::string username;
        bool ok;
    };
    const Case cases[] = {
        {"selection at the limit", 4096, "x", true},
        {"selection over the limit", 4097, "x", false},
        {"negative selection", -1, "x", false},
        {"name at the limit", 0, std::string(4096, 'n'), true},
        {"name over the limit", 0, std::string(4097, 'n'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Player player;
        player.username = c.username;
        if (c.selection_count >= 0) player.selected_tamrik.assign(static_cast<std::size_t>(c.selection_count), entity_id{1});
        Bytes bytes = encode(player);
        // Offset 21 is the selection count, after the leading byte, the 8-byte id and three 4-byte
        // floats. A negative count can only be made by patching it here.
        if (c.selection_count < 0) std::memcpy(bytes.data() + 21, &c.selection_count, 8);
        Player back;
        Packet used{};
        EXPECT_EQ(decode(bytes, &back, &used), c.ok);
        // failed is 1 after a refused read and 0 after a good one.
        EXPECT_EQ(used.failed, c.ok ? 0 : 1);
        // The writer never limits: the whole record went out.
        EXPECT_EQ(bytes.size(), 38u + 8u * player.selected_tamrik.size() + c.username.size());
    }
}

// ---- entities ----------------------------------------------------------------

Cow sample_cow() {
    // The fixed cow behind cow_bytes, shared by the entity tests.
    Cow cow;
    cow.id = entity_id{7};
    cow.owner_id = player_id{0};
    cow.p = vec2{96.0f, 160.0f};
    cow.health = 100;
    cow.lifecycle_state = ENTITY_STATE::NONE;
    cow.target_p = vec2{128.0f, 160.0f};
    cow.state = COW_STATE::WALKING;
    cow.eatingspeed = 1.0f;
    cow.eatingtimer = 5.0f;
    return cow;
}

TEST_F(WireRecordsTest, EntityGoldenBytes) {
    // 64 bytes: two type bytes, id and owner (8 each), p, v and a (8 each), health (4), lifecycle
    // (1), target_p (8), state (1), then eatingspeed and eatingtimer (4 each).
    const Bytes cow_bytes = hex("03, 01, 07 00*7, 00*8, 00 00 C0 42, 00 00 20 43, 00*16, 64 00 00 00, 01,"
                                "00 00 00 43, 00 00 20 43, 02, 00 00 80 3F, 00 00 A0 40");
    ASSERT_EQ(cow_bytes.size(), 64u);
    EXPECT_EQ(encode(sample_cow()), cow_bytes);

    Pig pig;
    const Cow cow = sample_cow();
    // Copying the Entity base gives the pig the cow's common fields. Its state and tail bytes
    // match the cow's, so only the class byte at offset 1 differs.
    static_cast<Entity&>(pig) = static_cast<const Entity&>(cow);
    pig.entity_type = &type::Pig;
    pig.target_p = cow.target_p;
    pig.state = PIG_STATE::WALKING;
    pig.eatingspeed = cow.eatingspeed;
    pig.eatingtimer = cow.eatingtimer;
    Bytes pig_bytes = cow_bytes;
    pig_bytes[1] = 0x03;
    EXPECT_EQ(encode(pig), pig_bytes);

    Elf elf;
    elf.id = entity_id{8};
    elf.speed = 32.0f;
    const Bytes unnamed = encode(elf);
    ASSERT_EQ(unnamed.size(), 126u);
    EXPECT_EQ(unnamed[0], 3);
    EXPECT_EQ(unnamed[1], 2);
    // The name's 8-byte length sits at 55, after the 47-byte common part and the 8-byte target_p;
    // with an empty name, speed follows at 63.
    EXPECT_EQ(s64_at(unnamed, 55), 0);
    f32 speed = 0;
    std::memcpy(&speed, unnamed.data() + 63, 4);
    EXPECT_EQ(speed, 32.0f);
    elf.name = "Io";
    // A two-character name grows the record by exactly those two bytes, from 126 to 128.
    EXPECT_EQ(encode(elf).size(), 128u);

    // A cow reader takes whatever class byte comes and reads on as a cow.
    Bytes elf_class = cow_bytes;
    elf_class[1] = 2;
    Cow back;
    back.revision = 5;
    back.wander_think_timer = 3.5f;
    ASSERT_TRUE(decode(elf_class, &back));
    EXPECT_EQ(back.entity_type, &type::Elf);
    EXPECT_EQ(back.revision, 5u);
    EXPECT_EQ(back.wander_think_timer, 3.5f);
    // An unknown class byte such as 200 is still accepted, and entity_type becomes Empty.
    elf_class[1] = 200;
    ASSERT_TRUE(decode(elf_class, &back));
    EXPECT_EQ(back.entity_type, &type::Empty);

    elf.abilities.mining = 4;
    elf.equipped_tool_id = item_id{12};
    elf.selected = true;
    elf.taskid = task_id{99};
    elf.assigned = true;
    expect_round_trip(sample_cow());
    expect_round_trip(pig);
    expect_round_trip(elf);
}

TEST_F(WireRecordsTest, ACutRecordKeepsWhatWasReadAndLeavesTheRest) {
    const Bytes whole = encode(sample_cow());
    // Cut inside `health` (offset 42): everything before it is read.
    const Bytes cut(whole.begin(), whole.begin() + 44);
    Cow back;
    // Sentinels in health, eatingtimer and revision show that the reader stores neither the
    // half-read field nor anything after it, and never writes unsent members.
    back.health = -1;
    back.eatingtimer = -2.0f;
    back.revision = 3;
    Packet used{};
    EXPECT_FALSE(decode(cut, &back, &used));
    EXPECT_EQ(used.failed, 1);
    EXPECT_EQ(back.id, entity_id{7});
    // Fields before the cut (id, position) were read in full.
    EXPECT_EQ(back.p.y, 160.0f);
    EXPECT_EQ(back.health, -1);
    EXPECT_EQ(back.eatingtimer, -2.0f);
    EXPECT_EQ(back.revision, 3u);
}

// ---- blocks ------------------------------------------------------------------

TEST_F(WireRecordsTest, BlockRecordSizesAndLayout) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t size;
        u8 block_class;
    };
    const Case cases[] = {
        {"Block", encode(Block{}), 83, 0},   {"Bed", encode(Bed{}), 83, 1},
        {"Bush", encode(Bush{}), 96, 2},     {"Door", encode(Door{}), 83, 3},
        {"Exchange", encode(Exchange{}), 83, 4}, {"Tree", encode(Tree{}), 91, 5},
        {"Wall", encode(Wall{}), 83, 6},     {"Wheat", encode(Wheat{}), 88, 7},
        {"Workshop", encode(Workshop{}), 98, 8}, {"IronOre", encode(IronOre{}), 91, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.bytes.size(), c.size);
        EXPECT_EQ(c.bytes[0], 1);
        EXPECT_EQ(c.bytes[1], c.block_class);
    }

    Wall wall;
    wall.id = block_id{0x0102030405060708ull};
    wall.owner_id = player_id{2};
    wall.pos = world_tile{-1, 33};
    wall.health = 250;
    wall.state = BLOCK_STATE::BUILDING;
    wall.needed_materials[0] = NeededMaterial{&type::Log, 3};
    wall.needed_materials[7] = NeededMaterial{&type::Flour, -1};
    wall.build_progress = 0.5f;
    wall.revision = 12;
    // 83 bytes: two type bytes, id, owner, pos x and y (8 each), health (4), state (1), eight
    // material rows of a one-byte type and a 4-byte count (40), and build_progress (4). Unset rows
    // are zero.
    const Bytes expected = hex("01 06, 08 07 06 05 04 03 02 01, 02 00*7, FF*8, 21 00*7, FA 00 00 00, 04,"
                               "05 03 00 00 00, 00*30, 0B FF FF FF FF, 00 00 00 3F");
    ASSERT_EQ(expected.size(), 83u);
    EXPECT_EQ(encode(wall), expected);

    // The same block fields under the other classes differ only in byte 1.
    Bed bed;
    static_cast<Block&>(bed) = static_cast<const Block&>(wall);
    bed.block_type = &type::Bed;
    Bytes bed_expected = expected;
    bed_expected[1] = 1;
    EXPECT_EQ(encode(bed), bed_expected);

    // An empty material row comes back as Empty and is written as 0 again.
    Wall back;
    ASSERT_TRUE(decode(expected, &back));
    EXPECT_EQ(back.needed_materials[1].material, &type::Empty);
    EXPECT_EQ(back.needed_materials[7].material, &type::Flour);
    // revision is not read, so back keeps the 1 a fresh Wall starts with, not the 12 written
    // above.
    EXPECT_EQ(back.revision, 1u);
    expect_round_trip(wall);

    Bush bush;
    bush.bushstate = BUSH_STATE::GROWN;
    bush.growthprogress = 1.0f;
    bush.material = 64;
    const Bytes bush_bytes = encode(bush);
    // Bush adds 13 bytes after the block body: bushstate (1), growthprogress (4) and material (8),
    // so 83 + 13 = 96.
    EXPECT_EQ(Bytes(bush_bytes.begin() + 83, bush_bytes.end()), hex("03, 00 00 80 3F, 40 00*7"));
    Tree tree;
    tree.material = 5;
    tree.economic_producer_id = player_id{9};
    const Bytes tree_bytes = encode(tree);
    // Tree's 8-byte tail is just material; economic_producer_id is not sent.
    EXPECT_EQ(s64_at(tree_bytes, 83), 5);
    expect_round_trip(bush);
    expect_round_trip(tree);
}

TEST_F(WireRecordsTest, WorkshopCarriesItsOrdersAsACountedArray) {
    Workshop workshop;
    workshop.type = WORKSHOP_TYPE::BAKERY;
    workshop.workshopstate = WORKSHOP_STATE::CRAFTING;
    workshop.has_active_recipe = true;
    workshop.craft_progress = 0.25f;
    for (u64 i = 1; i <= 3; ++i) {
        CraftOrder order;
        order.id = craftorder_id{i};
        order.item_type = &type::Bread;
        order.amount = static_cast<s32>(i);
        workshop.orders.push_back(order);
    }
    // 146 = 98 for the empty workshop plus three 16-byte craft orders. type and state sit at 83
    // and 84, the order count at 85 and the orders from 93; has_active_recipe and craft_progress
    // follow at 141 and 142.
    const Bytes bytes = encode(workshop);
    ASSERT_EQ(bytes.size(), 146u);
    EXPECT_EQ(bytes[83], 3);
    EXPECT_EQ(bytes[84], 2);
    EXPECT_EQ(s64_at(bytes, 85), 3);
    EXPECT_EQ(bytes[93], 2);  // first craft order's object class byte
    EXPECT_EQ(bytes[141], 1);
    f32 progress = 0;
    std::memcpy(&progress, bytes.data() + 142, 4);
    EXPECT_EQ(progress, 0.25f);
    expect_round_trip(workshop);

    Workshop empty;
    const Bytes empty_bytes = encode(empty);
    ASSERT_EQ(empty_bytes.size(), 98u);
    EXPECT_EQ(s64_at(empty_bytes, 85), 0);

    // Patching the count to -1 or 4097 makes the read fail without creating any order.
    for (s64 bad : {s64{-1}, s64{4097}}) {
        Bytes refused = empty_bytes;
        std::memcpy(refused.data() + 85, &bad, 8);
        Workshop back;
        Packet used{};
        EXPECT_FALSE(decode(refused, &back, &used));
        EXPECT_EQ(used.failed, 1);
        EXPECT_TRUE(back.orders.empty());
    }
}

// ---- tasks -------------------------------------------------------------------

TEST_F(WireRecordsTest, TaskRecordSizesPerKind) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t size;
        u8 task_class;
    };
    const Case cases[] = {
        {"Task", encode(Task{}), 59, 0},
        {"BuildTask", encode(BuildTask{}), 67, 1},
        {"BuildsiteHaulTask", encode(BuildsiteHaulTask{}), 77, 2},
        {"CraftHaulTask", encode(CraftHaulTask{}), 82, 3},
        {"CraftTask", encode(CraftTask{}), 76, 4},
        {"ExchangeDepositTask", encode(ExchangeDepositTask{}), 92, 5},
        {"ExchangeWithdrawTask", encode(ExchangeWithdrawTask{}), 83, 6},
        {"GatherTask", encode(GatherTask{}), 67, 7},
        {"HuntTask", encode(HuntTask{}), 67, 8},
        {"ReapTask", encode(ReapTask{}), 67, 9},
        {"SowTask", encode(SowTask{}), 67, 10},
        {"StockpileHaulTask", encode(StockpileHaulTask{}), 76, 11},
        {"WalkTask", encode(WalkTask{}), 59, 12},
        {"WoodCutTask", encode(WoodCutTask{}), 67, 13},
        {"MineOreTask", encode(MineOreTask{}), 67, 14},
        {"EatTask", encode(EatTask{}), 75, 15},
        {"SleepTask", encode(SleepTask{}), 75, 16},
    };
    // The common task part is 59 bytes: two type bytes, id, owner, parent and assigned elf (8
    // each), state (1), the children count (8), and location x and y (8 each). Sizes above 59 are
    // each kind's own tail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.bytes.size(), c.size);
        EXPECT_EQ(c.bytes[0], 9);
        EXPECT_EQ(c.bytes[1], c.task_class);
    }
}

TEST_F(WireRecordsTest, TaskGoldenBytesChildrenAndNames) {
    WalkTask walk;
    walk.id = task_id{4};
    walk.owner_id = player_id{2};
    walk.state = TASK_STATE::QUEUED;
    walk.location = world_tile{5, -6};
    walk.revision = 40;
    walk.walk_failed = true;
    // revision and walk_failed are set but absent from the bytes, so neither is sent.
    EXPECT_EQ(encode(walk), hex("09 0C, 04 00*7, 02 00*7, 00*8, 00*8, 01, 00*8, 05 00*7, FA FF*7"));

    BuildTask build;
    build.children = {task_id{11}, task_id{12}, task_id{13}};
    build.blockid = block_id{77};
    const Bytes build_bytes = encode(build);
    // 91 = 67 + 3 × 8. The children count sits at 35 and the ids at 43..66; location shifts to 67,
    // so blockid lands at 83.
    ASSERT_EQ(build_bytes.size(), 91u);
    EXPECT_EQ(s64_at(build_bytes, 35), 3);
    EXPECT_EQ(s64_at(build_bytes, 43), 11);
    EXPECT_EQ(s64_at(build_bytes, 59), 13);
    EXPECT_EQ(s64_at(build_bytes, 83), 77);

    ExchangeWithdrawTask withdraw;
    withdraw.item_type_name = "Log";
    withdraw.amount = 4;
    const Bytes withdraw_bytes = encode(withdraw);
    // 86 = 59 + exchangeid (8) + name length (8) + 3 characters + amount (8); the length is at 67
    // and the text at 75.
    ASSERT_EQ(withdraw_bytes.size(), 86u);
    EXPECT_EQ(s64_at(withdraw_bytes, 67), 3);
    EXPECT_EQ(std::string(withdraw_bytes.begin() + 75, withdraw_bytes.begin() + 78), "Log");

    CraftTask craft;
    craft.item_type = &type::Bread;
    // CraftTask ends with its one-byte item type, after workshopid and craftorderid.
    EXPECT_EQ(encode(craft).back(), 10);
    CraftHaulTask haul;
    haul.item_type = &type::Flour;
    // CraftHaulTask's item type comes after haul_state (1) and workshopid (8), at 59 + 9.
    EXPECT_EQ(encode(haul)[59 + 9], 11);

    // Readers: children limits, unknown class bytes, unsent members.
    for (s64 count : {s64{-1}, s64{4097}}) {
        Bytes refused = build_bytes;
        std::memcpy(refused.data() + 35, &count, 8);
        BuildTask back;
        Packet used{};
        EXPECT_FALSE(decode(refused, &back, &used));
        // 43 is the 35-byte prefix plus the 8-byte count, so the refusal comes before any child id
        // is read.
        EXPECT_EQ(used.read_pos, 43);  // no child id was read
        EXPECT_TRUE(back.children.empty());
    }
    Bytes odd_classes = build_bytes;
    // Family byte 0 and class 17, one past the last task class, are still read; both type pointers
    // become Empty.
    odd_classes[0] = 0;
    odd_classes[1] = 17;
    BuildTask back;
    back.claimed_tool_id = item_id{8};
    back.next_assignment_attempt_time = 2.5;
    ASSERT_TRUE(decode(odd_classes, &back));
    EXPECT_EQ(back.object_type, &type::Empty);
    EXPECT_EQ(back.task_type, &type::Empty);
    EXPECT_EQ(back.claimed_tool_id, item_id{8});
    EXPECT_EQ(back.next_assignment_attempt_time, 2.5);

    ExchangeDepositTask deposit;
    deposit.haul_state = HAUL_STATE::HAULING;
    deposit.itemid = item_id{3};
    deposit.item_type_name = "IronOreItem";
    deposit.amount = 12;
    StockpileHaulTask stockpile_haul;
    stockpile_haul.stockpileid = stockpile_id{6};
    expect_round_trip(walk);
    expect_round_trip(build);
    expect_round_trip(withdraw);
    expect_round_trip(deposit);
    expect_round_trip(stockpile_haul);
    expect_round_trip(haul);
}

// ---- orders, transactions, craft orders ----------------------------------------

TEST_F(WireRecordsTest, OrderTransactionAndCraftOrderGoldenBytes) {
    const Apollo_Time unix_epoch = apollo_time_from_unix(0, 0);
    AskOrder ask;
    ask.id = ask_order_id{5};
    ask.owner_id = player_id{3};
    ask.item_type = &type::Log;
    ask.price = 2;
    ask.volume = 10;
    ask.time = unix_epoch;
    ask.removed = true;
    // 51 bytes: two type bytes, owner (8), item type (1), price and volume (8 each), the 16-byte
    // time, then id (8) last; removed is not sent.
    const Bytes ask_bytes = hex("06, 01, 03 00*7, 05, 02 00*7, 0A 00*7, 00 80 7C DB 0E 7F D8 DB 00 03 00*6, 05 00*7");
    ASSERT_EQ(ask_bytes.size(), 51u);
    EXPECT_EQ(encode(ask), ask_bytes);

    BidOrder bid;
    bid.id = bid_order_id{5};
    bid.owner_id = player_id{3};
    bid.item_type = &type::Log;
    bid.price = 2;
    bid.volume = 10;
    bid.time = unix_epoch;
    Bytes bid_bytes = ask_bytes;
    bid_bytes[1] = 2;
    EXPECT_EQ(encode(bid), bid_bytes);
    // Writing through the Order base leaves out the subclass's id, so the record is 8 bytes
    // shorter.
    EXPECT_EQ(encode(static_cast<const Order&>(bid)).size(), 43u);

    Transaction fill;
    fill.id = transaction_id{9};
    fill.buyer_id = player_id{4};
    fill.seller_id = player_id{3};
    fill.item_type = &type::Log;
    fill.price = 2;
    fill.volume = 6;
    fill.time = unix_epoch;
    fill.game_created = 43200.0;
    const Bytes fill_bytes = hex("0A, 09 00*7, 04 00*7, 03 00*7, 05, 02 00*7, 06 00*7,"
                                 "00 80 7C DB 0E 7F D8 DB 00 03 00*6, 00 00 00 00 00 18 E5 40");
    ASSERT_EQ(fill_bytes.size(), 66u);
    EXPECT_EQ(encode(fill), fill_bytes);
    const Bytes unstamped = encode(Transaction{});
    EXPECT_EQ(Bytes(unstamped.begin() + 42, unstamped.end()), hex("00*16, 00 00 00 00 00 00 F0 BF"));

    CraftOrder craft;
    craft.id = craftorder_id{12};
    craft.state = CRAFT_ORDER_STATE::INPROGRESS;
    craft.type = CRAFT_ORDER_TYPE::MANY;
    craft.item_type = &type::Bread;
    craft.amount = 3;
    EXPECT_EQ(encode(craft), hex("02, 0C 00*7, 01, 01, 0A, 03 00 00 00"));

    // The ask reader stores whatever order class comes; pointers and removal stay.
    AskOrder back;
    back.removed = true;
    ASSERT_TRUE(decode(bid_bytes, &back));
    EXPECT_EQ(back.order_type, &type::BidOrder);
    EXPECT_TRUE(back.removed);
    EXPECT_EQ(back.time, unix_epoch);
    Bytes odd_item = ask_bytes;
    for (u8 id : {u8{0}, u8{12}}) {
        // Offset 10 is the item type byte, after the two type bytes and the 8-byte owner; both 0
        // and 12 come back as Empty.
        odd_item[10] = id;
        ASSERT_TRUE(decode(odd_item, &back));
        EXPECT_EQ(back.item_type, &type::Empty);
    }
    expect_round_trip(ask);
    expect_round_trip(bid);
    expect_round_trip(fill);
    expect_round_trip(craft);
}

// ---- economy and timetable ----------------------------------------------------

EconomicItemPrice log_price() {
    EconomicItemPrice price;
    price.item_type = &type::Log;
    price.price = 3;
    price.source = ECONOMIC_PRICE_SOURCE::MARKET_VWAP;
    price.eligible_volume = 25;
    price.quote_depth = 0;
    price.confidence = ECONOMIC_CONFIDENCE::QUALIFIED;
    price.game_day = 4;
    price.status = ECONOMIC_PRICE_STATUS::PROVISIONAL;
    return price;
}

TEST_F(WireRecordsTest, EconomyRecordsGoldenBytesAndOffsets) {
    // 36 bytes: item type (1), price (8), source (1), eligible_volume and quote_depth (8 each),
    // confidence (1), game_day (8) and status (1).
    EXPECT_EQ(encode(log_price()), hex("05, 03 00*7, 03, 19 00*7, 00*8, 01, 04 00*7, 00"));

    EconomicDailySummary row;
    row.game_day = 39;
    row.valid = true;
    row.partial = true;
    const Bytes row_bytes = encode(row);
    // Six 8-byte values fill bytes 0..47, so valid and partial land at 48 and 49.
    ASSERT_EQ(row_bytes.size(), 50u);
    EXPECT_EQ(row_bytes[48], 1);
    EXPECT_EQ(row_bytes[49], 1);

    EconomySnapshot empty;
    // 175 = 109-byte prefix + prices count (8) + player wealth (five 8-byte values and two bytes,
    // 42) + lines count (8) + history count (8).
    EXPECT_EQ(encode(empty).size(), 175u);

    EconomySnapshot snapshot;
    snapshot.game_day = 40;
    snapshot.generated_game_created = 3456000.0;
    snapshot.nominal_gdp.event_count = 2;
    snapshot.nominal_gdp.valid = true;
    snapshot.world_wealth_valid = true;
    snapshot.prices.assign(11, log_price());
    snapshot.player_wealth.owner_id = player_id{0x1122334455667788ull};
    const Bytes bytes = encode(snapshot);
    // 571 = 175 + 11 × 36. The prices count is at 109, so player wealth starts at 117 + 396 = 513,
    // and the two zero counts sit at 555 and 563.
    ASSERT_EQ(bytes.size(), 571u);
    EXPECT_EQ(s64_at(bytes, 109), 11);
    EXPECT_EQ(static_cast<u64>(s64_at(bytes, 513)), 0x1122334455667788ull);
    EXPECT_EQ(s64_at(bytes, 555), 0);
    EXPECT_EQ(s64_at(bytes, 563), 0);

    EconomicWealthLine line;
    line.item_type = &type::Axe;
    line.quantity = 2;
    snapshot.player_wealth.lines.push_back(line);
    for (int d = 39; d >= 10; --d) {
        row.game_day = d;
        snapshot.history.push_back(row);
    }
    const Bytes full = encode(snapshot);
    // 2097 = 571 + one 26-byte wealth line + 30 history rows of 50 bytes each.
    ASSERT_EQ(full.size(), 2097u);
    expect_round_trip(snapshot);

    // A prices count over the limit fails before any price is read.
    Bytes refused = bytes;
    const s64 over = 4097;
    std::memcpy(refused.data() + 109, &over, 8);
    EconomySnapshot back;
    Packet used{};
    EXPECT_FALSE(decode(refused, &back, &used));
    // 117 is just past the patched count: the reader stopped there without reading a price.
    EXPECT_EQ(used.read_pos, 117);
    EXPECT_TRUE(back.prices.empty());

    // A packet ending inside the history keeps what came before it.
    const Bytes cut(full.begin(), full.end() - 10);
    EconomySnapshot partial;
    EXPECT_FALSE(decode(cut, &partial));
    // Prices and the wealth line come before the history on the wire, so they are kept.
    EXPECT_EQ(partial.prices.size(), 11u);
    ASSERT_EQ(partial.player_wealth.lines.size(), 1u);
    EXPECT_EQ(partial.player_wealth.lines[0].item_type, &type::Axe);
    // 30 rows announced, 29.8 present: refused before any row is allocated.
    EXPECT_TRUE(partial.history.empty());
}

TEST_F(WireRecordsTest, PlayerTimetableSnapshotGoldenBytes) {
    PlayerTimetableSnapshot snapshot;
    snapshot.timetable.schema_version = 1;
    const u8 slots[24] = {1, 1, 1, 1, 1, 1, 4, 4, 4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 3, 2, 2, 2, 1, 1};
    for (int h = 0; h < 24; ++h) snapshot.timetable.slots[h] = static_cast<ELF_TIMETABLE_ACTIVITY>(slots[h]);
    snapshot.game_day = 1;
    snapshot.hour = 6;
    snapshot.current_activity = ELF_TIMETABLE_ACTIVITY::WORK;
    snapshot.revision = 1;
    const Bytes bytes = hex("01, 01 01 01 01 01 01 04 04 04 04 04 04 03 04 04 04 04 04 03 02 02 02 01 01,"
                            "01 00*7, 06 00 00 00, 04, 01 00*7");
    // 46 = schema version (1) + 24 hourly slots + game_day (8) + hour (4) + activity (1) +
    // revision (8); the first 25 bytes are the timetable alone.
    ASSERT_EQ(bytes.size(), 46u);
    EXPECT_EQ(encode(snapshot), bytes);
    EXPECT_EQ(encode(snapshot.timetable), Bytes(bytes.begin(), bytes.begin() + 25));
    expect_round_trip(snapshot);
}

// ---- whole-record images -------------------------------------------------------

TEST_F(WireRecordsTest, PlayerContractTravelsAsIts4664ByteImage) {
    PlayerContract contract;
    contract.id = player_contract_id{1};
    contract.liege_id = player_id{2};
    contract.vassal_id = player_id{3};
    contract.proposed_by = player_id{2};
    contract.status = CONTRACT_STATUS::ACTIVE;
    contract.term_count = 1;
    contract.terms[0].kind = CONTRACT_TERM_KIND::RENEWAL;
    contract.terms[0].value_a = -5;
    contract.terms[0].text_length = 2;
    contract.terms[0].text[0] = 'o';
    contract.terms[0].text[1] = 'k';
    const Bytes bytes = encode(contract);
    ASSERT_EQ(bytes.size(), 4664u);
    // status takes a full 8 bytes in the image.
    EXPECT_EQ(Bytes(bytes.begin() + 32, bytes.begin() + 40), hex("02 00*7"));  // 8-byte status
    EXPECT_EQ(Bytes(bytes.begin() + 56, bytes.begin() + 90), hex("07 00*7, FB FF*7, 00*8, 02 00*7, 6F 6B"));
    // Everything past the used text and term is zero.
    for (std::size_t i = 90; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << "offset " << i;

    // The proposal's terms arrive as a counted array of 288-byte images.
    Packet packet{};
    packet_write(&packet, std::vector<PlayerContractTerm>{contract.terms[0], PlayerContractTerm{}});
    // A counted array is an 8-byte count followed by each term's fixed 288-byte image.
    EXPECT_EQ(packet.count, 8 + 2 * 288);
    std::vector<PlayerContractTerm> terms;
    Packet reader{};
    packet_reader_init(&reader, packet.data, packet.count);
    ASSERT_TRUE(packet_read(&reader, &terms));
    ASSERT_EQ(terms.size(), 2u);
    EXPECT_EQ(terms[0].kind, CONTRACT_TERM_KIND::RENEWAL);
    EXPECT_EQ(std::string_view(terms[0].text, 2), "ok");
    // A short payload cannot announce more terms than it holds.
    reader = Packet{};
    packet_reader_init(&reader, packet.data, packet.count - 1);
    terms.clear();
    // The count promises two terms but the bytes hold less, so the read fails and the vector stays
    // empty.
    EXPECT_FALSE(packet_read(&reader, &terms));
    EXPECT_TRUE(terms.empty());
}

// ---- field order, pinned with a distinct value in every sent field ------------

TEST_F(WireRecordsTest, ElfFieldOrderGoldenBytes) {
    Elf elf;
    elf.owner_id = player_id{0x11};
    elf.id = entity_id{0x10};
    elf.p = vec2{1.0f, 2.0f};
    elf.v = vec2{3.0f, 4.0f};
    elf.a = vec2{5.0f, 6.0f};
    elf.health = 77;
    elf.lifecycle_state = ENTITY_STATE::DESTROYED;
    elf.target_p = vec2{7.0f, 8.0f};
    elf.name = "Io";
    elf.speed = 9.0f;
    elf.abilities = Ability{21, 22, 23, 24, 25, 26, 27};
    elf.hunger = 10.0f;
    elf.equipped_tool_id = item_id{0x31};
    elf.selected = true;
    elf.target_item_for_building = item_id{0x32};
    elf.state = ELF_STATE::HAULING;
    elf.taskid = task_id{0x33};
    elf.assigned = true;
    elf.starvation_accum = 4.0f;
    elf.timetable_retry_at = 8.0;
    Wire expected;
    // The 47-byte common entity part: type bytes, id before owner, p, v and a as float pairs,
    // health, and lifecycle.
    expected.b(3).b(2).i64(0x10).i64(0x11).f(1).f(2).f(3).f(4).f(5).f(6).i32(77).b(2);
    ASSERT_EQ(expected.bytes.size(), 47u);
    expected.f(7).f(8).text("Io").f(9);
    for (s32 ability = 21; ability <= 27; ++ability) expected.i32(ability);
    // hunger, tool id, selected, target item, state, task id and assigned close the record;
    // starvation_accum and timetable_retry_at are not sent.
    expected.f(10).i64(0x31).b(1).i64(0x32).b(10).i64(0x33).b(1);
    ASSERT_EQ(expected.bytes.size(), 128u);
    EXPECT_EQ(encode(elf), expected.bytes);

    Elf back;
    // A sentinel in an unsent member, which must survive the read.
    back.starvation_accum = -1.0f;
    ASSERT_TRUE(decode(expected.bytes, &back));
    EXPECT_EQ(back.name, "Io");
    EXPECT_EQ(back.abilities.agility, 27);
    EXPECT_EQ(back.state, ELF_STATE::HAULING);
    EXPECT_EQ(back.starvation_accum, -1.0f);
}

TEST_F(WireRecordsTest, TaskFieldOrderGoldenBytesPerKind) {
    // One common part with every field distinct and one child.
    auto common = [](Task& t) {
        t.id = task_id{0x10};
        t.owner_id = player_id{0x11};
        t.parent_id = task_id{0x12};
        t.assigned_elf_id = entity_id{0x13};
        t.state = TASK_STATE::RUNNING;
        t.children = {task_id{0x14}};
        t.location = world_tile{-2, 3};
        t.claimed_tool_id = item_id{0x99};
        t.walk_failed = true;
    };
    auto expected_common = [](u8 task_class) {
        Wire w;
        // The expected common prefix with one child: state, a count of 1, the child id, then
        // location. claimed_tool_id and walk_failed are set but left out.
        w.b(9).b(task_class).i64(0x10).i64(0x11).i64(0x12).i64(0x13).b(3).i64(1).i64(0x14).i64(-2).i64(3);
        return w;
    };
    // Applies the common fields and the kind's own, builds the expected bytes from the shared
    // prefix plus the kind's tail, and returns both.
    auto make = [&](auto record, u8 task_class, auto fill, auto tail) {
        common(record);
        fill(record);
        Wire w = expected_common(task_class);
        tail(w);
        return std::pair<Bytes, Wire>{encode(record), w};
    };
    const std::pair<Bytes, Wire> rows[] = {
        make(BuildTask{}, 1, [](BuildTask& t) { t.blockid = block_id{0x21}; }, [](Wire& w) { w.i64(0x21); }),
        make(BuildsiteHaulTask{}, 2,
             [](BuildsiteHaulTask& t) {
                 t.haul_state = HAUL_STATE::GRABBING;
                 t.has_found_item = true;
                 t.itemid = item_id{0x22};
                 t.blockid = block_id{0x23};
             },
             [](Wire& w) { w.b(1).b(1).i64(0x22).i64(0x23); }),
        make(CraftHaulTask{}, 3,
             [](CraftHaulTask& t) {
                 t.haul_state = HAUL_STATE::HAULING;
                 t.workshopid = block_id{0x24};
                 t.item_type = &type::Flour;
                 t.itemamount = -4;
                 t.has_found_item = true;
                 t.itemid = item_id{0x25};
             },
             [](Wire& w) { w.b(2).i64(0x24).b(11).i32(-4).b(1).i64(0x25); }),
        make(CraftTask{}, 4,
             [](CraftTask& t) {
                 t.workshopid = block_id{0x26};
                 t.craftorderid = craftorder_id{0x27};
                 t.item_type = &type::Bread;
             },
             [](Wire& w) { w.i64(0x26).i64(0x27).b(10); }),
        make(ExchangeDepositTask{}, 5,
             [](ExchangeDepositTask& t) {
                 t.haul_state = HAUL_STATE::GRABBING;
                 t.itemid = item_id{0x28};
                 t.exchangeid = block_id{0x29};
                 t.item_type_name = "Log";
                 t.amount = 6;
             },
             [](Wire& w) { w.b(1).i64(0x28).i64(0x29).text("Log").i64(6); }),
        make(ExchangeWithdrawTask{}, 6,
             [](ExchangeWithdrawTask& t) {
                 t.exchangeid = block_id{0x2A};
                 t.item_type_name = "IronOreItem";
                 t.amount = 7;
             },
             [](Wire& w) { w.i64(0x2A).text("IronOreItem").i64(7); }),
        make(GatherTask{}, 7, [](GatherTask& t) { t.bushid = block_id{0x2B}; }, [](Wire& w) { w.i64(0x2B); }),
        make(HuntTask{}, 8, [](HuntTask& t) { t.target = entity_id{0x2C}; }, [](Wire& w) { w.i64(0x2C); }),
        make(ReapTask{}, 9, [](ReapTask& t) { t.wheatid = block_id{0x2D}; }, [](Wire& w) { w.i64(0x2D); }),
        make(SowTask{}, 10, [](SowTask& t) { t.wheatid = block_id{0x2E}; }, [](Wire& w) { w.i64(0x2E); }),
        make(StockpileHaulTask{}, 11,
             [](StockpileHaulTask& t) {
                 t.haul_state = HAUL_STATE::HAULING;
                 t.itemid = item_id{0x2F};
                 t.stockpileid = stockpile_id{0x30};
             },
             [](Wire& w) { w.b(2).i64(0x2F).i64(0x30); }),
        make(WalkTask{}, 12, [](WalkTask&) {}, [](Wire&) {}),
        make(WoodCutTask{}, 13, [](WoodCutTask& t) { t.treeid = block_id{0x31}; }, [](Wire& w) { w.i64(0x31); }),
        make(MineOreTask{}, 14, [](MineOreTask& t) { t.oreid = block_id{0x32}; }, [](Wire& w) { w.i64(0x32); }),
        make(EatTask{}, 15,
             [](EatTask& t) {
                 t.itemid = item_id{0x33};
                 t.target_elf_id = entity_id{0x34};
             },
             [](Wire& w) { w.i64(0x33).i64(0x34); }),
        make(SleepTask{}, 16,
             [](SleepTask& t) {
                 t.bedid = block_id{0x35};
                 t.target_elf_id = entity_id{0x36};
             },
             [](Wire& w) { w.i64(0x35).i64(0x36); }),
    };
    for (const auto& [bytes, expected] : rows) {
        // Failures are labelled by the class byte, which is distinct in each row.
        SCOPED_TRACE(static_cast<int>(expected.bytes[1]));
        EXPECT_EQ(bytes, expected.bytes);
    }

    // Readers mirror the writers field for field.
    SleepTask sleep;
    common(sleep);
    sleep.bedid = block_id{0x35};
    sleep.target_elf_id = entity_id{0x36};
    expect_round_trip(sleep);
    EatTask eat;
    common(eat);
    expect_round_trip(eat);
}

TEST_F(WireRecordsTest, WheatAndIronOreTailsGoldenBytes) {
    Wheat wheat;
    wheat.wheatstate = WHEAT_STATE::GROWING;
    wheat.growthprogress = 0.5f;
    const Bytes wheat_bytes = encode(wheat);
    ASSERT_EQ(wheat_bytes.size(), 88u);
    // Wheat adds wheatstate (1) and growthprogress (4) after the block body.
    EXPECT_EQ(Bytes(wheat_bytes.begin() + 83, wheat_bytes.end()), hex("02, 00 00 00 3F"));
    IronOre ore;
    ore.material = 0x0102;
    ore.economic_producer_id = player_id{9};
    const Bytes ore_bytes = encode(ore);
    ASSERT_EQ(ore_bytes.size(), 91u);
    // material 0x0102 written as 8 little-endian bytes gives 02 01 and six zeros;
    // economic_producer_id is not sent.
    EXPECT_EQ(Bytes(ore_bytes.begin() + 83, ore_bytes.end()), hex("02 01 00*6"));
    expect_round_trip(wheat);
    expect_round_trip(ore);
}

TEST_F(WireRecordsTest, EconomySnapshotFieldOrderGoldenBytes) {
    EconomySnapshot snapshot;
    snapshot.game_day = 40;
    snapshot.status = ECONOMIC_PRICE_STATUS::FINAL;
    snapshot.generated_game_created = 3456000.5;
    EconomicGDP& gdp = snapshot.nominal_gdp;
    gdp.game_day = 41;
    gdp.nominal_output = 42;
    gdp.nominal_inputs = 43;
    gdp.nominal_value_added = 44;
    gdp.real_output = 45;
    gdp.real_inputs = 46;
    gdp.real_value_added = 47;
    gdp.event_count = 48;
    gdp.valid = true;
    gdp.partial = false;
    gdp.status = ECONOMIC_PRICE_STATUS::FINAL;
    snapshot.world_wealth = 50;
    snapshot.gold_supply = 51;
    snapshot.world_wealth_valid = true;
    snapshot.previous_closing_wealth = 52;
    snapshot.prices = {log_price()};
    snapshot.player_wealth.owner_id = player_id{60};
    snapshot.player_wealth.game_day = 61;
    snapshot.player_wealth.gold = 62;
    snapshot.player_wealth.non_gold_value = 63;
    snapshot.player_wealth.total = 64;
    snapshot.player_wealth.valid = true;
    snapshot.player_wealth.status = ECONOMIC_PRICE_STATUS::FINAL;
    EconomicWealthLine line;
    line.item_type = &type::IronOreItem;
    line.quantity = 70;
    line.unit_price = 71;
    line.value = 72;
    line.price_source = ECONOMIC_PRICE_SOURCE::CARRIED;
    snapshot.player_wealth.lines = {line};
    EconomicDailySummary row;
    row.game_day = 39;
    row.nominal_value_added = 80;
    row.real_value_added = 81;
    row.world_wealth = 82;
    row.gold_supply = 83;
    row.player_closing_wealth = 84;
    row.valid = false;
    row.partial = true;
    snapshot.history = {row};

    Wire w;
    w.i64(40).b(1).d(3456000.5);
    for (s64 v = 41; v <= 48; ++v) w.i64(v);
    w.b(1).b(0).b(1);
    w.i64(50).i64(51).b(1).i64(52);
    // 109 = game_day, status, the generated time, eight GDP values, three GDP flags, then wealth,
    // gold supply, the wealth flag and previous closing wealth.
    ASSERT_EQ(w.bytes.size(), 109u);
    w.i64(1).b(5).i64(3).b(3).i64(25).i64(0).b(1).i64(4).b(0);  // one price
    ASSERT_EQ(w.bytes.size(), 117u + 36u);
    w.i64(60).i64(61).i64(62).i64(63).i64(64).b(1).b(1);
    w.i64(1).b(7).i64(70).i64(71).i64(72).b(1);  // one wealth line
    w.i64(1).i64(39).i64(80).i64(81).i64(82).i64(83).i64(84).b(0).b(1);  // one history row
    // 175 for the empty snapshot plus one 36-byte price, one 26-byte wealth line and one 50-byte
    // history row.
    ASSERT_EQ(w.bytes.size(), 175u + 36u + 26u + 50u);
    EXPECT_EQ(encode(snapshot), w.bytes);
    expect_round_trip(snapshot);
}

}  // namespace
}  // namespace tamrik
