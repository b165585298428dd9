// Name lookups of node hosts, off the main thread.
//
// The frame loop never waits for a name server: node discovery hands each
// host name it must dial to the one resolver thread and picks the answer up
// in a later frame. Requests and answers name the node table record they
// belong to; the thread never touches the table.
//
// Addresses are IPv4 only (the ENet of the platform has no IPv6): an
// address is an ENetAddress host value, in network byte order.
//
// Threads: node_resolver_start, node_resolver_stop, node_resolver_request
// and node_resolver_take_answers run on the main thread; the lookups run on
// the resolver thread (started through start_thread). The queues are
// guarded by one mutex; an atomic count lets the main thread skip the lock
// while no answer waits. set_node_host_resolver is called while no resolver
// thread runs (before node_resolver_start or after node_resolver_stop).
//
// Stopping joins the thread: a lookup in flight is waited for (the system
// resolver's own time-out bounds it); queued requests are dropped.
#pragma once

#include <string>
#include <vector>

#include "engine/types.h"

namespace tamrik {

// Resolves a host name into an IPv4 address; false when it cannot. Runs on
// the resolver thread.
using Node_Host_Resolver = bool (*)(const std::string& host, u32* address);

// The system's resolver (through ENet): the first IPv4 address of the name.
bool node_resolve_host_with_system(const std::string& host, u32* address);
// Installs the resolver the thread will use; null restores the system's.
void set_node_host_resolver(Node_Host_Resolver resolver);

// A dotted IPv4 address needs no lookup: true and the address when `host`
// is one.
bool node_parse_dotted_address(const std::string& host, u32* address);

struct Node_Lookup_Answer {
    s64 record = 0;
    bool ok = false;
    u32 address = 0;
};

void node_resolver_start();
void node_resolver_stop();
bool node_resolver_running();
// Queues a lookup of `host` for the record.
void node_resolver_request(s64 record, const std::string& host);
// Moves every answer that has arrived into `answers` (emptied first); false
// without touching the lock when none waits.
bool node_resolver_take_answers(std::vector<Node_Lookup_Answer>& answers);

}  // namespace tamrik
