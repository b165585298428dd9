#include "server/adapters/server_config_runtime.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/definitions.h"

namespace tamrik {

namespace {

std::string_view environment_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

}  // namespace

Server_Config_Result load_server_config(int argc, const char* const* argv) {
    const std::string_view port_text = environment_text("TAMRIK_SERVER_PORT");
    const std::string_view database_url = environment_text("TAMRIK_DATABASE_URL");
    const std::string_view node_id = environment_text("TAMRIK_NODE_ID");
    const std::string_view advertise_text = environment_text("TAMRIK_NODE_ADVERTISE");
    const std::string_view seeds_text = environment_text("TAMRIK_NODE_SEEDS");

    std::vector<std::string> arguments;
    arguments.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");

    return parse_server_config(arguments, port_text, database_url, node_id, advertise_text,
                               seeds_text);
}

void print_server_usage() {
    log_info(
        "Usage: server [--port <1-65535>] [--database-url <libpq-url>] [--node-id <id>] "
        "[--node-advertise <host:port>] [--node-seed <host:port> ...]");
    log_info(
        "Environment: TAMRIK_SERVER_PORT, TAMRIK_DATABASE_URL, TAMRIK_NODE_ID, "
        "TAMRIK_NODE_ADVERTISE, TAMRIK_NODE_SEEDS");
    log_info("Command-line values override environment values.");
}

}  // namespace tamrik
