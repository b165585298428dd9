/*
 * Owns the process-wide player table, the task-id index shared by all task managers, the hourly
 * timetable rules with their JSON form, spiral spawn offsets and the account id counters. The
 * table holds players by value, keyed by id. Replacing or removing a player first frees the task
 * manager it owns. task_index_add and task_index_remove count how many holders share each task id.
 * Timetable reads fall back to the default layout whenever a stored timetable fails validation.
 */
#include "game/player.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/lifetime.h"
#include "engine/assert.h"
#include "game/world_clock.h"

namespace tamrik {

namespace {

PlayerTable& table_storage() {
    static PlayerTable table;
    return table;
}

// The pointer is nulled after delete, so calling this again on the same player does nothing.
void free_task_manager(Player& player) {
    if (player.task_manager == nullptr) return;
    deinit_task_manager(player.task_manager);
    delete player.task_manager;
    player.task_manager = nullptr;
}

constexpr std::string_view activity_json_name(ELF_TIMETABLE_ACTIVITY activity) {
    switch (activity) {
        case ELF_TIMETABLE_ACTIVITY::NONE: return "NONE";
        case ELF_TIMETABLE_ACTIVITY::SLEEP: return "SLEEP";
        case ELF_TIMETABLE_ACTIVITY::FREE_TIME: return "FREE_TIME";
        case ELF_TIMETABLE_ACTIVITY::EAT: return "EAT";
        case ELF_TIMETABLE_ACTIVITY::WORK: return "WORK";
    }
    // Reached only for a value outside the enum's listed cases.
    return "NONE";
}

std::optional<ELF_TIMETABLE_ACTIVITY> activity_from_json_name(std::string_view name) {
    // Tries each code from 0 up to WORK's code and returns the first whose JSON name matches. An
    // unknown name gives nullopt.
    for (u8 value = 0; value <= static_cast<u8>(ELF_TIMETABLE_ACTIVITY::WORK); ++value) {
        const auto activity = static_cast<ELF_TIMETABLE_ACTIVITY>(value);
        if (activity_json_name(activity) == name) return activity;
    }
    return std::nullopt;
}

}  // namespace

std::unordered_map<u64, TaskIndexEntry>& task_index_storage() {
    static std::unordered_map<u64, TaskIndexEntry> index;
    return index;
}

void task_index_add(Task* task, TaskManager* manager) {
    // operator[] makes a zeroed entry the first time an id is seen. Only the first holder sets
    // manager and task; each later add marks the entry shared and raises the count.
    TaskIndexEntry& entry = task_index_storage()[task->id.value];
    if (entry.holders == 0) {
        entry.manager = manager;
        entry.task = task;
    } else {
        entry.shared = true;
    }
    ++entry.holders;
}

void task_index_remove(task_id id, TaskManager* manager) {
    auto found = task_index_storage().find(id.value);
    if (found == task_index_storage().end()) return;
    TaskIndexEntry& entry = found->second;
    // With one holder the entry is erased. With more, only the count drops, and the shared flag
    // and stored manager stay as they were.
    if (entry.holders <= 1) {
        task_index_storage().erase(found);
        return;
    }
    // A shared id keeps answering through the scan until its last holder goes.
    --entry.holders;
    (void)manager;
}

const TaskIndexEntry* task_index_find(task_id id) {
    auto found = task_index_storage().find(id.value);
    return found == task_index_storage().end() ? nullptr : &found->second;
}

s64 task_index_size() { return static_cast<s64>(task_index_storage().size()); }

void init_task_manager(TaskManager* manager, player_id owner) {
    if (manager == nullptr) return;
    // A reused manager first drops its old tasks from the index and storage, then takes the new
    // owner.
    deinit_task_manager(manager);
    manager->owner = owner;
}

void deinit_task_manager(TaskManager* manager) {
    if (manager == nullptr) return;
    // Removal from the index must come before the storage reset, because the loop reads each
    // task's id from that storage.
    for_each_task(manager->tasks, [manager](Task& task) { task_index_remove(task.id, manager); });
    reset_task_storage(&manager->tasks);
    manager->taskqueue.clear();
    manager->taskqueue.shrink_to_fit();
    manager->owner = player_id{};
}

PlayerTimetable default_player_timetable() {
    PlayerTimetable timetable;
    timetable.schema_version = PLAYER_TIMETABLE_SCHEMA_VERSION;
    // Trace: hours 0-5 and 22 up sleep; 12 and 18 eat; 19-21 are free time; 6-11 and 13-17 work.
    // Hour 18 is tested before the >= 19 branch, and 22 is caught by sleep first.
    for (s32 hour = 0; hour < PLAYER_TIMETABLE_SLOT_COUNT; ++hour) {
        ELF_TIMETABLE_ACTIVITY activity = ELF_TIMETABLE_ACTIVITY::WORK;
        if (hour <= 5 || hour >= 22) {
            activity = ELF_TIMETABLE_ACTIVITY::SLEEP;
        } else if (hour == 12 || hour == 18) {
            activity = ELF_TIMETABLE_ACTIVITY::EAT;
        } else if (hour >= 19) {
            activity = ELF_TIMETABLE_ACTIVITY::FREE_TIME;
        }
        timetable.slots[static_cast<size_t>(hour)] = activity;
    }
    return timetable;
}

bool timetable_activity_valid(ELF_TIMETABLE_ACTIVITY activity) {
    const u8 value = static_cast<u8>(activity);
    // Only codes from SLEEP to WORK pass, so a slot left at NONE makes the whole timetable
    // invalid.
    return value >= static_cast<u8>(ELF_TIMETABLE_ACTIVITY::SLEEP) && value <= static_cast<u8>(ELF_TIMETABLE_ACTIVITY::WORK);
}

bool player_timetable_valid(const PlayerTimetable* timetable) {
    if (timetable == nullptr || timetable->schema_version != PLAYER_TIMETABLE_SCHEMA_VERSION) return false;
    for (ELF_TIMETABLE_ACTIVITY slot : timetable->slots) {
        if (!timetable_activity_valid(slot)) return false;
    }
    return true;
}

void initialize_player_timetable(Player* player) {
    if (player == nullptr) return;
    player->timetable = default_player_timetable();
    // The revision only moves from 0 to 1; any nonzero revision is kept.
    if (player->timetable_revision == 0) player->timetable_revision = 1;
}

bool player_timetables_equal(const PlayerTimetable& a, const PlayerTimetable& b) {
    return a.schema_version == b.schema_version && a.slots == b.slots;
}

s32 player_timetable_hour(f64 t) {
    const s32 hour = static_cast<s32>(std::floor(world_clock_wrap_day(t) / PLAYER_TIMETABLE_SECONDS_PER_HOUR));
    // A time of day a rounding step below a whole day still belongs to the last hour.
    return std::clamp(hour, 0, PLAYER_TIMETABLE_SLOT_COUNT - 1);
}

ELF_TIMETABLE_ACTIVITY player_timetable_activity_at(const PlayerTimetable* timetable, f64 t) {
    // A null or invalid timetable reads as WORK at every hour.
    if (!player_timetable_valid(timetable)) return ELF_TIMETABLE_ACTIVITY::WORK;
    return timetable->slots[static_cast<std::size_t>(player_timetable_hour(t))];
}

PlayerTimetableSnapshot player_timetable_snapshot(const Player* player, f64 t) {
    // game_day and hour are filled even for a null player; the other fields keep their
    // value-initialised state.
    PlayerTimetableSnapshot snapshot{};
    snapshot.game_day = world_clock_day_number(t);
    snapshot.hour = player_timetable_hour(t);
    if (player == nullptr) return snapshot;
    // An invalid stored timetable is replaced only in the snapshot; the player's own copy is left
    // unchanged.
    snapshot.timetable =
        player_timetable_valid(&player->timetable) ? player->timetable : default_player_timetable();
    snapshot.current_activity = player_timetable_activity_at(&snapshot.timetable, t);
    snapshot.revision = player->timetable_revision;
    return snapshot;
}

// Display names for the player. NONE and any other unlisted code give "Unknown".
std::string_view timetable_activity_name(ELF_TIMETABLE_ACTIVITY activity) {
    switch (activity) {
        case ELF_TIMETABLE_ACTIVITY::SLEEP: return "Sleep";
        case ELF_TIMETABLE_ACTIVITY::FREE_TIME: return "Free time";
        case ELF_TIMETABLE_ACTIVITY::EAT: return "Eat";
        case ELF_TIMETABLE_ACTIVITY::WORK: return "Work";
        default: break;
    }
    return "Unknown";
}

std::pair<s64, s64> spiral_spawn_offset(s64 index) {
    tamrik_assert(index >= 0, "spiral spawn index % is negative", index);
    // The index wraps at the period, so spawn offsets repeat after that many players.
    const s64 cell = index % SPIRAL_SPAWN_CELL_PERIOD;
    // Directions +x, +y, -x, -y; leg lengths 1, 1, 2, 2, 3, 3, ...
    constexpr std::array<std::pair<s64, s64>, 4> DIRECTIONS = {{{1, 0}, {0, 1}, {-1, 0}, {0, -1}}};
    s64 x = 0;
    s64 y = 0;
    s64 walked = 0;
    // Trace: cell 1 gives (1,0), 2 gives (1,1), 3 gives (0,1), 4 gives (-1,1), 5 gives (-1,0) and
    // 6 gives (-1,-1). Cell 0 skips the loop and gives (0,0).
    for (s64 leg = 0; walked < cell; ++leg) {
        const s64 length = leg / 2 + 1;
        const auto [dx, dy] = DIRECTIONS[static_cast<std::size_t>(leg % 4)];
        // The last leg is cut short so that walked stops exactly at cell.
        const s64 steps = std::min(length, cell - walked);
        x += dx * steps;
        y += dy * steps;
        walked += steps;
    }
    return {x, y};
}

std::string player_timetable_to_json(const PlayerTimetable& timetable) {
    nlohmann::ordered_json json;
    json["schema_version"] = timetable.schema_version;
    nlohmann::ordered_json slots = nlohmann::ordered_json::array();
    for (ELF_TIMETABLE_ACTIVITY slot : timetable.slots) slots.push_back(std::string(activity_json_name(slot)));
    json["slots"] = std::move(slots);
    // ordered_json keeps schema_version ahead of slots; the output is indented with one tab per
    // level.
    return json.dump(1, '\t');
}

std::optional<PlayerTimetable> player_timetable_from_json(std::string_view text) {
    // With exceptions off, a parse error gives a discarded value instead of throwing.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto version = json.find("schema_version");
    const auto slots = json.find("slots");
    if (version == json.end() || slots == json.end()) return std::nullopt;
    // The version must be an unsigned JSON integer that fits in a u8. Matching the current schema
    // is left to player_timetable_valid.
    if (!version->is_number_unsigned() || version->get<u64>() > 0xFF) return std::nullopt;
    if (!slots->is_array() || slots->size() != static_cast<size_t>(PLAYER_TIMETABLE_SLOT_COUNT)) return std::nullopt;
    PlayerTimetable timetable;
    timetable.schema_version = static_cast<u8>(version->get<u64>());
    for (size_t hour = 0; hour < slots->size(); ++hour) {
        const nlohmann::json& slot = (*slots)[hour];
        if (!slot.is_string()) return std::nullopt;
        // "NONE" is accepted here even though timetable_activity_valid rejects it later.
        const std::optional<ELF_TIMETABLE_ACTIVITY> activity = activity_from_json_name(slot.get_ref<const std::string&>());
        if (!activity) return std::nullopt;
        timetable.slots[hour] = *activity;
    }
    return timetable;
}

PlayerTable& player_table() { return table_storage(); }

s64 player_table_count() { return static_cast<s64>(table_storage().size()); }

Player* get_player(player_id id) {
    PlayerTable& table = table_storage();
    const auto found = table.find(id);
    return found == table.end() ? nullptr : &found->second;
}

// A linear scan; if two players share a username, the first one met in table order is returned.
Player* get_player(std::string_view username) {
    for (auto& [id, player] : table_storage()) {
        if (player.username == username) return &player;
    }
    return nullptr;
}

Player* store_player(const Player& player) {
    PlayerTable& table = table_storage();
    // try_emplace copies the player only for a new id. For an existing id, the old record's task
    // manager is freed before the assignment overwrites its pointer.
    auto [where, inserted] = table.try_emplace(player.id, player);
    if (!inserted) {
        free_task_manager(where->second);
        where->second = player;
    }
    return &where->second;
}

void deinit_authoritative_players() {
    for (auto& [id, player] : table_storage()) {
        free_task_manager(player);
        // The selected list is emptied and its capacity released before the table entries are
        // cleared.
        player.selected_tamrik.clear();
        player.selected_tamrik.shrink_to_fit();
    }
    table_storage().clear();
}
LIFETIME_RESET(Lifetime::STORED_TABLES, LIFETIME_ORDER_TABLES, deinit_authoritative_players);

bool remove_player(player_id id) {
    PlayerTable& table = table_storage();
    const auto found = table.find(id);
    if (found == table.end()) return false;
    // The owned task manager is freed before the record that points to it is erased.
    free_task_manager(found->second);
    table.erase(found);
    return true;
}

// ---- account ids ----

std::atomic<u64>& player_id_counter() {
    // Both counters start at 1, so id 0, which means "none" for ids, is never handed out.
    static std::atomic<u64> counter{1};
    return counter;
}

std::atomic<u64>& subscription_id_counter() {
    static std::atomic<u64> counter{1};
    return counter;
}

u64 allocate_player_id() {
    // Relaxed fetch_add still gives each caller a distinct id across threads. The assert fires
    // once an id no longer fits in a positive s64.
    const u64 id = player_id_counter().fetch_add(1, std::memory_order_relaxed);
    tamrik_assert(static_cast<s64>(id) > 0, "player id counter out of range: %", id);
    return id;
}

u64 allocate_subscription_id() {
    const u64 id = subscription_id_counter().fetch_add(1, std::memory_order_relaxed);
    tamrik_assert(static_cast<s64>(id) > 0, "subscription id counter out of range: %", id);
    return id;
}

}  // namespace tamrik
