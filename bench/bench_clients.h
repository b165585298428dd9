// The ENet hosts of the benchmarks' game clients. Each client sends from a
// loopback address of its own, as players come from hosts of their own:
// the server limits what one source address may do (new accounts,
// connections waiting to log in), and a crowd behind one address would
// measure those limits instead of the load.
#pragma once

#include <enet/enet.h>

#include <cstddef>
#include <string>

#include "engine/types.h"

namespace tamrik::bench {

// A client host bound to loopback address number `index` (127.0.1.1,
// 127.0.1.2, ..., wrapping after 64770), any port; null when ENet refuses.
inline ENetHost* bench_client_host(u32 index, std::size_t peers, std::size_t channels) {
    constexpr u32 HOSTS_PER_BLOCK = 254;
    constexpr u32 BLOCKS = 255;
    const u32 n = index % (HOSTS_PER_BLOCK * BLOCKS);
    const std::string source =
        "127.0." + std::to_string(1 + n / HOSTS_PER_BLOCK) + "." + std::to_string(1 + n % HOSTS_PER_BLOCK);
    ENetAddress address{};
    if (enet_address_set_host_ip(&address, source.c_str()) != 0) return nullptr;
    address.port = ENET_PORT_ANY;
    return enet_host_create(&address, peers, channels, 0, 0);
}

}  // namespace tamrik::bench
