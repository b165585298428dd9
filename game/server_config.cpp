/*
 * Builds a Server_Config from environment strings and command-line arguments, using the port,
 * endpoint, seed-list and node-id parsers defined here. parse_server_config first copies the
 * database URL and node id, then validates the port, advertise and seed variables. It then walks
 * the arguments: options replace those values, except --node-seed, which adds a seed. Each parser
 * sets ok only on success, and its error message names the setting at fault. The first failure
 * returns at once, leaving the config partly filled.
 */
#include "game/server_config.h"

namespace tamrik {

namespace {

bool is_integer_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads a whole base-10 integer the way the C integer reader does (leading
// blanks, one optional sign) but insists that the digits run to the end.
// Values beyond the port range are only reported as out of range, so the
// magnitude saturates instead of overflowing.
bool read_whole_integer(std::string_view text, s64& value) {
    // Growth stops once the magnitude reaches 2^40. Before that point, multiplying by 10 and
    // adding a digit stays below 2^44, so no digit string can overflow s64. A long string like
    // "99999999999999999999" therefore stays out of the port range instead of wrapping.
    constexpr s64 saturation = s64{1} << 40;
    size_t i = 0;
    while (i < text.size() && is_integer_blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Input with no digits is refused: an empty string, only blanks, or a sign alone such as "-".
    // A blank after the digits fails the digit loop, so " 80 " is rejected as well.
    if (i == text.size()) return false;
    s64 magnitude = 0;
    for (; i < text.size(); ++i) {
        if (!is_ascii_digit(text[i])) return false;
        if (magnitude < saturation) magnitude = magnitude * 10 + (text[i] - '0');
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

std::string port_error(std::string_view name) {
    std::string error(name);
    error += " must be an integer from 1 through 65535.";
    return error;
}

}  // namespace

bool server_config_node_discovery_configured(const Server_Config& config) {
    return !config.node_id.empty() || !config.node_advertise.host.empty() ||
           !config.node_seeds.empty();
}

Server_Port_Result parse_server_port(std::string_view text, std::string_view name) {
    Server_Port_Result result;
    s64 value = 0;
    // A non-integer and an out-of-range value produce the same message. For example, both "70000"
    // and "http" give "<name> must be an integer from 1 through 65535."
    if (!read_whole_integer(text, value) || value < server_port_min || value > server_port_max) {
        result.error = port_error(name);
        return result;
    }
    result.ok = true;
    result.port = static_cast<u16>(value);
    return result;
}

Cluster_Endpoint_Result parse_cluster_endpoint(std::string_view text, std::string_view name) {
    Cluster_Endpoint_Result result;
    // Splits at the last colon, so the host may contain colons: "a:b:9000" gives host "a:b" and
    // port 9000. An empty host (":80") or an empty port ("host:") is refused before the port is
    // parsed.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
        result.error = std::string(name) + " must be host:port.";
        return result;
    }
    Server_Port_Result port = parse_server_port(text.substr(colon + 1), name);
    if (!port.ok) {
        result.error = std::move(port.error);
        return result;
    }
    result.ok = true;
    result.endpoint.host = std::string(text.substr(0, colon));
    result.endpoint.port = port.port;
    return result;
}

// Appends to the caller's vector rather than replacing it. Seeds parsed before a failing piece
// stay appended. Empty pieces are skipped, so "a:1,,b:2," yields two seeds.
Cluster_Seed_List_Result parse_cluster_seed_list(std::string_view text, std::string_view name,
                                                 std::vector<Cluster_Endpoint>& seeds) {
    Cluster_Seed_List_Result result;
    size_t start = 0;
    // Using <= lets the piece after the final comma be handled. With a trailing comma, start
    // reaches size and the piece is empty. start then becomes size + 1, which ends the loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view piece = text.substr(start, comma - start);
        if (!piece.empty()) {
            Cluster_Endpoint_Result endpoint = parse_cluster_endpoint(piece, name);
            if (!endpoint.ok) {
                result.error = std::move(endpoint.error);
                return result;
            }
            seeds.push_back(std::move(endpoint.endpoint));
        }
        start = comma + 1;
    }
    result.ok = true;
    return result;
}

bool is_valid_node_id(std::string_view id) {
    if (id.empty() || id.size() > node_id_max_length) return false;
    for (char c : id) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

Server_Config_Result parse_server_config(std::span<const std::string> arguments,
                                         std::string_view port_text,
                                         std::string_view database_url,
                                         std::string_view node_id,
                                         std::string_view advertise_text,
                                         std::string_view seeds_text) {
    Server_Config_Result result;
    Server_Config& config = result.config;
    config.database_url = std::string(database_url);
    config.node_id = std::string(node_id);

    // The environment is validated before any argument, so a bad variable is
    // an error even when an option would replace it.
    if (!port_text.empty()) {
        Server_Port_Result port = parse_server_port(port_text, "TAMRIK_SERVER_PORT");
        if (!port.ok) {
            result.error = std::move(port.error);
            return result;
        }
        config.port = port.port;
    }
    if (!advertise_text.empty()) {
        Cluster_Endpoint_Result endpoint =
            parse_cluster_endpoint(advertise_text, "TAMRIK_NODE_ADVERTISE");
        if (!endpoint.ok) {
            result.error = std::move(endpoint.error);
            return result;
        }
        config.node_advertise = std::move(endpoint.endpoint);
    }
    if (!seeds_text.empty()) {
        Cluster_Seed_List_Result seeds =
            parse_cluster_seed_list(seeds_text, "TAMRIK_NODE_SEEDS", config.node_seeds);
        if (!seeds.ok) {
            result.error = std::move(seeds.error);
            return result;
        }
    }

    // Index 0 is skipped as the program name. --help returns ok at once, before any later option
    // is checked and before the database URL check.
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--help") {
            result.ok = true;
            result.help = true;
            return result;
        }
        const bool takes_value = option == "--port" || option == "--database-url" ||
                                 option == "--node-id" || option == "--node-advertise" ||
                                 option == "--node-seed";
        if (!takes_value) {
            result.error = "Unknown server option: " + option + ".";
            return result;
        }
        // Every known option takes the next argument as its value, even one that starts with "--".
        if (i + 1 >= arguments.size()) {
            result.error = "Missing value for " + option + ".";
            return result;
        }
        const std::string& value = arguments[++i];
        if (option == "--port") {
            Server_Port_Result port = parse_server_port(value, option);
            if (!port.ok) {
                result.error = std::move(port.error);
                return result;
            }
            config.port = port.port;
        } else if (option == "--database-url") {
            // An empty --database-url is refused here. An empty URL from the environment is caught
            // only by the final check.
            if (value.empty()) {
                result.error = "--database-url cannot be empty.";
                return result;
            }
            config.database_url = value;
        } else if (option == "--node-id") {
            // The node id is not checked here. It is validated only at the end, and only when
            // discovery is configured.
            config.node_id = value;
        } else {
            Cluster_Endpoint_Result endpoint = parse_cluster_endpoint(value, option);
            if (!endpoint.ok) {
                result.error = std::move(endpoint.error);
                return result;
            }
            if (option == "--node-advertise") {
                config.node_advertise = std::move(endpoint.endpoint);
            } else {
                config.node_seeds.push_back(std::move(endpoint.endpoint));
            }
        }
    }

    if (config.database_url.empty()) {
        result.error =
            "A database URL is required. Set TAMRIK_DATABASE_URL or pass --database-url.";
        return result;
    }
    // A node id, an advertise host or any seed turns these checks on. For example, passing only
    // --node-seed fails on the missing node id.
    if (server_config_node_discovery_configured(config)) {
        if (!is_valid_node_id(config.node_id)) {
            result.error =
                "Node id is required and may only contain letters, digits, '_', '-', and '.'.";
            return result;
        }
        if (config.node_advertise.host.empty()) {
            result.error = "Node advertise endpoint is required when node discovery is configured.";
            return result;
        }
    }
    result.ok = true;
    return result;
}

}  // namespace tamrik
