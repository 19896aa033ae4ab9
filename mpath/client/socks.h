// The local SOCKS5 front: one listener on 127.0.0.1, user name = relay name, password = the
// per-start SOCKS password, UDP ASSOCIATE only. Datagrams from the SOCKS client become Data
// messages of that relay's session; the relay's Data goes back to the association that last
// sent to its source.
//
// The handshake runs on the program's runtime, with a deadline and a cap on how many run at
// once; a granted association's UDP socket belongs to its relay session's loop, which moves
// its datagrams. The front knows a session only as its SessionPort.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "mpath/client/constants.h"
#include "mpath/client/front_stats.h"
#include "mpath/client/session_port.h"
#include "mpath/client/socket_owner.h"
#include "mpath/client/socks_wire.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

namespace mpath::client {

struct SocksShared {
  std::string socks_password;
  std::map<std::string, std::shared_ptr<SessionPort>> sessions;
  std::optional<platform::WatchReceiver<bool>> shutdown_receiver;
  std::shared_ptr<void> lifetime;
  std::shared_ptr<FrontCounters> counters = std::make_shared<FrontCounters>();
  // The accept loop's only.
  PeerOwners owners{SocketKind::tcp};
  QuestionBudget questions{ACCEPT_QUESTIONS_PER_SECOND, ACCEPT_QUESTIONS_BURST};
};

// One granted UDP ASSOCIATE. Its socket lives on the relay session's loop, which drains it and
// sends it the replies for its client.
class UdpAssociation : public ClientAssociation, public std::enable_shared_from_this<UdpAssociation> {
 public:
  UdpAssociation(LoopSocket socket, boost::asio::ip::udp::endpoint local, std::shared_ptr<SessionPort> session,
                 AssociateSource source, std::shared_ptr<FrontCounters> counters);

  // Begins receiving (from any thread); `ended()` changes when the receiving ends by itself (a
  // receive error other than ECONNREFUSED).
  void start();
  platform::WatchReceiver<bool> ended() const { return ended_.subscribe(); }
  // Ends it and closes the socket (from any thread).
  void close();

  // ClientAssociation, on the loop's thread. The first source accepted must be a loopback one
  // that the request allows, sent from a socket of the program's own user; anything else never
  // sets the client. Each new source is asked about at once, within this association's and its
  // session's question budgets; beyond them it is turned away unasked.
  int fd() override { return socket_.native_handle(); }
  bool accept_source(const boost::asio::ip::udp::endpoint& from, Instant now, SourceChecks& session) override;
  const boost::asio::ip::udp::endpoint* client() const override { return client_addr_ ? &*client_addr_ : nullptr; }
  void send_replies(DatagramBatch& replies, const std::size_t* picks, std::size_t count) override;

 private:
  void on_ready();

  LoopSocket socket_;                     // loop thread only, once started
  std::shared_ptr<SessionPort> session_;  // the relay it was granted for
  boost::asio::ip::udp::endpoint local_;  // the socket's own end
  AssociateSource source_;
  std::shared_ptr<FrontCounters> counters_;
  QuestionBudget questions_{ASSOCIATION_QUESTIONS_PER_SECOND, ASSOCIATION_QUESTIONS_BURST};  // loop thread only
  platform::WatchSender<bool> ended_{false};
  std::optional<boost::asio::ip::udp::endpoint> client_addr_;  // set once; loop thread only
};

// Runs until shutdown; one socks_connection per accepted connection from a socket of the
// program's own user, up to SOCKS_HANDSHAKE_LIMIT of them still in their handshake.
platform::Task<void> socks_accept_loop(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<SocksShared> shared);

// One SOCKS5 client from greeting to the end of its association.
platform::Task<void> socks_connection(boost::asio::ip::tcp::socket stream, std::shared_ptr<SocksShared> shared);

}  // namespace mpath::client
