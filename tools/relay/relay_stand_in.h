// The relay side of the multipath protocol, on loopback, for tests, benchmarks and the local
// run. One stand-in listens on one UDP endpoint (127.0.0.x, port RELAY_UDP_PORT by default)
// and runs on a thread of its own. Its static key pair is drawn when it starts.
//
// What it does:
//  - a hello: optionally first a CookiePacket (cookie_first), then Accept for a known token,
//    Refuse for an unknown one (or for every hello while refusing);
//  - Data: echoed back, or forwarded to a UDP target whose answers come back as Data;
//  - Ping: Pong with its up counts for the session, on the path the Ping came in on.
// Down traffic goes out on every client address from which one of the session's authentic, new
// packets came in the last few seconds, so the client sees each packet once per live path and a
// packet replayed from elsewhere sends nothing there. It can be told to go silent, to drop
// everything to and from one client address, or to refuse. With cookies, a hello without the
// sender's cookie is answered before any key agreement. Sessions and addresses are kept up to a
// bound, the longest unheard going first.
//
// Datagrams move in batches (recvmmsg, then one sendmmsg for all that a batch produced), and a
// copy of a packet already accepted on another path is dropped before it is opened, so that a
// benchmark measures the client rather than the stand-in.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "mpath/proto/crypto.h"
#include "mpath/proto/message.h"

namespace tools::relay {

enum class DataMode { echo, forward };

struct RelayOptions {
  boost::asio::ip::udp::endpoint listen{boost::asio::ip::make_address_v4("127.0.0.1"), 30000};
  std::vector<std::string> tokens;  // login tokens it accepts
  bool cookie_first = false;        // answer a hello without our cookie with a CookiePacket
  DataMode mode = DataMode::echo;
  // forward: send every payload here instead of to the Data's own destination.
  std::optional<boost::asio::ip::udp::endpoint> forward_target;
  // The static key pair; drawn at start when none is given (a test that restarts a relay
  // hands the same one to its successor).
  std::optional<mpath::proto::StaticKeyPair> key;
  // Keep every Data it accepts for received(). Tests read them; the program and the benchmarks
  // switch it off so that memory stays flat however long they run.
  bool keep_received = true;
};

struct ReceivedData {
  std::uint32_t seq = 0;
  mpath::proto::SocketAddr addr;
  base::Bytes payload;
};

struct RelayCounters {
  std::uint64_t key_agreements = 0;  // hellos that cost a key agreement
  std::uint64_t hellos = 0;        // authentic hellos
  std::uint64_t cookies_sent = 0;
  std::uint64_t accepts_sent = 0;
  std::uint64_t refuses_sent = 0;
  std::uint64_t sessions = 0;      // distinct session ids seen in hellos
  std::uint64_t data_received = 0; // Data accepted (duplicates from other paths not counted)
  std::uint64_t data_sent = 0;
  std::uint64_t duplicates = 0;    // authentic packets dropped by the replay window
  std::uint64_t pings = 0;
  std::set<std::uint8_t> ping_paths;  // path indexes seen in Pings
  std::uint64_t dropped = 0;       // datagrams dropped by the drop rule or silence
};

class RelayStandIn {
 public:
  static base::Result<std::unique_ptr<RelayStandIn>> start(RelayOptions options);
  // On a random address of 127.0.0.0/8 at the port of `options.listen`, so that stand-ins of
  // tests that run side by side all get RELAY_UDP_PORT.
  static base::Result<std::unique_ptr<RelayStandIn>> start_on_random_loopback(RelayOptions options);
  // On the first of 127.0.0.1, 127.0.0.2, ... whose port of `options.listen` is free, so that a
  // second local run beside the first still gets RELAY_UDP_PORT.
  static base::Result<std::unique_ptr<RelayStandIn>> start_on_free_loopback(RelayOptions options);
  ~RelayStandIn();
  RelayStandIn(const RelayStandIn&) = delete;
  RelayStandIn& operator=(const RelayStandIn&) = delete;

  boost::asio::ip::udp::endpoint endpoint() const;
  const mpath::proto::PublicKey& public_key() const;
  const mpath::proto::StaticKeyPair& key_pair() const;
  // The key as SubjectPublicKeyInfo PEM, the form a profile carries.
  std::string public_key_pem() const;

  // Receive and send nothing at all.
  void set_silent(bool on);
  // Refuse every hello, known token or not.
  void set_refuse(bool on);
  // Drop everything from and to the n-th distinct client address it has heard from (0 is the
  // first); none lifts the rule.
  void set_drop_client(std::optional<std::size_t> nth);
  // Send a Keepalive to every session (for the client's liveness).
  void send_keepalives();

  RelayCounters counters() const;
  // The system's id of the stand-in's thread (named "relay"), for a benchmark's accounting.
  int thread_id() const;
  // Every Data accepted, in order of arrival.
  std::vector<ReceivedData> received() const;
  // Session ids seen in hellos, in order of first appearance.
  std::vector<std::uint64_t> session_ids() const;
  void clear_received();

  struct Impl;

 private:
  explicit RelayStandIn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The key pair kept in `file` (the private scalar in hex, owner-only), so that a relay keeps
// its key across a restart: read when the file is there, else drawn and written.
base::Result<mpath::proto::StaticKeyPair> key_pair_in_file(const std::filesystem::path& file);

// SubjectPublicKeyInfo PEM of a P-256 public key.
std::string public_key_pem(const mpath::proto::PublicKey& key);

}  // namespace tools::relay
