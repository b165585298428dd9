/*
 * Gives each thread its own Context, built lazily by the first context() call on that thread into
 * a heap holder that also owns the thread's Temporary_Storage. start_thread hands the new thread a
 * heap record through the thread_local pending_start. make_holder reads that record to pick the
 * storage size and to inherit the allocator, logger, logger_data and name. Temporary_Storage hands
 * out bytes by bumping an offset through a chain of malloc'd blocks, and mark/restore and reset
 * rewind it without freeing anything. The file also holds the splitmix64 step, the default logger
 * and the joining Thread wrapper.
 */
#include "engine/context.h"

#include "engine/definitions.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace tamrik {

namespace {

class Heap_Allocator final : public Allocator {
public:
    void* allocate(std::size_t size, std::size_t alignment) override {
        // Uses the aligned form of operator new, so alignments above the default new alignment are
        // honoured; deallocate must pass the same alignment back to reach the matching aligned
        // delete.
        return ::operator new(size, std::align_val_t{alignment});
    }
    void deallocate(void* pointer, std::size_t, std::size_t alignment) override {
        ::operator delete(pointer, std::align_val_t{alignment});
    }
};

Heap_Allocator the_heap_allocator;

// Thread 0 is the main thread; every other thread takes the next number.
std::atomic<u32> next_thread_index{1};

u32 compute_thread_index() {
    // A thread whose kernel thread id equals the process id is the process's first thread, so it
    // gets 0 however late it first touches its context; any other thread takes the next counter
    // value, so indices are not reused even after threads exit.
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return 0;
    return next_thread_index.fetch_add(1, std::memory_order_relaxed);
}

// Set by start_thread before the thread's first context() call.
struct Thread_Start_Record {
    // A full copy of the creator's context, though make_holder takes only its allocator, logger
    // and logger_data from it; log level, assertion handler and random state start fresh.
    Context inherited;
    std::size_t temporary_storage_size = THREAD_DEFAULT_TEMPORARY_STORAGE_SIZE;
    std::string name;
    std::function<void()> fn;
};
thread_local Thread_Start_Record* pending_start = nullptr;

struct Thread_Context_Holder {
    Temporary_Storage storage;
    Context context;

    explicit Thread_Context_Holder(std::size_t storage_size) : storage(storage_size) {}
};

// The holder lives on the heap: the main thread's is never freed, so code
// that logs from static destructors still finds a context; other threads
// free theirs at thread exit.
thread_local Thread_Context_Holder* current_holder = nullptr;

struct Thread_Context_Owner {
    ~Thread_Context_Owner() {
        if (current_holder != nullptr && current_holder->context.thread_index != 0) {
            delete current_holder;
            current_holder = nullptr;
        }
    }
};
thread_local Thread_Context_Owner current_owner;

Thread_Context_Holder& make_holder() {
    if (current_holder != nullptr) [[likely]] return *current_holder;
    // The size comes from the record only on a thread started by start_thread, since pending_start
    // is set just around that thread's first context() call.
    std::size_t storage_size =
        pending_start != nullptr ? pending_start->temporary_storage_size : THREAD_DEFAULT_TEMPORARY_STORAGE_SIZE;
    auto* holder = new Thread_Context_Holder{storage_size};
    Context& c = holder->context;
    c.allocator = heap_allocator();
    c.logger = default_logger;
    c.logger_data = nullptr;
    c.log_level = Log_Level::NORMAL;
    c.assertion_handler = default_assertion_handler;
    c.temporary_storage = &holder->storage;
    // Fixed here, once per thread, so indices follow the order in which threads first touched
    // their context, not the order in which they were created.
    c.thread_index = compute_thread_index();
    c.thread_name = c.thread_index == 0 ? "main" : "";
    if (pending_start != nullptr) {
        c.allocator = pending_start->inherited.allocator;
        c.logger = pending_start->inherited.logger;
        c.logger_data = pending_start->inherited.logger_data;
        // Points into the record's std::string, which lives only as long as the thread's lambda
        // owns the record.
        c.thread_name = pending_start->name.c_str();
    }
    current_holder = holder;
    (void)&current_owner;  // registers the owner's destructor for this thread
    return *holder;
}

}  // namespace

Allocator* heap_allocator() { return &the_heap_allocator; }

// ---- temporary storage ----

struct Temporary_Storage::Block {
    Block* next;
    std::size_t size;  // usable bytes after the header
    std::size_t used;
    alignas(std::max_align_t) unsigned char bytes[1];

