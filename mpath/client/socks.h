// The local SOCKS5 front: one listener on 127.0.0.1, user name = relay name, password = the
// per-start SOCKS password, UDP ASSOCIATE only. Datagrams from the SOCKS client become Data
// messages of that relay's session; the relay's Data goes back to the association that last
// sent to its source.
//
// The handshake runs on the program's runtime, with a deadline and a cap on how many run at
// once; a granted association's UDP socket belongs to its relay session's loop, which moves
// its datagrams.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mpath/client/constants.h"
#include "mpath/client/front_stats.h"
#include "mpath/client/session.h"
#include "mpath/client/socket_owner.h"
#include "mpath/client/socks_wire.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

namespace mpath::client {

struct SocksShared {
  std::string socks_password;
  std::map<std::string, std::shared_ptr<RelaySession>> sessions;
  std::optional<platform::WatchReceiver<bool>> shutdown_receiver;
  std::shared_ptr<void> lifetime;
  std::shared_ptr<FrontCounters> counters = std::make_shared<FrontCounters>();
  // The accept loop's only.
  PeerOwners owners{SocketKind::tcp};
  QuestionBudget questions{ACCEPT_QUESTIONS_PER_SECOND, ACCEPT_QUESTIONS_BURST};
};

// One granted UDP ASSOCIATE. Its socket lives on the relay session's loop, where datagrams
// from the SOCKS client are received and replies to it are sent.
struct UdpAssociation : std::enable_shared_from_this<UdpAssociation> {
  UdpAssociation(LoopSocket socket, boost::asio::ip::udp::endpoint local, std::shared_ptr<RelaySession> session,
                 AssociateSource source, std::shared_ptr<FrontCounters> counters);

  // Set once, by the first datagram accepted.
  std::optional<boost::asio::ip::udp::endpoint> client_addr() const;
  // Judges a datagram's source; true when it is (now) the client. The first source accepted
  // must be a loopback one that the request allows, sent from a socket of the program's own
  // user; anything else never sets the client. Each new source is asked about at once, within
  // this association's and its session's question budgets; beyond them it is turned away
  // unasked. Loop thread only.
  bool accept_source(const boost::asio::ip::udp::endpoint& from);

  // Begins receiving (from any thread); `ended()` changes when the receiving ends by itself (a
  // receive error other than ECONNREFUSED).
  void start();
  platform::WatchReceiver<bool> ended() const { return ended_.subscribe(); }
  // Ends it and closes the socket (from any thread).
  void close();

  LoopSocket socket;                      // loop thread only, once started
  std::shared_ptr<RelaySession> session;  // the relay it was granted for

 private:
  void on_ready();
  bool drain(RelaySession& s);

  boost::asio::ip::udp::endpoint local_;  // the socket's own end
  AssociateSource source_;
  std::shared_ptr<FrontCounters> counters_;
  QuestionBudget questions_{ASSOCIATION_QUESTIONS_PER_SECOND, ASSOCIATION_QUESTIONS_BURST};  // loop thread only
  platform::WatchSender<bool> ended_{false};
  mutable std::mutex mutex_;
  std::optional<boost::asio::ip::udp::endpoint> client_addr_;
};

// Runs until shutdown; one socks_connection per accepted connection from a socket of the
// program's own user, up to SOCKS_HANDSHAKE_LIMIT of them still in their handshake.
platform::Task<void> socks_accept_loop(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<SocksShared> shared);

// One SOCKS5 client from greeting to the end of its association.
platform::Task<void> socks_connection(boost::asio::ip::tcp::socket stream, std::shared_ptr<SocksShared> shared);

// Records the flow and submits a Data message for `dest` to the session.
void flow_send(RelaySession& session, const std::shared_ptr<UdpAssociation>& association,
               const proto::SocketAddr& dest, base::ByteView payload);

// Hands a relay's Data to the association that last sent to its source, behind a SOCKS UDP
// header, in the current wake-up's replies; dropped when there is none or it has not heard
// from its client yet. Loop thread only.
void deliver_data(RelaySession& session, const proto::Data& data);

// Sends the replies the current wake-up gathered, one sendmmsg per SOCKS client; what a full
// socket cannot take is lost. Loop thread only.
void flush_replies(RelaySession& session);

}  // namespace mpath::client
