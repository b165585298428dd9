/*
 * Reads the server's settings from environment variables and the command line, and the chunk
 * table's size limit from its own variable. load_server_config collects the raw texts, an unset
 * variable as an empty view, and hands them with copies of the arguments to parse_server_config.
 * apply_chunk_table_limit_from_environment checks a single number before passing it on, and
 * print_server_usage logs the accepted flags and variables.
 */
#include "server/adapters/server_config_runtime.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/definitions.h"
#include "engine/logging.h"
#include "game/world/chunk.h"

namespace tamrik {

namespace {

// An unset variable gives an empty view, the same as one set to empty text.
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
    // A null argv entry becomes an empty string, so the vector holds argc entries, or none when
    // argc is not positive.
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");

    return parse_server_config(arguments, port_text, database_url, node_id, advertise_text,
                               seeds_text);
}

void apply_chunk_table_limit_from_environment() {
    const std::string_view text = environment_text(CHUNK_TABLE_LIMIT_ENVIRONMENT_VARIABLE);
    // Unset or empty: the table keeps its current limit and nothing is logged.
    if (text.empty()) return;
    s64 limit = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
    // Accepted only if from_chars read the whole text and the value lies from 1 to
    // TILEMAP_MAX_CHUNKS: "512" passes, "512x" fails the end test, "0" fails the range, and a
    // number too big for s64 fails on error.
    if (error != std::errc{} || end != text.data() + text.size() || limit < 1 || limit > TILEMAP_MAX_CHUNKS) {
        log_warning("Ignoring %='%': not a whole number from 1 to %.", CHUNK_TABLE_LIMIT_ENVIRONMENT_VARIABLE,
                    log_escape_text(text), TILEMAP_MAX_CHUNKS);
        return;
    }
    set_tilemap_chunk_limit(limit);
    log_info(LOG_TOPIC_CONTENT, "The chunk table holds at most % chunks (%).", limit,
             CHUNK_TABLE_LIMIT_ENVIRONMENT_VARIABLE);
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
