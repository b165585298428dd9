/*
 * Tests the bucketed record storage that the object families sit on. BucketArray keeps records in
 * fixed-size buckets and returns their addresses. It refills a freed slot before it allocates
 * another bucket, never moves a record, and scans buckets in allocation order and slots in index
 * order. The entity, task and order storages hold one such array per class and keep a running
 * count. Adds pick the array from the record's C++ class, while finds and removals walk the arrays
 * in the family's enum order, so among duplicate ids the first one in that scan always wins.
 */
#include <gtest/gtest.h>

#include <vector>

#include "game/object/object.h"

namespace tamrik {
namespace {

// Only the id is set; every other field keeps the class default, so a later test can tell this cow
// from a copy whose health was set by its health of 0.
Cow make_cow(u64 id) {
    Cow cow;
    cow.id = entity_id{id};
    return cow;
}
Elf make_elf(u64 id) {
    Elf elf;
    elf.id = entity_id{id};
    return elf;
}
Pig make_pig(u64 id) {
    Pig pig;
    pig.id = entity_id{id};
    return pig;
}

// Fills exactly one bucket, frees slot 7, then checks that the next add reuses that slot's address
// instead of growing, and that no surviving record moved.
TEST(BucketArray, ReusesAFreedSlotAndMovesNoRecord) {
    BucketArray<Wall, STORAGE_BUCKET_SLOTS> walls;
    std::vector<Wall*> stored;
    for (u64 i = 1; i <= STORAGE_BUCKET_SLOTS; ++i) {
        Wall wall;
        wall.id = block_id{i};
        // add returns the record's address inside its bucket; these pointers are compared for
        // identity later.
        stored.push_back(walls.add(wall));
    }
    ASSERT_EQ(walls.bucket_count(), 1u);

    BucketLocation where;
    // locate turns a record pointer back into a bucket and slot; remove works on that location,
    // not on the pointer.
    ASSERT_TRUE(walls.locate(stored[7], &where));
    walls.remove(where);

    Wall next;
    next.id = block_id{99};
    Wall* added = walls.add(next);
    EXPECT_EQ(added, stored[7]) << "the freed slot is filled before a bucket is allocated";
    EXPECT_EQ(walls.bucket_count(), 1u);
    for (u64 i = 0; i < STORAGE_BUCKET_SLOTS; ++i) {
        if (i == 7) continue;
        // The ids were 1..N in slot order, so slot i still holding id i+1 shows that nothing was
        // shifted into the hole.
        EXPECT_EQ(stored[i]->id, block_id{i + 1}) << "record " << i << " kept its address and value";
    }

    Wall overflow;
    // Every slot of bucket 0 is full again, so this add must open a second bucket; size counts
    // records, so it is N+1.
    Wall* in_second = walls.add(overflow);
    EXPECT_EQ(walls.bucket_count(), 2u);
    EXPECT_EQ(walls.size(), static_cast<s64>(STORAGE_BUCKET_SLOTS) + 1);
    for (u64 i = 0; i < STORAGE_BUCKET_SLOTS; ++i) EXPECT_NE(stored[i], in_second);
}

// Ten records in four-slot buckets fill buckets of 4, 4 and 2. Ids 2 and 6 sit in slot 1 of bucket
// 0 and slot 1 of bucket 1, and iteration steps over both holes.
TEST(BucketArray, ScansBucketsInAllocationOrderAndSlotsInOrder) {
    BucketArray<Wall, 4> walls;
    std::vector<Wall*> stored;
    for (u64 i = 1; i <= 10; ++i) {
        Wall wall;
        wall.id = block_id{i};
        stored.push_back(walls.add(wall));
    }
    BucketLocation where;
    ASSERT_TRUE(walls.locate(stored[1], &where));
    walls.remove(where);
    ASSERT_TRUE(walls.locate(stored[5], &where));
    walls.remove(where);
    std::vector<u64> seen;
    for (Wall& wall : walls) seen.push_back(wall.id.value);
    EXPECT_EQ(seen, (std::vector<u64>{1, 3, 4, 5, 7, 8, 9, 10}));

    // The next two adds take the freed slots in bucket order.
    Wall a;
    a.id = block_id{20};
    Wall b;
    b.id = block_id{21};
    EXPECT_EQ(walls.add(a), stored[1]);
    EXPECT_EQ(walls.add(b), stored[5]);
}

// A missing id makes removal return false and leaves count at 0; a find on the empty storage
// returns nullptr.
TEST(EntityStorage, RemovingFromAnEmptyStorageChangesNothing) {
    EntityStorage storage;
    EXPECT_FALSE(remove_entity_from_storage(&storage, entity_id{1}));
    EXPECT_EQ(storage.count, 0);
    EXPECT_EQ(find_entity_by_id(&storage, entity_id{1}), nullptr);
}

// The add chooses the array from the argument's static type, Pig, so the record lands in _pig even
// though its entity_type names Cow.
TEST(EntityStorage, TheRecordsClassNotItsFamilyFieldSelectsTheArray) {
    EntityStorage storage;
    Pig pig = make_pig(5);
    pig.entity_type = &type::Cow;  // a wrong field does not redirect the add
    EXPECT_TRUE(entity_storage_add(&storage, pig));
    EXPECT_EQ(storage._pig.size(), 1);
    EXPECT_EQ(storage._cow.size(), 0);
    EXPECT_EQ(storage.count, 1);
}

// Duplicates are kept; finds and removals take the first in scan order
// (Cow, Elf, Pig), whatever order they were added in.
TEST(EntityStorage, DuplicateIdsResolveToTheFirstInScanOrder) {
    EntityStorage storage;
    EXPECT_TRUE(entity_storage_add(&storage, make_pig(7)));
    EXPECT_TRUE(entity_storage_add(&storage, make_elf(7)));
    EXPECT_TRUE(entity_storage_add(&storage, make_cow(7)));
    EXPECT_EQ(storage.count, 3);

    const Type expected[] = {&type::Cow, &type::Elf, &type::Pig};
    // Each round finds the current first match, checks that the indexed find and the linear scan
    // agree, and removes it, so the next round reaches the next class.
    for (Type t : expected) {
        Entity* found = find_entity_by_id(&storage, entity_id{7});
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->entity_type, t);
        EXPECT_EQ(found, find_entity_by_id_scan(&storage, entity_id{7}));
        EXPECT_TRUE(remove_entity_from_storage(&storage, entity_id{7}));
    }
    EXPECT_EQ(storage.count, 0);
    // With all three copies gone, a further removal reports false and count stays at 0.
    EXPECT_FALSE(remove_entity_from_storage(&storage, entity_id{7}));
    EXPECT_EQ(storage.count, 0);
}

// Ids 1..N fill bucket 0, and N+1 and N+2 spill into bucket 1, where id 500 becomes the third
// record. Freeing id 3 opens slot 2 of bucket 0.
TEST(EntityStorage, DuplicatesInOneArrayResolveByBucketAndSlot) {
    EntityStorage storage;
    // Fill one bucket, free an early slot, then add a duplicate that lands in it.
    for (u64 i = 1; i <= STORAGE_BUCKET_SLOTS + 2; ++i) entity_storage_add(&storage, make_cow(i));
    entity_storage_add(&storage, make_cow(500));  // second bucket
    ASSERT_TRUE(remove_entity_from_storage(&storage, entity_id{3}));
    Cow duplicate = make_cow(500);
    duplicate.health = 9;
    entity_storage_add(&storage, duplicate);  // takes the freed slot 2 of bucket 0

    Entity* found = find_entity_by_id(&storage, entity_id{500});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->health, 9) << "bucket 0 comes before bucket 1 in scan order";
    EXPECT_EQ(found, find_entity_by_id_scan(&storage, entity_id{500}));
    // Removal by id drops only the first match, the health-9 copy, so the next find reaches the
    // earlier cow, whose health stayed at the default 0.
    EXPECT_TRUE(remove_entity_from_storage(&storage, entity_id{500}));
    found = find_entity_by_id(&storage, entity_id{500});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->health, 0);
}

