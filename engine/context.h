// Per-thread context: allocator, logger, per-frame temporary storage,
// thread index, assertion handler and random generator.
//
// Every thread owns exactly one Context, reached through context(). It is a
// thread_local record: nothing in it is shared between threads, so it needs
// no lock. Fields that the server adds to the context (snapshot counters,
// network client and node) belong in a thread_local record of the server's
// own; the engine knows nothing of them.
//
// Random numbers: each context carries its own generator state, which starts
// at CONTEXT_RANDOM_START on every thread and in every run and is never
// reseeded (start_thread does not copy the creator's, and Context_Scope keeps
// the draws made inside it), so a thread's sequence of draws repeats from run
// to run. random_next_u64() draws from the calling thread's state without a
// lock.
//
// A thread that the server starts must be started through start_thread(),
// which copies the creating thread's allocator, logger and logger_data into
// the new thread's context and starts it at Log_Level::NORMAL (so its
// VERBOSE_ONLY lines are dropped). A thread created any other way gets the
// defaults: heap allocator, the default logger (plain console), NORMAL.
//
// Temporary storage is a bump arena. Memory handed out by it (talloc,
// temp_copy, tprint, Text_Builder results) stays valid until the owning
// thread calls reset_temporary_storage(); the main thread does that at the
// end of every frame. Never pass a temporary pointer to another thread or
// keep it across a reset. When a block fills up a further block is chained;
// a reset keeps every block, so a steady per-frame workload allocates
// nothing from the heap.
//
// thread_index is 0 on the process's main thread and a small, distinct,
// never reused number (1, 2, ...) on every other thread, assigned the first
// time that thread touches its context. Code that must only run on the main
// thread (the database pipeline) compares it with 0 (is_main_thread()).
#pragma once

#include "engine/types.h"

#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>

namespace tamrik {

struct Log_Info;
struct Source_Code_Location;

// Verbosity of the calling thread; compared with the VERBOSE_ONLY and
// VERY_VERBOSE_ONLY flags of each log call.
enum class Log_Level : u8 {
    NORMAL = 0,
    VERBOSE = 1,
    VERY_VERBOSE = 2,
};

// The procedure every log call of a thread reaches. message is only valid
// during the call.
using Logger_Proc = void (*)(std::string_view message, void* data, const Log_Info& info);

// Called for a broken invariant. The default logs the message as a critical
// line, flushes the log and aborts; a handler that returns is followed by
// abort() all the same. Tests may install one that throws.
using Assertion_Handler = void (*)(std::string_view message, const Source_Code_Location& location);

// General-purpose memory. Implementations must be callable from the thread
// that owns the context holding them; heap_allocator() is thread-safe.
class Allocator {
public:
    virtual ~Allocator() = default;
    virtual void* allocate(std::size_t size, std::size_t alignment) = 0;
    virtual void deallocate(void* pointer, std::size_t size, std::size_t alignment) = 0;
};

// The process heap (operator new / delete). Never null, never destroyed.
Allocator* heap_allocator();

// Bump arena with chained blocks. Owned by one thread; not thread-safe.
class Temporary_Storage {
public:
    static constexpr std::size_t DEFAULT_BLOCK_SIZE = 64 * 1024;

    // A position in the arena, used to hand back everything allocated after
    // it (restore). Only valid until the next reset.
    struct Mark {
        void* block = nullptr;
        std::size_t offset = 0;
    };

    explicit Temporary_Storage(std::size_t first_block_size = DEFAULT_BLOCK_SIZE);
    ~Temporary_Storage();
    Temporary_Storage(const Temporary_Storage&) = delete;
    Temporary_Storage& operator=(const Temporary_Storage&) = delete;

    // Never returns null (a failed heap allocation aborts). size 0 gives a
    // valid, unique-enough pointer that must not be dereferenced.
    void* allocate(std::size_t size, std::size_t alignment = alignof(std::max_align_t));

