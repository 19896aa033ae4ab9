// The relay pings of the session monitor: one ICMP echo per relay whose server is an IPv4
// address, sent one relay after the other.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/icmp.h"
#include "platform/net/ipv4.h"
#include "platform/runtime/runtime.h"
#include "src/gameping/gameping.h"

namespace tarnwick {

// The address to ping for a relay's server text: only a dotted-decimal IPv4 address; a host
// name, an IPv6 address or a text with a port gives none (that relay shows no figure).
std::optional<platform::net::Ipv4> relay_echo_address(std::string_view server);

// One entry per relay of `relays` (tag to server), in key order: the echo's round trip, or
// absent for no answer and for a server that cannot be pinged. Each echo is awaited before
// the next is sent.
platform::Task<RelayPingTable> ping_relays(std::shared_ptr<platform::net::Icmp> icmp,
                                           std::map<std::string, std::string> relays);

}  // namespace tarnwick
