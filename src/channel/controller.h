// Who serves the Clash API address. The dashboard secret goes only to sing-box's own
// controller: before a request carries it, the listener at the controller address must be
// the child's (its socket among the child's descriptors) or, where the child's descriptors
// cannot be read, this program's user's. Any other listener there belongs to another program,
// which must never see the secret.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/net/socket_owner.h"

namespace tarnwick {

enum class ControllerHolder {
  Nobody,  // nothing accepts there (yet)
  Child,   // sing-box, the child we started
  Other,   // another program
};

// The verdict on one listener: `child_holds` is the child's descriptors' answer
// (DoesNotHold without a child).
ControllerHolder judge_listener(const platform::net::SocketOwner& listener, platform::net::Holding child_holds,
                                uid_t own_uid);

// Blocking. Who serves `controller` ("http://host:port"; a name is resolved, and every address
// it names that accepts must be the child's). `child`: the sing-box process, none when there is
// none. Each address is tried for at most `timeout`. Errors: an address that does not parse,
// and a kernel that cannot tell who owns a socket.
base::Result<ControllerHolder> controller_holder(std::string_view controller, std::optional<pid_t> child,
                                                 std::chrono::milliseconds timeout);

// "host:port" of the controller, as the user's detail names it.
std::string controller_address_text(std::string_view controller);

}  // namespace tarnwick
