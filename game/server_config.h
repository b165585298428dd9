// Server settings and their parsers.
//
// Contract: pure functions over text; nothing here reads the environment,
// logs or touches global state, so any thread may call them. A
// `Server_Config` owns copies of every string it holds (hosts, URL, node
// id) and is built once at start-up, then only read. The adapter in
// server/adapters/server_config_runtime gathers the process inputs and
// calls `parse_server_config`.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/types.h"

namespace tamrik {

constexpr u16 server_default_port = 3791;
constexpr u16 server_port_min = 1;
constexpr u16 server_port_max = 65535;
constexpr size_t node_id_max_length = 64;

struct Cluster_Endpoint {
    std::string host;
    u16 port = server_default_port;

    bool operator==(const Cluster_Endpoint&) const = default;
};

struct Server_Config {
    u16 port = server_default_port;
    // May carry a password: never log it.
    std::string database_url;
    std::string node_id;
    Cluster_Endpoint node_advertise;
    std::vector<Cluster_Endpoint> node_seeds;
};

struct Server_Config_Result {
    bool ok = false;
    bool help = false;
    Server_Config config;
    std::string error;
};

struct Server_Port_Result {
    bool ok = false;
    u16 port = 0;
    std::string error;
};

struct Cluster_Endpoint_Result {
    bool ok = false;
    Cluster_Endpoint endpoint;
    std::string error;
};

struct Cluster_Seed_List_Result {
    bool ok = false;
    std::string error;
};

// Discovery counts as configured when any of its three settings is given.
bool server_config_node_discovery_configured(const Server_Config& config);

// `name` is the option or environment variable the text came from; it is
// the subject of every error message.
Server_Port_Result parse_server_port(std::string_view text, std::string_view name);
Cluster_Endpoint_Result parse_cluster_endpoint(std::string_view text, std::string_view name);
// Appends each parsed endpoint to `seeds`; on an error the endpoints parsed
// before the failing piece stay appended.
Cluster_Seed_List_Result parse_cluster_seed_list(std::string_view text, std::string_view name,
                                                 std::vector<Cluster_Endpoint>& seeds);
bool is_valid_node_id(std::string_view id);

// `arguments[0]` is the program. The other texts come from the
// environment and are empty when unset.
Server_Config_Result parse_server_config(std::span<const std::string> arguments,
                                         std::string_view port_text,
                                         std::string_view database_url,
                                         std::string_view node_id,
                                         std::string_view advertise_text,
                                         std::string_view seeds_text);

}  // namespace tamrik
