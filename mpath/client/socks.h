// The local SOCKS5 front: one listener on 127.0.0.1, user name = relay name, password = the
// per-start SOCKS password, UDP ASSOCIATE only. Datagrams from the SOCKS client become Data
// messages of that relay's session; the relay's Data goes back to the association that last
// sent to its source.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mpath/client/session.h"
#include "mpath/client/socks_wire.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

namespace mpath::client {

struct SocksShared {
  std::string socks_password;
  std::map<std::string, std::shared_ptr<RelaySession>> sessions;
  platform::WatchReceiver<bool> shutdown_receiver;
  std::shared_ptr<void> lifetime;
};

// One granted UDP ASSOCIATE. The socket itself belongs to the connection task; deliveries from
// the relay side go through a second descriptor of it.
struct UdpAssociation {
  explicit UdpAssociation(int send_fd) : send_fd(send_fd) {}
  ~UdpAssociation();
  UdpAssociation(const UdpAssociation&) = delete;
  UdpAssociation& operator=(const UdpAssociation&) = delete;

  // Set once, by the first datagram from a loopback source.
  std::optional<boost::asio::ip::udp::endpoint> client_addr() const;
  // Sets it when unset; true when `from` is (now) the client.
  bool accept_source(const boost::asio::ip::udp::endpoint& from);

  const int send_fd;

 private:
  mutable std::mutex mutex_;
  std::optional<boost::asio::ip::udp::endpoint> client_addr_;
};

// Runs until shutdown; one socks_connection per accepted connection.
platform::Task<void> socks_accept_loop(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<SocksShared> shared);

// One SOCKS5 client from greeting to the end of its association.
platform::Task<void> socks_connection(boost::asio::ip::tcp::socket stream, std::shared_ptr<SocksShared> shared);

// Records the flow and submits a Data message for `dest` to the session.
void flow_send(RelaySession& session, const std::shared_ptr<UdpAssociation>& association,
               const proto::SocketAddr& dest, base::ByteView payload);

// Hands a relay's Data to the association that last sent to its source, behind a SOCKS UDP
// header; dropped when there is none or it has not heard from its client yet.
platform::Task<void> deliver_data(RelaySession& session, const proto::Data& data, base::Bytes& scratch);

}  // namespace mpath::client