    static Block* create(std::size_t size) {
        // The header and the usable bytes share one malloc'd allocation, with bytes aligned to
        // std::max_align_t inside it.
        void* memory = std::malloc(offsetof(Block, bytes) + size);
        if (memory == nullptr) {
            std::fputs("Temporary storage: out of memory\n", stderr);
            std::abort();
        }
        Block* block = static_cast<Block*>(memory);
        block->next = nullptr;
        block->size = size;
        block->used = 0;
        return block;
    }
};

namespace {

std::size_t align_up(std::size_t value, std::size_t alignment) {
    // alignment must be a power of two for this mask: value 13 with alignment 8 gives (13 + 7) &
    // ~7 = 16.
    return (value + alignment - 1) & ~(alignment - 1);
}

// Offset at which an allocation with this alignment can start in block.
template <typename B>
std::size_t aligned_offset(const B* block, std::size_t alignment) {
    // Aligns the absolute address, not just the offset, so alignments above std::max_align_t still
    // hold: with bytes at 0x1010, used 3 and alignment 32, address 0x1013 rounds up to 0x1020 and
    // the offset is 0x10.
    auto base = reinterpret_cast<std::uintptr_t>(block->bytes);
    return static_cast<std::size_t>(align_up(base + block->used, alignment) - base);
}

}  // namespace

Temporary_Storage::Temporary_Storage(std::size_t first_block_size)
    : first_block_size_(std::max<std::size_t>(first_block_size, 64)) {}

Temporary_Storage::~Temporary_Storage() {
    Block* block = first_;
    while (block != nullptr) {
        Block* next = block->next;
        std::free(block);
        block = next;
    }
}

void* Temporary_Storage::allocate(std::size_t size, std::size_t alignment) {
    // Alignment 0 is treated as 1 so that align_up's mask stays valid.
    if (alignment == 0) alignment = 1;
    if (first_ == nullptr) {
        // size + alignment bytes always suffice, because the padding before an aligned start is
        // less than alignment; this same bound is what makes the loop below end.
        first_ = Block::create(std::max(first_block_size_, size + alignment));
        current_ = first_;
    }
    for (;;) {
        std::size_t offset = aligned_offset(current_, alignment);
        // Success moves used to the end of this allocation; padding skipped before it stays lost
        // until a restore or reset.
        if (offset + size <= current_->size) {
            current_->used = offset + size;
            last_allocation_ = current_->bytes + offset;
            return last_allocation_;
        }
        // Move on to the next block, reusing one kept from before the last
        // reset when it is big enough; otherwise chain a fresh one here.
        Block* next = current_->next;
        // A kept block is reused only when it is sure to fit; its used count is cleared here
        // because reset and restore leave later blocks' counts untouched.
        if (next != nullptr && next->size >= size + alignment) {
            next->used = 0;
            current_ = next;
            continue;
        }
        // The new block is twice the current one or just fits the request, whichever is larger: a
        // full 64 KiB block and a 100-byte request chain a 128 KiB block. It is spliced in right
        // after current_, so a smaller kept block stays further down the chain.
        Block* fresh = Block::create(std::max(current_->size * 2, size + alignment));
        fresh->next = next;
        current_->next = fresh;
        current_ = fresh;
    }
}

bool Temporary_Storage::try_extend(void* pointer, std::size_t old_size, std::size_t new_size) {
    // Only the latest allocation can grow, and only while nothing was restored or reset since,
    // because both clear last_allocation_.
    if (pointer == nullptr || pointer != last_allocation_ || current_ == nullptr) return false;
    auto* bytes = static_cast<unsigned char*>(pointer);
    std::size_t offset = static_cast<std::size_t>(bytes - current_->bytes);
    // old_size must match what was handed out: 10 bytes at offset 0 leave used at 10, and growing
    // them to 30 then needs only 30 <= size.
    if (offset + old_size != current_->used) return false;
    if (offset + new_size > current_->size) return false;
    current_->used = offset + new_size;
    return true;
}

Temporary_Storage::Mark Temporary_Storage::mark() const {
    // With no block yet the mark is empty, and restoring an empty mark resets the whole arena.
    if (current_ == nullptr) return Mark{};
    return Mark{current_, current_->used};
}

void Temporary_Storage::restore(Mark mark) {
    last_allocation_ = nullptr;
    if (mark.block == nullptr) {
        reset();
        return;
    }
    current_ = static_cast<Block*>(mark.block);
    // Blocks after the marked one are kept, not freed; allocate reuses them as it walks forward.
    current_->used = mark.offset;
}

void Temporary_Storage::reset() {
    current_ = first_;
    // Only the first block's count is cleared here; later blocks are cleared when allocate moves
    // onto them.
    if (current_ != nullptr) current_->used = 0;
    last_allocation_ = nullptr;
}

