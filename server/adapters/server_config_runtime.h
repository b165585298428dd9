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

// Logs the three usage lines (info, no topic).
void print_server_usage();

}  // namespace tamrik
