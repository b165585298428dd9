// The command host's state and the frame's commit: the global journal of
// committed changes, the merge of the eight group journals into it once per
// frame, and the hand-over to the world-change consumers. The journal itself
// (entries, merge rules, index) is game/changes/journal.h.
//
// Threads: main thread only, apart from ensure_authoritative_host_storage,
// which any recorder may call first.
#pragma once

#include <vector>

#include "game/changes/authoritative_command_record.h"
#include "game/changes/journal.h"

namespace tamrik {

// ---- the host state and the frame's commit (main thread) ----

// The command host's state (main thread).
struct AuthoritativeHostState {
    // The command queue in arrival order (game/simulation/authoritative_commands.h
    // enqueues and drains it); an emptied queue keeps its capacity.
    std::vector<AuthoritativeGameCommandEntry> commands;
    // The result of the command the drain ran last.
    AuthoritativeGameCommandResult last_result{};
    // Main-thread recordings whose object resolves to no group, the kinds that
    // always go global, and, during the commit, the merged group journals.
    CommittedChangeJournal global_committed_changes;
};

AuthoritativeHostState& authoritative_host_state();
CommittedChangeJournal* global_committed_changes();

// Entries the global journal has room for once its storage is bound, and
// commands the queue has room for.
inline constexpr std::size_t AUTHORITATIVE_GLOBAL_JOURNAL_INITIAL_CAPACITY = 1024;
inline constexpr std::size_t AUTHORITATIVE_COMMAND_QUEUE_INITIAL_CAPACITY = 64;

// Binds the host storage on the first call (the global journal takes its
// initial capacity); later calls do nothing. Every recorder calls it first;
// it is safe on any thread.
void ensure_authoritative_host_storage();

// Empties the command queue, the last result, the global journal and, for each of the eight chunk-group slots,
// its journal and its pending production events, releasing their storage.
// Shutdown and the debug world reset; the group threads must be waiting at
// their start barrier or stopped.
void reset_authoritative_host();

// The world-change consumers, handed the merged global journal once per
// frame when it is not empty. Installed by the consumers' module; until then
// (null) the commit hands nothing on.
using ConsumeCommittedWorldChangesProc = void (*)(CommittedChangeJournal* journal);
ConsumeCommittedWorldChangesProc& committed_world_change_consumer();

// Once per frame after the chunk groups have stepped (every group thread at
// its done barrier): merges the journals of slots 0 to 7, in order and active
// or not, into the global journal, emptying each; hands the global journal to
// the consumer when it holds anything; empties it. Returns the number of
// entries handed on (0 for an empty frame, which calls no consumer).
s64 commit_authoritative_world_changes();

}  // namespace tamrik
