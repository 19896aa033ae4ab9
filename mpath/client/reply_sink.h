// The way back from a relay session to one local SOCKS client: the one thing a session knows
// of the SOCKS front.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>

#include "mpath/client/datagram_batch.h"

namespace mpath::client {

// The way back to one local SOCKS client. A relay session holds it weakly in its flow table, so
// that an ended association leads nowhere, and hands it the relay's Data from the destinations
// it sent to last. Loop thread only.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // The client's address, fixed by its first accepted datagram; null before.
  virtual const boost::asio::ip::udp::endpoint* client() const = 0;
  // Sends replies[picks[0]], replies[picks[1]], ... to the client with as few system calls as
  // the socket allows; what a full socket cannot take is lost.
  virtual void send_replies(DatagramBatch& replies, const std::size_t* picks, std::size_t count) = 0;
};

}  // namespace mpath::client
