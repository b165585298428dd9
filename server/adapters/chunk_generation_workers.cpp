#include "server/adapters/chunk_generation_workers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/assert.h"
#include "engine/definitions.h"
#include "engine/timing.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/world/home_claims.h"
#include "game/player.h"
#include "server/adapters/chunk_waiters.h"
#include "server/adapters/persistence/chunk_hydration.h"
#include "server/adapters/persistence/chunk_stored_rows.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/database/entity_records.h"
#include "server/database/pipeline.h"
#include "server/runtime_state.h"

namespace tamrik {

// ---- the thread group ----

Work_Thread_Group::~Work_Thread_Group() {
    if (started_) request_exit_and_join();
}

void Work_Thread_Group::init(s64 worker_count, Work_Proc proc, std::size_t temporary_storage_bytes,
                             std::string_view name) {
    tamrik_assert(!initialized_, "thread group % initialised twice", name);
    workers_.clear();
    for (s64 i = 0; i < worker_count; ++i) workers_.push_back(std::make_unique<Worker>());
    proc_ = proc;
    temporary_storage_bytes_ = temporary_storage_bytes;
    name_ = std::string(name);
    next_worker_ = 0;
    exit_ = false;
    wake_epoch_ = 0;
    initialized_ = true;
}

void Work_Thread_Group::set_thread_data(s64 worker, void* data) { workers_[static_cast<size_t>(worker)]->data = data; }

void Work_Thread_Group::start() {
    tamrik_assert(initialized_ && !started_, "thread group % started twice or before init", name_);
    for (s64 i = 0; i < worker_count(); ++i) {
        workers_[static_cast<size_t>(i)]->thread =
            start_thread(name_, [this, i] { worker_main(i); }, temporary_storage_bytes_);
    }
    started_ = true;
}

void Work_Thread_Group::add_work(void* work) {
    tamrik_assert(initialized_, "work added to thread group % before init", name_);
    Worker& worker = *workers_[static_cast<size_t>(next_worker_)];
    next_worker_ = (next_worker_ + 1) % worker_count();
    {
        std::lock_guard lock(worker.mutex);
        worker.queue.push_back(work);
    }
    {
        std::lock_guard lock(wake_mutex_);
        ++wake_epoch_;
    }
    wake_.notify_all();
}

void Work_Thread_Group::take_completed_work(std::vector<void*>& out) {
    for (auto& worker : workers_) {
        std::lock_guard lock(worker->mutex);
        out.insert(out.end(), worker->completed.begin(), worker->completed.end());
        worker->completed.clear();
    }
}

s64 Work_Thread_Group::completed_count() {
    s64 count = 0;
    for (auto& worker : workers_) {
        std::lock_guard lock(worker->mutex);
        count += static_cast<s64>(worker->completed.size());
    }
    return count;
}

void Work_Thread_Group::take_queued_work(s64 worker, std::vector<void*>& out) {
    Worker& w = *workers_[static_cast<size_t>(worker)];
    std::lock_guard lock(w.mutex);
    out.insert(out.end(), w.queue.begin(), w.queue.end());
    w.queue.clear();
}

void Work_Thread_Group::request_exit_and_join() {
    {
        std::lock_guard lock(wake_mutex_);
        exit_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        if (worker->thread.joinable()) worker->thread.join();
    }
    started_ = false;
}

void Work_Thread_Group::reset() {
    tamrik_assert(!started_, "thread group % reset while its threads run", name_);
    workers_.clear();
    proc_ = nullptr;
    next_worker_ = 0;
    exit_ = false;
    wake_epoch_ = 0;
    initialized_ = false;
}

void* Work_Thread_Group::take_work(s64 index) {
    const s64 count = worker_count();
    for (s64 k = 0; k < count; ++k) {
        Worker& worker = *workers_[static_cast<size_t>((index + k) % count)];
        std::lock_guard lock(worker.mutex);
        if (!worker.queue.empty()) {
            void* work = worker.queue.front();
            worker.queue.pop_front();
            return work;
        }
    }
    return nullptr;
}

void Work_Thread_Group::worker_main(s64 index) {
    Worker& self = *workers_[static_cast<size_t>(index)];
    for (;;) {
        u64 epoch = 0;
        {
            std::lock_guard lock(wake_mutex_);
            if (exit_) return;
            epoch = wake_epoch_;
        }
        if (void* work = take_work(index)) {
            const Work_Status status = proc_(*this, index, self.data, work);
            {
                std::lock_guard lock(self.mutex);
                self.completed.push_back(work);
            }
            if (status == Work_Status::STOP) return;
            continue;
        }
        // Nothing queued anywhere: sleep until new work or the exit request.
        std::unique_lock lock(wake_mutex_);
        wake_.wait(lock, [&] { return exit_ || wake_epoch_ != epoch; });
    }
}

// ---- the chunk-generation workers ----

namespace {

struct ChunkGenerationWorkers {
    Work_Thread_Group group;
    std::array<DbState, CHUNK_GENERATION_WORKER_COUNT> connections;
    // Written before the workers start and after they are joined.
    std::string database_url;
    // Set while the group is being stopped: the workers' waits and read
    // retries give up.
    std::atomic<bool> stopping{false};
    s64 in_flight = 0;
    // Finished items waiting for their integration, in finish order: each
    // frame integrates from the front as many as its budget allows, and the
    // rest wait for the next frames. Stop frees them. Reused, so a frame
    // allocates nothing once it has grown.
    std::vector<void*> collected;
    // Finished items whose stored rows could be read neither by the worker
    // nor on the main connection: their chunks stay GENERATING_TILES (their
    // waiters kept) until a read on the main connection succeeds.
    struct Deferred {
        ChunkGenerationWork* work = nullptr;
        f64 retry_at = 0.0;
    };
    std::vector<Deferred> deferred;
    // Requested items that wait for the persistence fence, in request order
    // (so their marks never fall): a worker gets one once every batch sent
    // before its request is answered. Their chunks are GENERATING_TILES.
    struct Fenced {
        ChunkGenerationWork* work = nullptr;
        u64 mark = 0;
    };
    std::vector<Fenced> fenced;
};

ChunkGenerationWorkers& workers() {
    static ChunkGenerationWorkers the_workers;
    return the_workers;
}

// Stand-ins of the neighbouring subsystems' steps.
void no_chunk_snapshot(chunk_key, player_id) {}
void no_idle_elf_notification(Player*) {}
void no_task_step() {}

// The immediate write of an attached world creature on the main connection,
// so that its row exists (and its death is stored) from its first frame.
void persist_attached_entity(Entity* entity, bool force) { (void)persist_entity_if_needed(server_db, entity, force); }

ChunkGenerationCallSites the_call_sites{no_chunk_snapshot, persist_attached_entity, no_idle_elf_notification,
                                        no_task_step};

// A worker's waits end when its group is stopped, or when the main
// connection's owner stops waiting (the server is stopping).
bool worker_keep_waiting(const DbState&) {
    if (workers().stopping.load()) return false;
    return server_db.keep_waiting == nullptr || server_db.keep_waiting(server_db);
}

// Sleeps for `seconds`, in slices, unless the group is stopped meanwhile.
void worker_pause(f64 seconds) {
    const f64 until = seconds_since_init() + seconds;
    while (!workers().stopping.load() && seconds_since_init() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(DB_WAIT_SLICE_USEC));
    }
}

// The job: generate the chunk and read its stored rows. Reads that failed
// are never handed on: the worker drops what it read, makes its connection
// again (after a growing pause, as the main connection does) and reads again,
// until the reads succeed or the group is stopped (its items are then
// discarded, never integrated).
Work_Thread_Group::Work_Status generate_chunk_job(Work_Thread_Group&, s64 worker, void* thread_data, void* item) {
    auto* work = static_cast<ChunkGenerationWork*>(item);
    generate_chunk_async(work, thread_data);
    auto* db = static_cast<DbState*>(thread_data);
    const std::string& url = workers().database_url;
    f64 pause = DB_RECONNECT_FIRST_DELAY_SECONDS;
    s64 failures = 0;
    while (chunk_stored_rows_failed(work) && !workers().stopping.load()) {
        if (failures == 0) {
            log_warning(LOG_TOPIC_DATABASE,
                        "Chunk % stored rows could not be read; worker % makes its database connection again and "
                        "reads them again.",
                        work->key, worker);
        }
        failures += 1;
        release_chunk_stored_rows(work);
        worker_pause(pause);
        pause = std::min(pause * 2.0, DB_RECONNECT_MAX_DELAY_SECONDS);
        if (db != nullptr && !url.empty()) {
            db_disconnect(*db);
            db->keep_waiting = worker_keep_waiting;
            (void)db_connect(*db, url.c_str(), true);
        }
        prepare_generated_chunk_work_for_target(work, thread_data);
        work->worker_finished_at = seconds_since_init();
        reset_temporary_storage();
    }
    if (failures > 0 && !chunk_stored_rows_failed(work)) {
        log_info(LOG_TOPIC_DATABASE, "Chunk % stored rows read after % failed attempts.", work->key, failures);
    }
    return Work_Thread_Group::Work_Status::CONTINUE;
}

void free_work(ChunkGenerationWork* work) {
    release_chunk_stored_rows(work);
    if (work->entities != nullptr) {
        reset_entity_storage(work->entities);
        delete work->entities;
        work->entities = nullptr;
    }
    delete work;
    workers().in_flight -= 1;
}

void init_group() {
    ChunkGenerationWorkers& w = workers();
    w.group.init(CHUNK_GENERATION_WORKER_COUNT, generate_chunk_job, CHUNK_GENERATION_WORKER_TEMPORARY_STORAGE_BYTES,
                 "chunk-gen");
    w.group.logging = false;
    // Generated blocks get their first checkpoint time when their chunk is finished.
    set_generated_block_checkpoint(block_persistence_set_checkpoint_time);
}

s64 live_creature_count(EntityStorage* storage) { return storage == nullptr ? 0 : storage->count; }

template <typename T>
void integrate_creature(ChunkGroup* group, T* creature, const PGresult* persisted, std::string_view kind) {
    if (creature->id.value == 0) assign_generated_entity_id(creature);
    // A stored world creature comes back through the chunk's hydration.
    if (creature->owner_id.value == 0 && db_entity_result_contains_id(persisted, creature->id)) return;
    const EntitySpawnResult attached = attach_entity_to_group(group, *creature);
    if (!attached.ok) {
        log_error(LOG_TOPIC_CONTENT, "Failed to attach generated %: %", kind, attached.error);
        return;
    }
    // While the main connection is down the write only marks the creature.
    if (db_in_service(server_db) && entity_should_persist(creature)) {
        if (Entity* stored = get_entity(attached.id)) the_call_sites.persist_entity_if_needed(stored, true);
    }
}

template <typename T>
void integrate_live_creatures(ChunkGroup* group, BucketArray<T, STORAGE_BUCKET_SLOTS>& creatures,
                              const PGresult* persisted) {
    for (T& creature : creatures) {
        if (has_flag(creature.lifecycle_state, ENTITY_STATE::DESTROYED)) continue;
        integrate_generated_entity(group, &creature, persisted);
    }
}

f64 ms_since(f64 earlier, f64 later) { return (later - earlier) * 1000.0; }

// Appends what the workers finished since the last frame behind the items
// earlier frames left. The group hands them over worker by worker; they are
// integrated in the order they finished.
void take_finished_work(ChunkGenerationWorkers& w) {
    if (!w.group.initialized()) return;
    const auto first_new = static_cast<std::ptrdiff_t>(w.collected.size());
    w.group.take_completed_work(w.collected);
    std::sort(w.collected.begin() + first_new, w.collected.end(), [](void* a, void* b) {
        return static_cast<ChunkGenerationWork*>(a)->worker_finished_at <
               static_cast<ChunkGenerationWork*>(b)->worker_finished_at;
    });
}

// Whether the frame has integrated enough: at least one item, so a backlog
// always shrinks, then up to the count or the time of the budget.
bool integration_budget_spent(size_t taken, f64 frame_start) {
    if (taken == 0) return false;
    if (static_cast<s64>(taken) >= CHUNK_INTEGRATION_MAX_CHUNKS_PER_FRAME) return true;
    return ms_since(frame_start, seconds_since_init()) >= CHUNK_INTEGRATION_BUDGET_MILLISECONDS;
}

}  // namespace