std::size_t Temporary_Storage::block_count() const {
    std::size_t n = 0;
    for (Block* b = first_; b != nullptr; b = b->next) ++n;
    return n;
}

std::size_t Temporary_Storage::capacity() const {
    std::size_t n = 0;
    for (Block* b = first_; b != nullptr; b = b->next) n += b->size;
    return n;
}

std::size_t Temporary_Storage::bytes_used() const {
    if (current_ == nullptr) return 0;
    std::size_t n = 0;
    for (Block* b = first_; b != nullptr; b = b->next) {
        if (b == current_) return n + b->used;
        n += b->size;  // earlier blocks count as full: their tails are skipped
    }
    return n;
}

// ---- context ----

Context& context() { return make_holder().context; }

void default_logger(std::string_view message, void*, const Log_Info&) {
    // An empty message writes nothing; a message already ending in a newline goes to standard
    // output unchanged.
    if (message.empty()) return;
    if (message.back() == '\n') {
        console_write(message, false);
        return;
    }
    // Otherwise the text is copied into temporary storage with a newline appended, written in one
    // console_write call, and freed again by the restore, leaving the arena as the caller had it.
    Temporary_Storage* storage = context().temporary_storage;
    Temporary_Storage::Mark mark = storage->mark();
    char* line = static_cast<char*>(storage->allocate(message.size() + 1, 1));
    std::memcpy(line, message.data(), message.size());
    line[message.size()] = '\n';
    console_write(std::string_view{line, message.size() + 1}, false);
    storage->restore(mark);
}

void* talloc(std::size_t size, std::size_t alignment) {
    return context().temporary_storage->allocate(size, alignment);
}

std::string_view temp_copy(std::string_view text) {
    // One extra byte holds the NUL, so even empty text gets a valid, terminated buffer.
    char* copy = static_cast<char*>(talloc(text.size() + 1, 1));
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return std::string_view{copy, text.size()};
}

void reset_temporary_storage() { context().temporary_storage->reset(); }

bool is_main_thread() { return context().thread_index == 0; }

namespace {
// splitmix64's increment and output mixing constants.
constexpr u64 RANDOM_GOLDEN_GAMMA = 0x9E3779B97F4A7C15ULL;
constexpr u64 RANDOM_MIX_1 = 0xBF58476D1CE4E5B9ULL;
constexpr u64 RANDOM_MIX_2 = 0x94D049BB133111EBULL;
constexpr int RANDOM_SHIFT_1 = 30;
constexpr int RANDOM_SHIFT_2 = 27;
constexpr int RANDOM_SHIFT_3 = 31;
}  // namespace

u64 random_next_u64(u64& state) {
    // Each step adds the gamma to the state and mixes a copy of it, so the n-th draw depends only
    // on the starting state and n.
    state += RANDOM_GOLDEN_GAMMA;
    u64 z = state;
    z = (z ^ (z >> RANDOM_SHIFT_1)) * RANDOM_MIX_1;
    z = (z ^ (z >> RANDOM_SHIFT_2)) * RANDOM_MIX_2;
    return z ^ (z >> RANDOM_SHIFT_3);
}

u64 random_next_u64() { return random_next_u64(context().random_state); }

// ---- threads ----

Thread::~Thread() {
    if (thread_.joinable()) thread_.join();
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // Joins the thread still held here before taking the other one, because move-assigning
        // onto a joinable std::thread calls std::terminate.
        if (thread_.joinable()) thread_.join();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void Thread::join() {
    if (thread_.joinable()) thread_.join();
}

Thread start_thread(std::string_view name, std::function<void()> fn, std::size_t temporary_storage_size) {
    auto record = std::make_unique<Thread_Start_Record>();
    // The creator's context is copied here, on the creating thread, before the new thread exists.
    record->inherited = context();
    record->temporary_storage_size = temporary_storage_size;
    record->name = std::string{name};
    record->fn = std::move(fn);

    Thread thread;
    thread.thread_ = std::thread([record = std::move(record)]() mutable {
        // On Linux a thread name is limited to 15 bytes plus the terminator, so a longer name is
        // cut instead of making pthread_setname_np fail.
        std::string os_name = record->name.substr(0, 15);
        ::pthread_setname_np(::pthread_self(), os_name.c_str());
        // Set only for this first context() call, which is where make_holder reads it; later
        // context() calls on the thread find the holder already built.
        pending_start = record.get();
        (void)context();  // builds this thread's context from the record
        pending_start = nullptr;
        record->fn();
        // The context holds a pointer to the name; keep the record until the
        // thread function is done.
        context().thread_name = "";
    });
    return thread;
}

}  // namespace tamrik
