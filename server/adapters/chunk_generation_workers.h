// Chunk-generation workers: eight threads that generate requested chunks off
// the main thread, each with a blocking database connection of its own, and
// the main thread's side: the request with its persistence fence, the
// per-frame collection that turns finished work into READY chunks, and the
// attachment of generated creatures.
//
// Hand-over: a ChunkGenerationWork belongs to the main thread until it is
// Hand-over: a ChunkGenerationWork belongs to the main thread until it is
// added to the group (at the request, or by a later `pre_update` when it
// waited behind the persistence fence), to the group and one worker until it
// comes back as completed, and to the main thread again in `pre_update` (or
// `stop_server_chunk_generation`), which frees it; a finished item that a
// frame's budget leaves for later stays with the main thread meanwhile. The
// group's queues and completed lists are the only shared structures, each
// behind its own lock.
// While its chunk is GENERATING_TILES only the worker writes the chunk's
// tiles, blocks and occupancy; the main thread reads only key, serial and
// state and re-applies the owner.
//
// Threads: every procedure here runs on the main thread; the workers run only
// `generate_chunk_async` (game/simulation/chunk_generation.h). Worker i uses
// only worker connection i, synchronously (never in pipeline mode).
//
// Database: a chunk never becomes READY without its stored rows. A job whose
// stored-row reads failed (chunk_stored_rows_failed) is never completed with
// them: the worker drops the rows, makes its
// connection again after a growing pause and runs the prefetch again, until
// the reads succeed or the group is stopped. The prefetch installed with
// set_generated_chunk_prefetch must therefore read through the connection's
// waits (db_exec_params and the db_wait_* calls, which give up when the group
// stops), mark its rows failed on any failed read, and may run more than once
// for one item. The workers' waits also end when the main connection's owner
// stops waiting (a stop request), and a read that gets no answer for the
// stall limit closes the worker's connection (postgres_backend.h), so a
// silent database costs a worker a retry, never a thread held for good. A
// finished item whose rows are missing or incomplete (a worker without a
// connection) has them read on the main connection before its chunk joins a
// group, through the pipeline over later frames (the item waits meanwhile);
// when that fails the item is kept, its chunk GENERATING_TILES and its
// waiters registered, and tried again every CHUNK_STORED_ROWS_RETRY_SECONDS,
// with an error line the first time (later failures are verbose, so an
// outage does not flood the log); stop frees it.
//
// Persistence fence: a worker's reads on its own connection must see every
// write the main thread sent before the request. The request closes the
// open batch and notes its mark (db_async_fence); the item goes to a worker
// once every batch before the mark is answered, or was handed back with a
// lost connection. Neither the request nor the collection waits for that:
// the item waits behind the fence, its chunk GENERATING_TILES.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context.h"
#include "engine/math.h"
#include "engine/types.h"
#include "game/simulation/chunk_generation.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

inline constexpr s64 CHUNK_GENERATION_WORKER_COUNT = 8;
// A finished item whose stored rows could not be read on the main connection
// either is tried again after this pause.
inline constexpr f64 CHUNK_STORED_ROWS_RETRY_SECONDS = 1.0;
// First block of each worker's temporary storage; reset after every item.
inline constexpr std::size_t CHUNK_GENERATION_WORKER_TEMPORARY_STORAGE_BYTES = 16384;
// A frame integrates finished chunks until it has taken this many or spent
// this long in the collection (at least one a frame); the rest wait for the
// next frames in the order they finished. A client subscribing to many new
// chunks at once thus costs every frame a bounded slice instead of stalling
// one frame for everyone.
inline constexpr s64 CHUNK_INTEGRATION_MAX_CHUNKS_PER_FRAME = 16;
inline constexpr f64 CHUNK_INTEGRATION_BUDGET_MILLISECONDS = 4.0;

// A fixed set of worker threads running one procedure on queued work items.
// Items are dealt to the workers in turn; a worker whose queue is empty takes
// work queued for another. Each worker has one data pointer (set before the
// start), a queue of items not yet started and a list of completed items,
// each guarded by the worker's lock. Items are opaque pointers owned by the
// caller. Control (init, start, add, take, exit, reset) is for one thread.
class Work_Thread_Group {
public:
    enum class Work_Status { CONTINUE, STOP };
    using Work_Proc = Work_Status (*)(Work_Thread_Group& group, s64 worker, void* thread_data, void* work);

    Work_Thread_Group() = default;
    ~Work_Thread_Group();
    Work_Thread_Group(const Work_Thread_Group&) = delete;
    Work_Thread_Group& operator=(const Work_Thread_Group&) = delete;

