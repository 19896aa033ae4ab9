// What a relay session's loop and the SOCKS front know of each other, so that neither includes
// the other: the front reaches a session through its SessionPort, and the loop serves each
// association as a ClientAssociation, which is also the session's way back to the client
// (ReplySink).
//
// Both meet on the loop's thread: a granted association's UDP socket lives on its session's
// loop, which drains it and sends it its replies.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <memory>

#include "mpath/client/constants.h"
#include "mpath/client/reply_sink.h"
#include "mpath/client/socket_owner.h"
#include "mpath/client/stats.h"

namespace mpath::client {

// A UDP socket of a session's loop: the concrete executor, no type erasure on the hot path.
using LoopExecutor = boost::asio::io_context::executor_type;
using LoopSocket = boost::asio::basic_datagram_socket<boost::asio::ip::udp, LoopExecutor>;

// Who owns the new local sources of one session's associations, and how often the kernel may
// be asked about them: shared by all of them, so that a flood at one association spends a
// bounded share of the loop. Loop thread only.
struct SourceChecks {
  PeerOwners owners{SocketKind::udp};
  QuestionBudget questions{SESSION_QUESTIONS_PER_SECOND, SESSION_QUESTIONS_BURST};
};

// A UDP association as its session's loop serves it.
class ClientAssociation : public ReplySink {
 public:
  virtual int fd() = 0;
  // Whether a datagram from `from`, received at `now`, comes from the client. The first one
  // accepted fixes the client; a new source is asked about within the association's budget
  // and `session`'s. Loop thread only.
  virtual bool accept_source(const boost::asio::ip::udp::endpoint& from, Instant now, SourceChecks& session) = 0;
};

// A relay session as the front reaches it.
class SessionPort {
 public:
  virtual ~SessionPort() = default;
  // Where an association's socket is made.
  virtual LoopExecutor executor() = 0;
  // One wake-up for an association whose socket is readable: each datagram it holds that comes
  // from its client goes to the session, and what they cause is sent at the end. False when the
  // socket failed with an error other than ECONNREFUSED. Loop thread only.
  virtual bool serve(const std::shared_ptr<ClientAssociation>& association) = 0;
};

}  // namespace mpath::client
