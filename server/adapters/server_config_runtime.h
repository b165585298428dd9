// The configuration as the process receives it: environment variables and
// command-line arguments, handed to the pure parsers of game/server_config.h;
// and the usage text.
//
// Threads: main thread, at start-up (getenv is not safe against a concurrent
// setenv, and nothing in the server calls setenv).
#pragma once

#include "game/server_config.h"

namespace tamrik {

// Reads TAMRIK_SERVER_PORT, TAMRIK_DATABASE_URL, TAMRIK_NODE_ID,
// TAMRIK_NODE_ADVERTISE and TAMRIK_NODE_SEEDS (unset and empty are the same)
// and parses them with the arguments; argv[0] is the program.
Server_Config_Result load_server_config(int argc, const char* const* argv);

// Environment setting that lowers the chunk table's limit (a whole number
// from 1 to TILEMAP_MAX_CHUNKS): for tests that fill the table, and for small
// machines. Unset or empty leaves the limit alone.
constexpr const char* CHUNK_TABLE_LIMIT_ENVIRONMENT_VARIABLE = "TAMRIK_CHUNK_TABLE_LIMIT";
// Reads it and applies it to the world's tilemap, logging the new limit; a
// value that is not such a number is ignored with a warning.
void apply_chunk_table_limit_from_environment();

// Logs the three usage lines (info, no topic).
void print_server_usage();

}  // namespace tamrik