bool start_server_chunk_generation(std::string_view database_url) {
    ChunkGenerationWorkers& w = workers();
    if (w.group.initialized()) stop_server_chunk_generation();
    w.database_url = std::string(database_url);
    w.stopping.store(false);
    init_group();
    for (s64 i = 0; i < CHUNK_GENERATION_WORKER_COUNT; ++i) {
        DbState& db = w.connections[static_cast<size_t>(i)];
        db_disconnect(db);
        db.keep_waiting = worker_keep_waiting;
        // A read that gets no answer for this long is read again on a new connection.
        db.stall_limit_seconds = DB_STALL_LIMIT_SECONDS;
        if (!db_connect(db, w.database_url.c_str()).ok) {
            for (s64 j = 0; j < i; ++j) db_disconnect(w.connections[static_cast<size_t>(j)]);
            w.group.reset();
            return false;
        }
        w.group.set_thread_data(i, &db);
    }
    w.group.start();
    log_info(LOG_TOPIC_DATABASE, "Chunk generation ready with % worker-owned database connections.",
             CHUNK_GENERATION_WORKER_COUNT);
    return true;
}

void start_server_chunk_generation_without_database(bool start_threads) {
    ChunkGenerationWorkers& w = workers();
    if (w.group.initialized()) stop_server_chunk_generation();
    w.database_url.clear();
    w.stopping.store(false);
    init_group();
    for (s64 i = 0; i < CHUNK_GENERATION_WORKER_COUNT; ++i) {
        w.group.set_thread_data(i, &w.connections[static_cast<size_t>(i)]);
    }
    if (start_threads) w.group.start();
}

