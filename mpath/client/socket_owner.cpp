#include "mpath/client/socket_owner.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/log.h"

namespace mpath::client {

namespace asio = boost::asio;
using platform::net::SocketDiag;

bool QuestionBudget::can(Clock::time_point now) {
  if (at_ && now > *at_) left_ = std::min(burst_, left_ + std::chrono::duration<double>(now - *at_).count() * per_second_);
  if (!at_ || now > *at_) at_ = now;
  return left_ >= 1;
}

bool QuestionBudget::take(Clock::time_point now) {
  if (!can(now)) return false;
  spend();
  return true;
}

bool take_both(QuestionBudget& a, QuestionBudget& b, QuestionBudget::Clock::time_point now) {
  const bool both = a.can(now) && b.can(now);
  if (!both) return false;
  a.spend();
  b.spend();
  return true;
}

PeerOwners::PeerOwners(Ask ask, Able able, uid_t uid) : ask_(std::move(ask)), able_(std::move(able)), uid_(uid) {}

PeerOwners::PeerOwners(SocketKind kind) : uid_(::geteuid()) {
  auto opened = SocketDiag::open();
  if (!opened) {
    ask_ = [why = opened.message()](const SocketEnds&) -> base::Result<std::optional<SocketOwner>> {
      return base::error(why);
    };
    able_ = [] { return false; };
    return;
  }
  auto diag = std::make_shared<SocketDiag>(std::move(opened).value());
  ask_ = [diag, kind](const SocketEnds& ends) { return diag->owner(kind, ends); };
  able_ = [diag, kind] { return diag->able(kind); };
}

void PeerOwners::tell_unable(const std::string& why) {
  if (std::exchange(told_, true)) return;
  base::diagnostic("multipath: the kernel cannot say who owns a local socket (" + why +
                   "); new local SOCKS clients are refused");
}

bool PeerOwners::owned(const SocketEnds& ends) {
  if (ability_ == Ability::unable) return false;
  auto answer = ask_(ends);
  if (!answer) {  // this peer is refused; the next one is asked again
    tell_unable(answer.message());
    return false;
  }
  if (*answer) {
    ability_ = Ability::able;
    return (*answer)->uid == uid_;
  }
  // "No such socket" is also the kernel's answer when it has no diagnostics for the protocol.
  if (ability_ == Ability::unknown) {
    ability_ = able_() ? Ability::able : Ability::unable;
    if (ability_ == Ability::unable) tell_unable("no socket diagnostics for the protocol");
  }
  return false;
}

bool PeerOwners::connected(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& here) {
  return owned({peer.address(), peer.port(), here.address(), here.port()});
}

bool PeerOwners::sent(const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& here) {
  return owned({source.address(), source.port(), here.address(), here.port()});
}

}  // namespace mpath::client
