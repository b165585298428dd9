/*
 * Checks the class model behind objects without any files or fixture, using only the static
 * descriptors and free functions. It covers looking up object and item classes by name, what each
 * class initializer puts in a record, the order books an Exchange keeps, and the two-way maps
 * between classes and each family's numbers. It also checks the member descriptors, with their
 * order, offsets, array shapes and notes, and the text forms that tprint gives for classes, enums
 * and ids. Each test stands alone and changes no shared state.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/format.h"
#include "game/object/object.h"

namespace tamrik {
namespace {

// Lookup is exact and case-sensitive: "" gives Empty with found true, unknown names give null with
// found false, and plain records such as NeededMaterial are not object classes.
TEST(ObjectTypeFromName, ResolvesClassNamesExactly) {
    struct Case {
        std::string_view name;
        Type type;
        bool found;
    };
    const Case cases[] = {
        {"", &type::Empty, true},
        {"Empty", &type::Empty, true},
        {"Object", &type::Object, true},
        {"Elf", &type::Elf, true},
        {"IronOre", &type::IronOre, true},
        {"SleepTask", &type::SleepTask, true},
        {"Transaction", &type::Transaction, true},
        {"elf", nullptr, false},
        {"ELF", nullptr, false},
        {"Elf ", nullptr, false},
        {"Unicorn", nullptr, false},
        // Plain records are no object classes.
        {"NeededMaterial", nullptr, false},
        {"OrderBook", nullptr, false},
    };
    for (const Case& c : cases) {
        // The lookup answers a class and a found flag as a pair.
        auto [found_type, found] = object_type_from_name(c.name);
        EXPECT_EQ(found_type, c.type) << "name '" << c.name << "'";
        EXPECT_EQ(found, c.found) << "name '" << c.name << "'";
    }
}

TEST(ObjectTypeFromName, KnowsEveryObjectClassByItsOwnName) {
    // Pins the number of object classes at 51, then checks that each resolves by its own name.
    EXPECT_EQ(all_object_classes().size(), 51u);
    for (Type t : all_object_classes()) {
        auto [found_type, found] = object_type_from_name(t->name);
        EXPECT_TRUE(found) << t->name;
        EXPECT_EQ(found_type, t);
    }
}

// Unlike the object lookup, anything that is not an item class, including a block, the base Item,
// wrong case and "", gives Empty rather than null.
TEST(ItemTypeFromName, GivesItemClassesAndEmptyOtherwise) {
    EXPECT_EQ(item_type_from_name("Berry"), &type::Berry);
    EXPECT_EQ(item_type_from_name("Flour"), &type::Flour);
    EXPECT_EQ(item_type_from_name("IronOreItem"), &type::IronOreItem);
    EXPECT_EQ(item_type_from_name("IronOre"), &type::Empty);  // a block, not an item
    EXPECT_EQ(item_type_from_name("Item"), &type::Empty);
    EXPECT_EQ(item_type_from_name("berry"), &type::Empty);
    EXPECT_EQ(item_type_from_name(""), &type::Empty);
}

// A concrete class's initializer sets object_type to its family base (Block for Tree) and the
// family field to itself; Player and Transaction have their own class as object_type.
TEST(ClassInitializers, SetRootAndFamilyFields) {
    Tree tree;
    EXPECT_EQ(tree.object_type, &type::Block);
    EXPECT_EQ(tree.block_type, &type::Tree);
    EXPECT_EQ(tree.health, 100);
    EXPECT_EQ(tree.material, 64);
    EXPECT_EQ(tree.revision, 1u);

    Player player;
    EXPECT_EQ(player.object_type, &type::Player);
    EXPECT_EQ(player.timetable_revision, 1u);

    // A base record made by its own initializer has no family class.
    Task task;
    EXPECT_EQ(task.object_type, &type::Task);
    EXPECT_EQ(task.task_type, nullptr);
    // The base Task has no number in the task family but is the TASK entry of the object family.
    EXPECT_EQ(task_type_of(class_type<Task>()), TASK_TYPE::NONE);
    EXPECT_EQ(object_type_of(class_type<Task>()), OBJECT_TYPE::TASK);

    Object root;
    // The root record has no object class.
    EXPECT_EQ(root.object_type, nullptr);

    Transaction transaction;
    EXPECT_EQ(transaction.object_type, &type::Transaction);
    EXPECT_EQ(transaction.game_created, -1.0);
}

TEST(ClassInitializers, GiveTheCompiledDefaults) {
    Bush bush;
    EXPECT_EQ(bush.bushstate, BUSH_STATE::GROWING);
    EXPECT_EQ(bush.material, 64);
    // IronOre's material differs from the 64 that Tree and Bush get.
    EXPECT_EQ(IronOre{}.material, 4);
    EXPECT_EQ(IronOre{}.health, 100);
    EXPECT_EQ(Wall{}.health, 0);

    Cow cow;
    EXPECT_EQ(cow.object_type, &type::Entity);
    EXPECT_EQ(cow.entity_type, &type::Cow);
    EXPECT_EQ(cow.state, COW_STATE::IDLE);
    EXPECT_EQ(cow.eatingspeed, 1.0f);
    EXPECT_EQ(cow.eatingtimer, 5.0f);
    EXPECT_EQ(cow.wander_think_timer, -1.0f);
    // Cow's lifecycle_state starts with no bits set.
    EXPECT_EQ(static_cast<u8>(cow.lifecycle_state), 0);

    Elf elf;
    EXPECT_EQ(elf.speed, 32.0f);
    EXPECT_EQ(elf.hunger, 100.0f);
    EXPECT_EQ(elf.state, ELF_STATE::IDLE);
    EXPECT_EQ(elf.health, 0);
    EXPECT_EQ(elf.abilities.attack, 1);
    EXPECT_EQ(elf.abilities.agility, 1);

    Axe axe;
    EXPECT_EQ(axe.object_type, &type::Item);
    // Axe uses one of four capability slots; unused slots still hold action NONE and a 1.0
    // multiplier.
    EXPECT_EQ(axe.tool.capability_count, 1);
    EXPECT_EQ(axe.tool.capabilities[0].action, TOOL_ACTION::WOODCUTTING);
    EXPECT_EQ(axe.tool.capabilities[0].work_rate_multiplier, 2.0f);
    EXPECT_EQ(axe.tool.capabilities[0].power, 1);
    EXPECT_EQ(axe.tool.capabilities[1].action, TOOL_ACTION::NONE);
    EXPECT_EQ(axe.tool.capabilities[3].work_rate_multiplier, 1.0f);
    EXPECT_EQ(Pickaxe{}.tool.capabilities[0].action, TOOL_ACTION::MINING);
    // An item without a tool has a count of 0 but keeps the default slot values.
    EXPECT_EQ(Log{}.tool.capability_count, 0);
    EXPECT_EQ(Log{}.tool.capabilities[0].work_rate_multiplier, 1.0f);

    WoodCutTask woodcut;
    EXPECT_EQ(woodcut.tool.action, TOOL_ACTION::WOODCUTTING);
    EXPECT_EQ(woodcut.tool.requirement, TASK_TOOL_REQUIREMENT::OPTIONAL);
    EXPECT_EQ(MineOreTask{}.tool.action, TOOL_ACTION::MINING);
    EXPECT_EQ(WalkTask{}.tool.requirement, TASK_TOOL_REQUIREMENT::NONE);
    EXPECT_EQ(StockpileHaulTask{}.haul_state, HAUL_STATE::START);

    EXPECT_EQ(ItemSlot{}.pool_index, -1);
    EXPECT_EQ(AskOrder{}.order_type, &type::AskOrder);
    EXPECT_EQ(AskOrder{}.item_type, nullptr);
}

TEST(ClassInitializers, DescriptorInitializerResetsARecord) {
    Tree tree;
    tree.material = 3;
    tree.block_type = &type::Wall;
    // The descriptor's initializer rewrites an existing record, restoring both changed members.
    type::Tree.initialize(&tree);
    EXPECT_EQ(tree.material, 64);
    EXPECT_EQ(tree.block_type, &type::Tree);
}

// tradeable_item_types lists the item classes in a fixed order; an Exchange keeps one OrderBook
// per entry, tagged with that item and starting with an empty fillbook.
TEST(Exchange, KeepsOneTaggedBookPerTradeableItemInNoteOrder) {
    const Type expected[] = {&type::Berry, &type::IronOreItem, &type::ItemBed, &type::ItemWheat,
                             &type::Log,   &type::RawMeat,     &type::Bread,   &type::Flour};
    ASSERT_EQ(tradeable_item_types().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(tradeable_item_types()[i], expected[i]);

    Exchange exchange;
    const OrderBook* books[] = {&exchange.books.berry,     &exchange.books.ironoreitem, &exchange.books.itembed,
                                &exchange.books.itemwheat, &exchange.books.log,         &exchange.books.rawmeat,
                                &exchange.books.bread,     &exchange.books.flour};
    for (std::size_t i = 0; i < std::size(books); ++i) {
        EXPECT_EQ(books[i]->item_type, expected[i]);
        EXPECT_TRUE(books[i]->fillbook.empty());
    }
    // The heaps order their levels: highest bid, lowest ask first.
    BidLimitLevel low{5}, high{9};
    AskLimitLevel cheap{5}, dear{9};
    // before(a, b) is true when a comes first: the bid heap puts the higher price first, the ask
    // heap the lower.
    EXPECT_TRUE(exchange.books.log.bidbook.before(&high, &low));
    EXPECT_TRUE(exchange.books.log.askbook.before(&cheap, &dear));
}

// object_type_of numbers only family bases, while block_type_of and the other family maps number
// concrete classes.
TEST(ClassIdMaps, MapClassesToTheirFamilyNumber) {
    EXPECT_EQ(object_type_of(&type::Block), OBJECT_TYPE::BLOCK);
    EXPECT_EQ(object_type_of(&type::Transaction), OBJECT_TYPE::TRANSACTION);
    EXPECT_EQ(object_type_of(&type::ItemStack), OBJECT_TYPE::ITEMSTACK);
    EXPECT_EQ(object_type_of(&type::Elf), OBJECT_TYPE::NONE);  // only the family base has an object number
    EXPECT_EQ(object_type_of(&type::Empty), OBJECT_TYPE::NONE);
    EXPECT_EQ(object_type_of(nullptr), OBJECT_TYPE::NONE);
    EXPECT_EQ(object_type_of(&type::Object), OBJECT_TYPE::NONE);

    EXPECT_EQ(block_type_of(&type::Bed), BLOCK_TYPE::BED);
    EXPECT_EQ(block_type_of(&type::IronOre), BLOCK_TYPE::IRONORE);
    // These casts pin enum values: IRONORE 9, ELF 2, FLOUR 11, SLEEPTASK 16.
    EXPECT_EQ(static_cast<u8>(BLOCK_TYPE::IRONORE), 9);
    EXPECT_EQ(block_type_of(&type::Block), BLOCK_TYPE::NONE);
    EXPECT_EQ(entity_type_of(&type::Elf), ENTITY_TYPE::ELF);
    EXPECT_EQ(static_cast<u8>(ENTITY_TYPE::ELF), 2);
    EXPECT_EQ(item_type_of(&type::Empty), ITEM_TYPE::NONE);
    EXPECT_EQ(item_type_of(&type::Bed), ITEM_TYPE::NONE);
    EXPECT_EQ(item_type_of(&type::Cow), ITEM_TYPE::NONE);
    EXPECT_EQ(item_type_of(&type::Flour), ITEM_TYPE::FLOUR);
    EXPECT_EQ(static_cast<u8>(ITEM_TYPE::FLOUR), 11);
    EXPECT_EQ(order_type_of(&type::BidOrder), ORDER_TYPE::BIDORDER);
    EXPECT_EQ(task_type_of(&type::SleepTask), TASK_TYPE::SLEEPTASK);
    EXPECT_EQ(static_cast<u8>(TASK_TYPE::SLEEPTASK), 16);
}

// from-id maps give Empty for 0 and for every number past the family's last class, e.g. 12 and 255
// for the 11 items.
TEST(ClassIdMaps, MapNumbersBackAndGiveEmptyOutsideTheTable) {
    EXPECT_EQ(item_type_from_id(0), &type::Empty);
    EXPECT_EQ(item_type_from_id(11), &type::Flour);
    EXPECT_EQ(item_type_from_id(12), &type::Empty);
    EXPECT_EQ(item_type_from_id(255), &type::Empty);
    EXPECT_EQ(task_type_from_id(16), &type::SleepTask);
    EXPECT_EQ(task_type_from_id(17), &type::Empty);
    EXPECT_EQ(block_type_from_id(0), &type::Empty);
    EXPECT_EQ(block_type_from_id(10), &type::Empty);
    EXPECT_EQ(entity_type_from_id(4), &type::Empty);
    EXPECT_EQ(object_type_from_id(5), &type::ItemStack);
    EXPECT_EQ(order_type_from_id(1), &type::AskOrder);
}

// The two maps of every family are inverse on the family's classes and on 0.
TEST(ClassIdMaps, AreInverseOnEveryFamily) {
    using Of = u8 (*)(Type);
    using From = Type (*)(u8);
    // A family's label, its class-to-number and number-to-class maps, and how many classes it
    // numbers from 1.
    struct Family {
        const char* name;
        Of of;
        From from;
        int classes;
    };
    const Family families[] = {
        {"object", [](Type t) { return static_cast<u8>(object_type_of(t)); }, object_type_from_id, 10},
        {"block", [](Type t) { return static_cast<u8>(block_type_of(t)); }, block_type_from_id, 9},
        {"entity", [](Type t) { return static_cast<u8>(entity_type_of(t)); }, entity_type_from_id, 3},
        {"item", [](Type t) { return static_cast<u8>(item_type_of(t)); }, item_type_from_id, 11},
        {"order", [](Type t) { return static_cast<u8>(order_type_of(t)); }, order_type_from_id, 2},
        {"task", [](Type t) { return static_cast<u8>(task_type_of(t)); }, task_type_from_id, 16},
    };
    for (const Family& f : families) {
        // 0 maps to Empty, and Empty maps back to 0.
        EXPECT_EQ(f.of(f.from(0)), 0) << f.name;
        // Every u8 from 1 to 255: numbers up to classes must round trip, and numbers above must
        // give Empty.
        for (int id = 1; id <= 255; ++id) {
            Type t = f.from(static_cast<u8>(id));
            if (id <= f.classes) {
                EXPECT_NE(t, &type::Empty) << f.name << " " << id;
                EXPECT_EQ(f.of(t), id) << f.name << " " << id;
            } else {
                EXPECT_EQ(t, &type::Empty) << f.name << " " << id;
            }
        }
    }
}

// Every enum value name is its class name in capitals.
TEST(ClassIdMaps, EnumValueNamesAreClassNamesInCapitals) {
    const TypeInfo* enums[] = {&type::OBJECT_TYPE, &type::BLOCK_TYPE, &type::ENTITY_TYPE,
                               &type::ITEM_TYPE,   &type::ORDER_TYPE, &type::TASK_TYPE};
    // Paired with the enums by index, so the two arrays must stay in the same order.
    Type (*from[])(u8) = {object_type_from_id, block_type_from_id, entity_type_from_id,
                          item_type_from_id,   order_type_from_id, task_type_from_id};
    for (std::size_t e = 0; e < std::size(enums); ++e) {
        EXPECT_EQ(enums[e]->values[0].name, "NONE");
        // Index 0 is NONE and has no class; each other value name must equal its class name in
        // upper case, e.g. IronOreItem gives IRONOREITEM.
        for (const EnumValueInfo& value : enums[e]->values.subspan(1)) {
            std::string upper(from[e](static_cast<u8>(value.value))->name);
            // Casting to unsigned char keeps toupper defined for bytes above 127.
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(value.name, upper);
        }
    }
}

// Elf's members start with the embedded Entity base at offset 0, flagged MEMBER_USING and noted
// Editor, then its own members in declaration order.
TEST(Descriptors, ListMembersInDeclarationOrderWithTheEmbeddedBaseFirst) {
    const TypeInfo& elf = type::Elf;
    ASSERT_GE(elf.members.size(), 3u);
    EXPECT_EQ(elf.members[0].name, "entity");
    EXPECT_EQ(elf.members[0].type, &type::Entity);
    EXPECT_EQ(elf.members[0].flags & MEMBER_USING, MEMBER_USING);
    EXPECT_EQ(elf.members[0].offset, 0u);
    EXPECT_TRUE(member_has_note(&elf.members[0], "Editor"));
    EXPECT_EQ(elf.members[1].name, "target_p");
    EXPECT_EQ(elf.members.back().name, "starvation_accum");

    const MemberInfo* workshop_base = find_member(&type::Workshop, "block");
    ASSERT_NE(workshop_base, nullptr);
    EXPECT_TRUE(member_has_note(workshop_base, "DbCustomJson"));

    const TypeInfo& block = type::Block;
    const char* names[] = {"object", "block_type", "id", "owner_id", "pos", "health", "state",
                           "needed_materials", "build_progress", "revision"};
    ASSERT_EQ(block.members.size(), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(block.members[i].name, names[i]);
    // needed_materials is a fixed array of eight NeededMaterial.
    EXPECT_EQ(block.members[7].type->kind, TypeKind::FIXED_ARRAY);
    EXPECT_EQ(block.members[7].type->count, 8);
    EXPECT_EQ(block.members[7].type->element, &type::NeededMaterial);
    // class_map ties a class-pointer member to the enum that numbers its family.
    EXPECT_EQ(block.members[1].class_map, &type::BLOCK_TYPE);
    EXPECT_EQ(find_member(&type::NeededMaterial, "material")->class_map, &type::ITEM_TYPE);
    EXPECT_EQ(find_member(&type::Object, "object_type")->class_map, &type::OBJECT_TYPE);

    // Notes can sit on whole types as well as on members.
    EXPECT_TRUE(type_has_note(&type::Block, "BlockHelpers"));
    EXPECT_TRUE(type_has_note(&type::Berry, "Tradeable"));
    EXPECT_FALSE(type_has_note(&type::Gold, "Tradeable"));
    EXPECT_EQ(type::Empty.members.size(), 0u);
}

// Offsets locate the members in real records: a value written through the
// descriptor is read back through the C++ member.
TEST(Descriptors, OffsetsAddressTheMembers) {
    Elf elf;
    *static_cast<f32*>(member_address(&elf, *find_member(&type::Elf, "hunger"))) = 42.5f;
    EXPECT_EQ(elf.hunger, 42.5f);
    *static_cast<entity_id*>(member_address(static_cast<Entity*>(&elf), *find_member(&type::Entity, "id"))) =
        entity_id{77};
    EXPECT_EQ(elf.id, entity_id{77});
    // The embedded base is at the record's start, so a Block* of a Tree is the Tree.
    Tree tree;
    // With the embedded base at offset 0, the upcast pointer equals the record address, so casting
    // back to Tree is valid.
    Block* as_block = &tree;
    EXPECT_EQ(static_cast<void*>(as_block), static_cast<void*>(&tree));
    EXPECT_EQ(static_cast<Tree*>(as_block)->material, 64);
}

// Looks only at the member's own notes, so the embedded base member is not ignored; unlike
// cdo_json_ignore, a null member gives false.
TEST(Descriptors, JsonIgnoreTestLooksOnlyAtTheMembersOwnNotes) {
    EXPECT_TRUE(member_has_json_ignore_note(find_member(&type::Block, "revision")));
    EXPECT_TRUE(member_has_json_ignore_note(find_member(&type::ItemSlot, "pool_index")));
    EXPECT_FALSE(member_has_json_ignore_note(find_member(&type::Block, "id")));
    EXPECT_FALSE(member_has_json_ignore_note(find_member(&type::Tree, "economic_producer_id")));
    // The embedded base carries no JsonIgnore of its own.
    EXPECT_FALSE(member_has_json_ignore_note(find_member(&type::Elf, "entity")));
    EXPECT_FALSE(member_has_json_ignore_note(nullptr));
}

// Counted once per declaring record: the schema is faithful to the classes.
TEST(Descriptors, MemberNoteCountsMatchTheClassDescriptions) {
    // A missing key in the map reads as 0, so a note no member carries, such as Json, counts 0.
    std::map<std::string, int> counts;
    for (Type record : all_record_types()) {
        for (const MemberInfo& member : record->members) {
            for (std::string_view note : member.notes) ++counts[std::string(note)];
        }
    }
    EXPECT_EQ(counts["JsonIgnore"], 74);
    EXPECT_EQ(counts["NoNetworking"], 44);
    EXPECT_EQ(counts["Editor"], 28);
    EXPECT_EQ(counts["Json"], 0);
    EXPECT_EQ(counts["DbTypeName"], 2);
    EXPECT_EQ(counts["DbCustomJson"], 1);
}

// Null prints as "null"; flag sets join names with "|" and no spaces, unlike the CDO writer;
// values without a name, such as 0 and 200, print as numbers.
TEST(TextForms, ClassesEnumsAndIdsPrintByName) {
    EXPECT_EQ(tprint("% % %", class_type<Tree>(), Type{nullptr}, &type::Empty), "Tree null Empty");
    EXPECT_EQ(tprint("%", BLOCK_TYPE::IRONORE), "IRONORE");
    EXPECT_EQ(tprint("%", BLOCK_STATE::DESTROYED | BLOCK_STATE::BUILDING), "DESTROYED|BUILDING");
    EXPECT_EQ(tprint("%", ITEM_STATE::DESTROYED_AND_RESERVED), "DESTROYED_AND_RESERVED");
    EXPECT_EQ(tprint("%", static_cast<ENTITY_STATE>(0)), "0");
    EXPECT_EQ(tprint("%", static_cast<TASK_STATE>(200)), "200");
    EXPECT_EQ(tprint("%", block_id{42}), "42");
}

}  // namespace
}  // namespace tamrik