void stop_server_chunk_generation() {
    ChunkGenerationWorkers& w = workers();
    w.stopping.store(true);
    if (w.group.initialized()) {
        if (w.group.started()) w.group.request_exit_and_join();
        w.group.take_completed_work(w.collected);
        for (s64 i = 0; i < w.group.worker_count(); ++i) w.group.take_queued_work(i, w.collected);
        w.group.reset();
    }
    // Also the finished items earlier frames left for later.
    for (void* work : w.collected) free_work(static_cast<ChunkGenerationWork*>(work));
    w.collected.clear();
    for (ChunkGenerationWorkers::Deferred& item : w.deferred) free_work(item.work);
    w.deferred.clear();
    for (ChunkGenerationWorkers::Fenced& item : w.fenced) free_work(item.work);
    w.fenced.clear();
    for (DbState& db : w.connections) db_disconnect(db);
    w.stopping.store(false);
}

const std::string& server_chunk_generation_database_url() { return workers().database_url; }

DbState& server_chunk_generation_worker_db(s64 worker) { return workers().connections[static_cast<size_t>(worker)]; }

s64 server_chunk_generation_work_in_flight() { return workers().in_flight; }

s64 server_chunk_generation_finished_waiting() {
    ChunkGenerationWorkers& w = workers();
    const s64 completed = w.group.initialized() ? w.group.completed_count() : 0;
    return completed + static_cast<s64>(w.collected.size());
}
s64 server_chunk_generation_work_behind_fence() { return static_cast<s64>(workers().fenced.size()); }

