#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "game/object/object.h"

namespace tamrik {
namespace {

template <typename T, u32 N>
std::string_view array_class_name(const BucketArray<T, N>&) {
    return class_type<T>()->name;
}

// A family's class names in enum order, read from the generated class-id map
// (ids 1.. until the map answers Empty).
std::vector<std::string_view> classes_in_enum_order(Type (*class_from_id)(u8)) {
    std::vector<std::string_view> classes;
    for (u8 id = 1; class_from_id(id) != &type::Empty; ++id) classes.push_back(class_from_id(id)->name);
    return classes;
}

template <typename Storage, typename ForEachArray>
std::vector<std::string_view> visited_array_classes(ForEachArray for_each_array) {
    Storage storage;
    std::vector<std::string_view> visited;
    for_each_array(storage, [&](auto& array) { visited.push_back(array_class_name(array)); });
    return visited;
}

// Loops over a family's classes rely on this order being the storage's scan
// order; the block storage declares its arrays in another order (IronOre before
// Tree), so a generator that followed the declaration would show here.
TEST(StorageIteration, VisitsEachClassArrayOnceInEnumOrder) {
    struct Case {
        const char* family;
        std::vector<std::string_view> visited;
        std::vector<std::string_view> expected;
    };
    const Case cases[] = {
        {"block", visited_array_classes<BlockStorage>([](auto& s, auto&& f) { for_each_block_array(s, f); }),
         classes_in_enum_order(&block_type_from_id)},
        {"entity", visited_array_classes<EntityStorage>([](auto& s, auto&& f) { for_each_entity_array(s, f); }),
         classes_in_enum_order(&entity_type_from_id)},
        {"task", visited_array_classes<TaskStorage>([](auto& s, auto&& f) { for_each_task_array(s, f); }),
         classes_in_enum_order(&task_type_from_id)},
        {"order", visited_array_classes<OrderStorage>([](auto& s, auto&& f) { for_each_order_array(s, f); }),
         classes_in_enum_order(&order_type_from_id)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.expected.empty()) << c.family;
        EXPECT_EQ(c.visited, c.expected) << c.family;
    }
}

template <typename T>
void add_block(BlockStorage& storage, u64 id, bool destroyed = false) {
    T block;
    block.id = block_id{id};
    if (destroyed) block.state |= BLOCK_STATE::DESTROYED;
    ASSERT_TRUE(block_storage_add(&storage, block));
}

TEST(StorageIteration, VisitsEveryRecordAsItsClassInScanOrder) {
    BlockStorage storage;
    add_block<Wall>(storage, 1);
    add_block<Bed>(storage, 2);
    add_block<IronOre>(storage, 3, true);
    add_block<Tree>(storage, 4);
    add_block<Bed>(storage, 5);

    std::vector<u64> ids;
    for_each_block(storage, [&](auto& block) {
        using Class = std::remove_cvref_t<decltype(block)>;
        EXPECT_EQ(class_type<Class>(), block.block_type) << "block " << block.id.value << " visited as another class";
        ids.push_back(block.id.value);
    });
    // Bed, Tree, Wall, IronOre: enum order; the two beds in slot order; the
    // destroyed ore included.
    EXPECT_EQ(ids, (std::vector<u64>{2, 5, 4, 1, 3}));

    EntityStorage entities;
    Pig pig;
    pig.id = entity_id{1};
    Cow cow;
    cow.id = entity_id{2};
    Elf elf;
    elf.id = entity_id{3};
    entity_storage_add(&entities, pig);
    entity_storage_add(&entities, cow);
    entity_storage_add(&entities, elf);
    std::vector<std::pair<u64, Type>> seen;
    for_each_entity(entities, [&](Entity& entity) { seen.emplace_back(entity.id.value, entity.entity_type); });
    EXPECT_EQ(seen, (std::vector<std::pair<u64, Type>>{{2, &type::Cow}, {3, &type::Elf}, {1, &type::Pig}}));
}

}  // namespace
}  // namespace tamrik