// Frees the 50 odd ids and then adds 100 more, which refill holes and open buckets. The pointer to
// elf 50 must still be the record that find returns. The count works out as 100 − 50 + 100 = 150.
TEST(EntityStorage, PointersStayValidAcrossAddsAndRemovals) {
    EntityStorage storage;
    for (u64 i = 1; i <= 100; ++i) entity_storage_add(&storage, make_elf(i));
    Entity* kept = find_entity_by_id(&storage, entity_id{50});
    ASSERT_NE(kept, nullptr);
    // The string is too long for inline storage, so a record that was moved or freed would show up
    // as a changed name.
    static_cast<Elf*>(kept)->name = "Keeper of a long enough name to own heap memory";
    for (u64 i = 1; i <= 100; i += 2) ASSERT_TRUE(remove_entity_from_storage(&storage, entity_id{i}));
    for (u64 i = 200; i < 300; ++i) entity_storage_add(&storage, make_elf(i));
    EXPECT_EQ(find_entity_by_id(&storage, entity_id{50}), kept);
    EXPECT_EQ(static_cast<Elf*>(kept)->name, "Keeper of a long enough name to own heap memory");
    EXPECT_EQ(storage.count, 150);
}

// free_slot takes a record pointer rather than an id. It releases that one record, the Cow that
// comes first in scan order, and leaves the Elf with the same id findable. It returns false for
// nullptr and for a pointer held by another storage.
TEST(EntityStorage, FreeSlotReleasesOneRecordAndKeepsTheIndex) {
    EntityStorage storage;
    entity_storage_add(&storage, make_cow(1));
    entity_storage_add(&storage, make_elf(1));
    Entity* cow = find_entity_by_id(&storage, entity_id{1});
    ASSERT_EQ(cow->entity_type, &type::Cow);
    EXPECT_TRUE(entity_storage_free_slot(&storage, cow));
    EXPECT_EQ(storage.count, 1);
    Entity* elf = find_entity_by_id(&storage, entity_id{1});
    ASSERT_NE(elf, nullptr);
    EXPECT_EQ(elf->entity_type, &type::Elf);

    EntityStorage other;
    EXPECT_FALSE(entity_storage_free_slot(&other, elf)) << "a record of another storage";
    EXPECT_FALSE(entity_storage_free_slot(&storage, nullptr));
}

