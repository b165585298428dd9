/*
 * Looks up host names on one background thread. Start clears the queues and hands the thread the
 * installed resolver. Request appends to a mutex-guarded deque and wakes the thread. The loop
 * takes one request, resolves it without holding the lock, appends the answer and publishes the
 * answer count through an atomic. Take checks that atomic before locking and swaps the whole
 * answer vector out. Stop raises the flag, wakes and joins the thread, and then clears whatever is
 * left.
 */
#include "server/adapters/nodes/node_resolver.h"

#include <arpa/inet.h>
#include <enet/enet.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "engine/assert.h"
#include "engine/context.h"

namespace tamrik {

namespace {

// `record` is copied unchanged into the answer, so the caller can match each answer to the table
// record that asked.
struct Lookup_Request {
    s64 record = 0;
    std::string host;
};

// Shared between the main thread and the resolver thread; every field but
// `answers_waiting` under `mutex`.
struct Resolver_Queues {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Lookup_Request> requests;
    std::vector<Node_Lookup_Answer> answers;
    bool stop = false;
    // Written only under the mutex but read without it by node_resolver_take_answers; the release
    // store pairs with that acquire load.
    std::atomic<s64> answers_waiting{0};
};

// Never destroyed: a process that ends without node_resolver_stop (an exit
// from anywhere) must not join a thread that waits for requests, nor destroy
// the queues it waits on; the thread ends with the process.
Resolver_Queues& queues = *new Resolver_Queues;
Thread& resolver_thread = *new Thread;
bool resolver_running = false;
Node_Host_Resolver host_resolver = node_resolve_host_with_system;

// A host holding a zero byte would be cut short by c_str(), so it is refused instead of being
// looked up under a shorter name.
bool host_has_zero_byte(const std::string& host) { return host.find('\0') != std::string::npos; }

void resolver_loop(Node_Host_Resolver resolve) {
    std::unique_lock lock(queues.mutex);
    for (;;) {
        // The predicate covers spurious wake-ups and requests that were queued before the thread
        // began waiting.
        queues.wake.wait(lock, [] { return queues.stop || !queues.requests.empty(); });
        // Stop is checked before the queue, so requests still queued when stop is raised are never
        // served.
        if (queues.stop) return;
        Lookup_Request request = std::move(queues.requests.front());
        queues.requests.pop_front();
        // The lock is released for the lookup, so the main thread can queue requests and take
        // answers while a slow name server answers.
        lock.unlock();
        Node_Lookup_Answer answer;
        answer.record = request.record;
        answer.ok = !host_has_zero_byte(request.host) && resolve(request.host, &answer.address);
        lock.lock();
        queues.answers.push_back(answer);
        // Stores the full size rather than adding one; take_answers resets it to 0 under the same
        // mutex.
        queues.answers_waiting.store(static_cast<s64>(queues.answers.size()), std::memory_order_release);
    }
}

}  // namespace

bool node_resolve_host_with_system(const std::string& host, u32* address) {
    ENetAddress resolved{};
    if (enet_address_set_host(&resolved, host.c_str()) != 0) return false;
    *address = resolved.host;
    return true;
}

void set_node_host_resolver(Node_Host_Resolver resolver) {
    tamrik_assert(!resolver_running, "the node host resolver changed while its thread runs");
    host_resolver = resolver != nullptr ? resolver : node_resolve_host_with_system;
}

bool node_parse_dotted_address(const std::string& host, u32* address) {
    if (host_has_zero_byte(host)) return false;
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
    *address = parsed.s_addr;
    return true;
}

void node_resolver_start() {
    tamrik_assert(!resolver_running, "the node resolver was started twice");
    {
        std::lock_guard lock(queues.mutex);
        queues.requests.clear();
        queues.answers.clear();
        queues.stop = false;
        queues.answers_waiting.store(0, std::memory_order_relaxed);
    }
    // The thread gets its own copy of the resolver, so its loop never reads the global.
    const Node_Host_Resolver resolve = host_resolver;
    resolver_thread = start_thread("node resolver", [resolve] { resolver_loop(resolve); });
    resolver_running = true;
}

void node_resolver_stop() {
    if (!resolver_running) return;
    {
        std::lock_guard lock(queues.mutex);
        queues.stop = true;
    }
    queues.wake.notify_all();
    resolver_thread.join();
    resolver_running = false;
    // Clearing after the join keeps answers from one run out of the next.
    std::lock_guard lock(queues.mutex);
    queues.requests.clear();
    queues.answers.clear();
    queues.answers_waiting.store(0, std::memory_order_relaxed);
}

bool node_resolver_running() { return resolver_running; }

void node_resolver_request(s64 record, const std::string& host) {
    tamrik_assert(resolver_running, "a node lookup was requested without a resolver thread");
    {
        std::lock_guard lock(queues.mutex);
        queues.requests.push_back(Lookup_Request{record, host});
    }
    queues.wake.notify_one();
}

bool node_resolver_take_answers(std::vector<Node_Lookup_Answer>& answers) {
    answers.clear();
    if (queues.answers_waiting.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(queues.mutex);
    // Swapping gives the caller the filled vector and hands its emptied buffer back to the queue,
    // so neither side reallocates each frame.
    answers.swap(queues.answers);
    queues.answers.clear();
    queues.answers_waiting.store(0, std::memory_order_relaxed);
    return !answers.empty();
}

}  // namespace tamrik
