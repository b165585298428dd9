// Shared fixture of the row and flush tests: a fresh migrated database with
// seeded type registries, the persistence state bound to the connection, and
// a small world of test objects that the persistence lookups find by id.
#pragma once

#include "server/adapters/persistence/persistence_state.h"
#include "server/database/item_records.h"
#include "server/database/migrations.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/database/pipeline.h"
#include "server/database/type_registry.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/test_database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace tamrik::test {

// Objects the lookups find; owned by the fixture (shared_ptr keeps the
// concrete class's deleter: the records have no virtual destructor).
struct TestWorld {
    std::map<u64, std::shared_ptr<Block>> blocks;
    std::map<u64, std::shared_ptr<Entity>> entities;
    std::map<u64, std::shared_ptr<ItemStack>> items;
    std::map<u64, ItemSlot> slots;
    std::map<u64, std::shared_ptr<Task>> tasks;

    static TestWorld*& current() {
        static TestWorld* world = nullptr;
        return world;
    }

    template <typename T>
    T* add_block(T record) {
        auto owned = std::make_shared<T>(std::move(record));
        T* raw = owned.get();
        blocks[raw->id.value] = std::move(owned);
        return raw;
    }
    template <typename T>
    T* add_entity(T record) {
        auto owned = std::make_shared<T>(std::move(record));
        T* raw = owned.get();
        entities[raw->id.value] = std::move(owned);
        return raw;
    }
    template <typename T>
    T* add_task(T record) {
        auto owned = std::make_shared<T>(std::move(record));
        T* raw = owned.get();
        tasks[raw->id.value] = std::move(owned);
        return raw;
    }
    ItemStack* add_item(ItemStack stack, ItemSlot slot) {
        auto owned = std::make_shared<ItemStack>(std::move(stack));
        ItemStack* raw = owned.get();
        items[raw->id.value] = std::move(owned);
        slots[raw->id.value] = slot;
        return raw;
    }

    static Block* find_block(block_id id) {
        auto& m = current()->blocks;
        auto f = m.find(id.value);
        return f == m.end() ? nullptr : f->second.get();
    }
    static Entity* find_entity(entity_id id) {
        auto& m = current()->entities;
        auto f = m.find(id.value);
        return f == m.end() ? nullptr : f->second.get();
    }
    static ItemStack* find_item(item_id id) {
        auto& m = current()->items;
        auto f = m.find(id.value);
        return f == m.end() ? nullptr : f->second.get();
    }
    static const ItemSlot* find_slot(item_id id) {
        auto& m = current()->slots;
        auto f = m.find(id.value);
        return f == m.end() ? nullptr : &f->second;
    }
    static Task* find_task(task_id id) {
        auto& m = current()->tasks;
        auto f = m.find(id.value);
        return f == m.end() ? nullptr : f->second.get();
    }

    void install() {
        if (current() == nullptr) saved() = Saved{persistence_object_lookups(), item_slot_lookup()};
        current() = this;
        PersistenceObjectLookups& l = persistence_object_lookups();
        l.get_block_raw = &find_block;
        l.get_entity_raw = &find_entity;
        l.get_item_raw = &find_item;
        l.get_task = &find_task;
        l.find_stockpile = nullptr;
        item_slot_lookup() = &find_slot;
    }
    // Puts back the lookups install() replaced (later fixtures in the same
    // process, a whole server among them, rely on the server's own), then the
    // world's block, entity and item lookups. A second call changes nothing.
    static void uninstall() {
        if (current() == nullptr) return;
        persistence_object_lookups() = saved().lookups;
        item_slot_lookup() = saved().slot_lookup;
        persistence_use_world_lookups();
        current() = nullptr;
    }
    struct Saved {
        PersistenceObjectLookups lookups;
        ItemSlotLookup slot_lookup = nullptr;
    };
    static Saved& saved() {
        static Saved state;
        return state;
    }
};

class PersistenceDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_server_persistence_state();
        persistence_flush_reset();
        raw = std::make_unique<RawConnection>(database.url());
        ASSERT_TRUE(db_connect(db, database.url().c_str()).ok);
        ASSERT_TRUE(run_migrations(db).ok);
        for (DbOutcome seeded :
             {db_seed_entity_types(db), db_seed_block_types(db), db_seed_item_types(db), db_seed_task_types(db)}) {
            ASSERT_TRUE(seeded.ok) << seeded.error;
        }
        persistence_flush_install(db);
        world.install();
    }
    void TearDown() override {
        db_disconnect(db);
        persistence_bind_db(nullptr);
        reset_server_persistence_state();
        persistence_flush_reset();
        TestWorld::uninstall();
        raw.reset();
    }

    void start_pipeline() { ASSERT_TRUE(db_async_start(db)); }

    // Flushes frames until everything sent has been answered.
    void run_until_idle(s64 max_frames = 400) {
        for (s64 i = 0; i < max_frames; ++i) {
            db_flush_frame(db);
            if (!db_async_pipeline_busy(db)) {
                db_flush_frame(db);  // reads the outcome of the last batch
                if (!db_async_pipeline_busy(db)) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        FAIL() << "pipeline still busy";
    }

    // Pumps without flushing until every batch sent has been answered, so a
    // rolled-back batch has handed its writes back to their objects.
    void pump_until_answered(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (db_async_pipeline_busy(db) && std::chrono::steady_clock::now() < until) {
            db_async_pump(db);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(db_async_pipeline_busy(db)) << "a batch sent was never answered";
    }

    std::string value(const std::string& sql) { return raw->scalar(sql); }

    TestDatabase database;
    std::unique_ptr<RawConnection> raw;
    DbState db;
    TestWorld world;
};

}  // namespace tamrik::test