// Removal lowers count but stops at 0. With count forced to 0 the removal still succeeds and count
// does not go negative.
TEST(EntityStorage, CountNeverGoesBelowZero) {
    EntityStorage storage;
    entity_storage_add(&storage, make_pig(1));
    storage.count = 0;  // a caller already accounted for it
    EXPECT_TRUE(remove_entity_from_storage(&storage, entity_id{1}));
    EXPECT_EQ(storage.count, 0);
}

// Reset drops every record and every bucket, zeroes count, and leaves the storage ready for new
// adds.
TEST(EntityStorage, ResetEmptiesEverything) {
    EntityStorage storage;
    for (u64 i = 1; i <= 45; ++i) entity_storage_add(&storage, make_cow(i));
    entity_storage_add(&storage, make_elf(3));
    reset_entity_storage(&storage);
    EXPECT_EQ(storage.count, 0);
    EXPECT_EQ(storage._cow.bucket_count(), 0u);
    EXPECT_EQ(find_entity_by_id(&storage, entity_id{3}), nullptr);
    // Usable again afterwards.
    entity_storage_add(&storage, make_pig(3));
    EXPECT_EQ(find_entity_by_id(&storage, entity_id{3})->entity_type, &type::Pig);
}

// Three tasks share id 4. Each find returns the earliest in task enum order (Build, WoodCut,
// Sleep) whatever the insertion order, and each removal takes exactly that one.
TEST(TaskStorage, ScansInTaskTypeOrder) {
    TaskStorage storage;
    SleepTask sleep;
    sleep.id = task_id{4};
    BuildTask build;
    build.id = task_id{4};
    WoodCutTask woodcut;
    woodcut.id = task_id{4};
    task_storage_add(&storage, sleep);
    task_storage_add(&storage, woodcut);
    task_storage_add(&storage, build);
    EXPECT_EQ(find_task_by_id(&storage, task_id{4})->task_type, &type::BuildTask);
    EXPECT_TRUE(remove_task_from_storage(&storage, task_id{4}));
    EXPECT_EQ(find_task_by_id(&storage, task_id{4})->task_type, &type::WoodCutTask);
    EXPECT_TRUE(remove_task_from_storage(&storage, task_id{4}));
    EXPECT_EQ(find_task_by_id(&storage, task_id{4})->task_type, &type::SleepTask);
    EXPECT_EQ(storage.count, 1);

    // The record's own data travels with it; children stay the caller's business.
    CraftTask craft;
    craft.id = task_id{9};
    craft.children = {task_id{1}, task_id{2}};
    // The children vector is part of the record, so the stored copy still lists both ids.
    task_storage_add(&storage, craft);
    Task* stored = find_task_by_id(&storage, task_id{9});
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->children.size(), 2u);
    // Reset clears count and lookups; nothing is done to the tasks that the child ids name.
    reset_task_storage(&storage);
    EXPECT_EQ(storage.count, 0);
    EXPECT_EQ(find_task_by_id(&storage, task_id{9}), nullptr);
}

TEST(OrderStorage, ResetEmptiesIt) {
    OrderStorage storage;
    // Adding straight to the array bypasses the storage's counter, so the test sets count by hand;
    // reset zeroes both.
    storage._askorder.add(AskOrder{});
    storage.count = 1;
    reset_order_storage(&storage);
    EXPECT_EQ(storage.count, 0);
    EXPECT_EQ(storage._askorder.size(), 0);
}

}  // namespace
}  // namespace tamrik