ChunkGenerationCallSites& chunk_generation_call_sites() { return the_call_sites; }

void reset_chunk_generation_call_sites() {
    the_call_sites =
        ChunkGenerationCallSites{no_chunk_snapshot, persist_attached_entity, no_idle_elf_notification, no_task_step};
}

namespace {

// The chunk of an item behind the fence is still the one it was made for
// (the same test as the collection's, before a worker may write it).
bool fenced_chunk_valid(const ChunkGenerationWork* work) {
    const Chunk* chunk = work->chunk;
    return chunk != nullptr && get_chunk(work->key) == chunk && chunk->key == work->key &&
           chunk->generation_serial == work->generation_serial &&
           chunk->generation_state == ChunkGenerationState::GENERATING_TILES;
}

void log_fence_failed(chunk_key key) {
    log_error(LOG_TOPIC_DATABASE, "Could not establish the persistence fence for chunk %.", key);
}

// Hands the items whose fence is reached to the workers, in request order.
// An item whose connection broke with nothing to hand back gives its chunk up
// as a failed fence does at the request: EMPTY again, its waiters kept, so a
// later request tries anew. Returns the items dropped for a missing chunk.
s64 release_fenced_work() {
    ChunkGenerationWorkers& w = workers();
    std::size_t taken = 0;
    s64 missing = 0;
    for (; taken < w.fenced.size(); ++taken) {
        const ChunkGenerationWorkers::Fenced& item = w.fenced[taken];
        const DbFenceState state = db_async_fence_state(server_db, item.mark);
        if (state == DbFenceState::WAITING) break;
        ChunkGenerationWork* work = item.work;
        if (!fenced_chunk_valid(work)) {
            log_verbose(LOG_TOPIC_CONTENT, "gen-complete: chunk % MISSING from tilemap; skipping (entities=%)",
                        work->key, live_creature_count(work->entities));
            free_work(work);
            missing += 1;
        } else if (state == DbFenceState::FAILED) {
            log_fence_failed(work->key);
            work->chunk->generation_state = ChunkGenerationState::EMPTY;
            free_work(work);
        } else {
            w.group.add_work(work);
        }
    }
    w.fenced.erase(w.fenced.begin(), w.fenced.begin() + static_cast<std::ptrdiff_t>(taken));
    return missing;
}

}  // namespace