    // Grows the most recent allocation in place when it is the last one in
    // its block and the block has room; returns false otherwise (the caller
    // then allocates anew and copies).
    bool try_extend(void* pointer, std::size_t old_size, std::size_t new_size);

    Mark mark() const;
    void restore(Mark mark);

    // Makes every block free again; keeps the blocks.
    void reset();

    std::size_t block_count() const;
    std::size_t capacity() const;   // bytes in all blocks
    std::size_t bytes_used() const; // bytes handed out since the last reset (incl. padding)

private:
    struct Block;
    Block* first_ = nullptr;
    Block* current_ = nullptr;
    std::size_t first_block_size_;
    void* last_allocation_ = nullptr;
};

// The first state of every thread's generator.
inline constexpr u64 CONTEXT_RANDOM_START = 0x2545F4914F6CDD1DULL;

struct Context {
    Allocator* allocator = nullptr;
    Logger_Proc logger = nullptr;
    void* logger_data = nullptr;
    u64 log_source_identifier = 0;
    Log_Level log_level = Log_Level::NORMAL;
    Temporary_Storage* temporary_storage = nullptr;
    Assertion_Handler assertion_handler = nullptr;
    u32 thread_index = 0;
    const char* thread_name = "";  // static or owned by the thread's start record
    u64 random_state = CONTEXT_RANDOM_START;
};

// The calling thread's context (created on first use).
Context& context();

// The default logger of a thread that nobody installed a logger on: writes
// the message, with a final newline added when missing, to standard output
// through the console writer.
void default_logger(std::string_view message, void* data, const Log_Info& info);

// The default assertion handler (see Assertion_Handler).
void default_assertion_handler(std::string_view message, const Source_Code_Location& location);

// Bytes from the calling thread's temporary storage.
void* talloc(std::size_t size, std::size_t alignment = alignof(std::max_align_t));

// A copy of text in temporary storage, followed by a NUL byte that is not
// part of the returned view.
std::string_view temp_copy(std::string_view text);

// Frees everything in the calling thread's temporary storage.
void reset_temporary_storage();

// True on the process's main thread.
bool is_main_thread();

// The next 64-bit value of the calling thread's generator (splitmix64).
u64 random_next_u64();
// The generator's step on a given state: advances it and returns the value
// drawn. random_next_u64() is this on the context's state.
u64 random_next_u64(u64& state);

// Restores the calling thread's context when it goes out of scope. Use it to
// run code "in a copy of the context" with some fields changed.
class Context_Scope {
public:
    Context_Scope() : saved_(context()) {}
    // The generator is not rewound: draws made inside the scope stay drawn.
    ~Context_Scope() {
        const u64 random_state = context().random_state;
        context() = saved_;
        context().random_state = random_state;
    }
    Context_Scope(const Context_Scope&) = delete;
    Context_Scope& operator=(const Context_Scope&) = delete;

private:
    Context saved_;
};

// A joinable thread whose context was inherited from its creator. Joins on
// destruction when still joinable (like std::jthread, without a stop token).
class Thread {
public:
    Thread() = default;
    ~Thread();
    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&& other) noexcept;

    bool joinable() const { return thread_.joinable(); }
    void join();
    std::thread::id id() const { return thread_.get_id(); }

private:
    friend Thread start_thread(std::string_view, std::function<void()>, std::size_t);
    std::thread thread_;
};

static constexpr std::size_t THREAD_DEFAULT_TEMPORARY_STORAGE_SIZE = 64 * 1024;

// Starts fn on a new thread. The new thread's context copies the caller's
// allocator, logger and logger_data, runs at Log_Level::NORMAL, gets its own
// temporary storage (first block temporary_storage_size bytes) and its own
// thread_index. name (up to 15 bytes are shown by the OS) names the thread.
// Throws std::system_error when the thread cannot be created.
Thread start_thread(std::string_view name, std::function<void()> fn,
                    std::size_t temporary_storage_size = THREAD_DEFAULT_TEMPORARY_STORAGE_SIZE);

}  // namespace tamrik