    void init(s64 worker_count, Work_Proc proc, std::size_t temporary_storage_bytes, std::string_view name);
    void set_thread_data(s64 worker, void* data);
    void start();
    // Deals the item to the next worker in turn and wakes the workers.
    void add_work(void* work);
    // Appends every completed item: worker by worker, each in finish order.
    void take_completed_work(std::vector<void*>& out);
    // Appends the items still waiting in the worker's queue and empties it.
    void take_queued_work(s64 worker, std::vector<void*>& out);
    // Completed items not yet taken.
    s64 completed_count();
    // Stops the workers after the item each is running (no time limit) and
    // joins them. Queued and completed items stay for the caller to take.
    void request_exit_and_join();
    // Back to the state before init (threads must have been joined).
    void reset();

    bool initialized() const { return initialized_; }
    bool started() const { return started_; }
    s64 worker_count() const { return static_cast<s64>(workers_.size()); }
    // The group's own log lines (none are written while off).
    bool logging = false;

private:
    struct Worker {
        std::mutex mutex;
        std::deque<void*> queue;
        std::vector<void*> completed;
        void* data = nullptr;
        Thread thread;
    };

    void worker_main(s64 index);
    void* take_work(s64 index);

    std::vector<std::unique_ptr<Worker>> workers_;
    Work_Proc proc_ = nullptr;
    std::size_t temporary_storage_bytes_ = 0;
    std::string name_;
    s64 next_worker_ = 0;
    bool initialized_ = false;
    bool started_ = false;
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    u64 wake_epoch_ = 0;
    bool exit_ = false;
};

// ---- worker group ----

// Stores the URL, opens the eight worker connections and starts the workers;
// logs "Chunk generation ready with % worker-owned database connections.".
// A connection that cannot be opened closes the ones before it, leaves no
// group and returns false (start-up then stops).
bool start_server_chunk_generation(std::string_view database_url);
// Stops the workers (each finishes its item), frees every completed and
// queued item, resets the group and closes every worker connection. Safe when
// never started. The chunks of discarded items keep their state.
void stop_server_chunk_generation();
// The URL of the last start (the debug world reset restarts with it).
const std::string& server_chunk_generation_database_url();
// Worker connection i (0..7).
DbState& server_chunk_generation_worker_db(s64 worker);

// ---- requests and collection ----

// Makes sure the chunk at key is generated (see the request steps in the
// .cpp). Registers player (0 = none) as a waiter; queues the snapshot at once
// for a READY chunk when asked. Null when the chunk cannot be created. Never
// waits for the database.
Chunk* ensure_server_chunk_generation(chunk_key key, player_id player, bool queue_snapshot_if_ready);

// Once per frame at the start of the integrate phase: hands the items whose
// fence is reached to the workers, then integrates completed items (group,
// creatures, finish, READY, snapshots to the waiters) in the order they
// finished, within the frame's budget (CHUNK_INTEGRATION_MAX_CHUNKS_PER_FRAME,
// CHUNK_INTEGRATION_BUDGET_MILLISECONDS); the rest stay finished, their chunks
// GENERATING_TILES and their waiters registered, until a later frame
// integrates them or stop frees them. Never waits for the database.
void pre_update();

// Attaches one generated creature to the group unless its id is among the
// stored generated creatures (persisted); writes it when it should persist.
void integrate_generated_entity(ChunkGroup* group, Cow* creature, const PGresult* persisted);
void integrate_generated_entity(ChunkGroup* group, Elf* creature, const PGresult* persisted);
void integrate_generated_entity(ChunkGroup* group, Pig* creature, const PGresult* persisted);

// Work items created and not yet freed (queued, running or completed).
s64 server_chunk_generation_work_in_flight();
// Items the workers have finished that wait for their integration (not
// those waiting to read their stored rows again).
s64 server_chunk_generation_finished_waiting();
// Work items that wait for the persistence fence before a worker gets them.
s64 server_chunk_generation_work_behind_fence();

// The steps of neighbouring subsystems that the request and the collection
// call, each a stand-in until its subsystem installs the real one: the
// chunk-snapshot queue (replication), the idle-elf notification for every
// player and the stockpile hauling schedule (tasks). The immediate write of an
// attached creature is the persistence module's persist_entity_if_needed on
// the main connection (tests may replace it).
struct Player;
struct ChunkGenerationCallSites {
    void (*queue_chunk_snapshot)(chunk_key key, player_id player);
    void (*persist_entity_if_needed)(Entity* entity, bool force);
    void (*notify_idle_elf_of_new_task)(Player* player);
    void (*schedule_stockpile_hauling)();
};
ChunkGenerationCallSites& chunk_generation_call_sites();
// Puts the stand-ins back.
void reset_chunk_generation_call_sites();

// The group without database connections: the workers then prefetch
// nothing and every chunk's stored rows are read on the main connection. The
// fallback of a failed debug world reset whose workers cannot connect, and a
// test and benchmark seam. With start_threads false the items stay queued
// until stop.
void start_server_chunk_generation_without_database(bool start_threads);

}  // namespace tamrik