// Request steps: find or create the chunk; re-apply its claim owner; register
// the waiter; a chunk past EMPTY gets no second work item (a READY one serves
// its snapshot at once); otherwise mark it GENERATING_TILES and draw the
// persistence fence, so that the worker's reads on its own connection see
// every write sent before: the work goes to a worker at once when nothing
// sent before is unanswered, otherwise pre_update hands it over once it is.
// Nothing here waits for the database.
Chunk* ensure_server_chunk_generation(chunk_key key, player_id player, bool queue_snapshot_if_ready) {
    Chunk* chunk = get_chunk(key);
    if (chunk == nullptr) {
        init_chunk(key);
        chunk = get_chunk(key);
        if (chunk == nullptr) return nullptr;
    }
    apply_chunk_claim_owner(chunk);
    if (player.value != 0 && get_player(player) != nullptr) server_add_chunk_waiter(key, player);

    if (chunk->generation_state != ChunkGenerationState::EMPTY) {
        if (queue_snapshot_if_ready && chunk->generation_state == ChunkGenerationState::READY && player.value != 0) {
            the_call_sites.queue_chunk_snapshot(key, player);
        }
        return chunk;
    }

    // A connection lost while the fence is drawn leaves nothing in flight to
    // wait for (its writes went back to their objects): the work goes ahead.
    u64 mark = 0;
    if (!db_async_fence(server_db, &mark) && !db_connection_down(server_db)) {
        log_fence_failed(key);
        return chunk;
    }

    ChunkGenerationWorkers& w = workers();
    tamrik_assert(w.group.initialized(), "chunk % requested while the generation workers are stopped", key);
    chunk->generation_state = ChunkGenerationState::GENERATING_TILES;
    auto* work = new ChunkGenerationWork{};
    work->chunk = chunk;
    work->key = chunk->key;
    work->generation_serial = chunk->generation_serial;
    work->entities = new EntityStorage{};
    work->queued_at = seconds_since_init();
    w.in_flight += 1;
    if (w.fenced.empty() && db_async_fence_state(server_db, mark) == DbFenceState::REACHED) {
        w.group.add_work(work);
    } else {
        w.fenced.push_back({work, mark});
    }
    log_verbose(LOG_TOPIC_PERF, "chunk.timeline server_generation_queued key=% serial=% frame=%", key,
                work->generation_serial, server_state.frame_counter);
    return chunk;
}

void pre_update() {
    ChunkGenerationWorkers& w = workers();
    const f64 frame_start = seconds_since_init();
    s64 integrated = 0;
    s64 missing = 0;
    f64 group_ms = 0.0;
    f64 generated_entities_ms = 0.0;
    f64 finalize_ms = 0.0;
    f64 snapshot_ms = 0.0;
    f64 cleanup_ms = 0.0;
    f64 notify_ms = 0.0;
    const u64 frame = server_state.frame_counter;

    missing += release_fenced_work();
    take_finished_work(w);
    if (!w.deferred.empty()) {
        // Items whose retry is due join this frame's collection.
        const f64 now = seconds_since_init();
        std::erase_if(w.deferred, [&](const ChunkGenerationWorkers::Deferred& item) {
            if (item.retry_at > now) return false;
            w.collected.push_back(item.work);
            return true;
        });
    }
    size_t taken = 0;
    for (; taken < w.collected.size() && !integration_budget_spent(taken, frame_start); ++taken) {
        auto* work = static_cast<ChunkGenerationWork*>(w.collected[taken]);
        f64 stage_start = seconds_since_init();
        Chunk* chunk = work->chunk;
        const s64 creatures = live_creature_count(work->entities);
        // The record is looked up by key before it is read, so an item whose
        // chunk was removed meanwhile never touches freed memory.
        const bool valid = chunk != nullptr && get_chunk(work->key) == chunk && chunk->key == work->key &&
                           chunk->generation_serial == work->generation_serial &&
                           chunk->generation_state == ChunkGenerationState::GENERATING_TILES;
        if (!valid) {
            log_verbose(LOG_TOPIC_CONTENT, "gen-complete: chunk % MISSING from tilemap; skipping (entities=%)",
                        work->key, creatures);
            free_work(work);
            missing += 1;
            continue;
        }
        // Never READY without the stored rows: what the worker could not
        // read is read on the main connection, answered in later frames (the
        // item waits on the deferred list, due again at once); failing that,
        // the item waits for its retry.
        const ChunkRowsFill fill = db_in_service(server_db) && !chunk_stored_rows_complete(work)
                                       ? fill_missing_chunk_stored_rows(server_db, work)
                                       : ChunkRowsFill::DONE;
        if (fill == ChunkRowsFill::WAITING) {
            w.deferred.push_back({work, 0.0});
            continue;
        }
        if (fill == ChunkRowsFill::FAILED) {
            // One error line per chunk: through a long outage the retries
            // would otherwise write one a second.
            constexpr std::string_view failed =
                "Chunk % stored rows could not be read on the main connection either; trying again in % s.";
            work->stored_rows_failed_reads += 1;
            if (work->stored_rows_failed_reads == 1) {
                log_error(LOG_TOPIC_DATABASE, failed, work->key, CHUNK_STORED_ROWS_RETRY_SECONDS);
            } else {
                log_verbose(LOG_TOPIC_DATABASE, failed, work->key, CHUNK_STORED_ROWS_RETRY_SECONDS);
            }
            w.deferred.push_back({work, seconds_since_init() + CHUNK_STORED_ROWS_RETRY_SECONDS});
            continue;
        }
        integrated += 1;
        f64 now = seconds_since_init();
        log_verbose(LOG_TOPIC_PERF,
                    "chunk.timeline server_generation_complete key=% serial=% frame=% queue_ms=% worker_ms=% "
                    "collect_ms=% total_ms=%",
                    work->key, work->generation_serial, frame, ms_since(work->queued_at, work->worker_started_at),
                    ms_since(work->worker_started_at, work->worker_finished_at),
                    ms_since(work->worker_finished_at, now), ms_since(work->queued_at, now));
        log_verbose(LOG_TOPIC_CONTENT, "gen-complete: chunk % assigning group (entities=%)", chunk->key, creatures);

        chunk->generation_state = ChunkGenerationState::FINALIZING;
        add_chunk_to_a_group_or_make_a_new_one(chunk);
        ChunkGroup* group = chunk->group;
        now = seconds_since_init();
        group_ms += ms_since(stage_start, now);
        log_verbose(LOG_TOPIC_CONTENT, "gen-complete: chunk % -> group % (active=%)", chunk->key,
                    group == nullptr ? chunk_group_id{} : group->id, active_chunk_group_count());
        stage_start = now;

        if (work->entities != nullptr) {
            const ChunkStoredRows* rows = work->stored_rows;
            if (rows != nullptr && rows->persisted_entity_prefetch_failed) {
                log_warning(LOG_TOPIC_CONTENT,
                            "Skipping generated entity integration for chunk % because persisted-id prefetch "
                            "failed (candidates=%)",
                            chunk->key, creatures);
            } else {
                const PGresult* persisted = rows != nullptr ? rows->persisted_generated_entities.get() : nullptr;
                for_each_entity_array(*work->entities, [&](auto& creatures) {
                    integrate_live_creatures(group, creatures, persisted);
                });
            }
        }
        now = seconds_since_init();
        generated_entities_ms += ms_since(stage_start, now);
        stage_start = now;

        finalize_generated_chunk(chunk, work->stored_rows, server_chunk_waiter_count(chunk->key));
        now = seconds_since_init();
        finalize_ms += ms_since(stage_start, now);

        chunk->generation_state = ChunkGenerationState::READY;
        stage_start = seconds_since_init();
        s64 waiters = 0;
        if (const ChunkWaiterList* list = server_chunk_waiter_list(chunk->key, false)) {
            waiters = static_cast<s64>(list->size());
            for (player_id player : *list) the_call_sites.queue_chunk_snapshot(chunk->key, player);
        }
        now = seconds_since_init();
        snapshot_ms += ms_since(stage_start, now);
        log_verbose(LOG_TOPIC_CONTENT, "gen-complete: chunk % done (% players)", chunk->key, waiters);
        stage_start = seconds_since_init();

        server_clear_chunk_waiters(chunk->key);
        free_work(work);
        now = seconds_since_init();
        cleanup_ms += ms_since(stage_start, now);
        stage_start = now;

        for (auto& [id, player] : player_table()) the_call_sites.notify_idle_elf_of_new_task(&player);
        notify_ms += ms_since(stage_start, seconds_since_init());
    }
    // The rest wait, in their order, for the next frames.
    w.collected.erase(w.collected.begin(), w.collected.begin() + static_cast<std::ptrdiff_t>(taken));
    if (!w.collected.empty()) {
        log_verbose(LOG_TOPIC_PERF, "gen-complete: % finished chunks wait for the next frame.", w.collected.size());
    }

    if (integrated > 0 || missing > 0) {
        log_verbose(LOG_TOPIC_PERF,
                    "gen-complete frame timing frame=% integrated=% missing=% total_ms=% group_ms=% "
                    "generated_entities_ms=% finalize_ms=% snapshot_ms=% cleanup_ms=% notify_ms=%",
                    frame, integrated, missing, ms_since(frame_start, seconds_since_init()), group_ms,
                    generated_entities_ms, finalize_ms, snapshot_ms, cleanup_ms, notify_ms);
    }
    the_call_sites.schedule_stockpile_hauling();
}

void integrate_generated_entity(ChunkGroup* group, Cow* creature, const PGresult* persisted) {
    integrate_creature(group, creature, persisted, "Cow");
}
void integrate_generated_entity(ChunkGroup* group, Elf* creature, const PGresult* persisted) {
    integrate_creature(group, creature, persisted, "Elf");
}
void integrate_generated_entity(ChunkGroup* group, Pig* creature, const PGresult* persisted) {
    integrate_creature(group, creature, persisted, "Pig");
}

}  // namespace tamrik
