// A relay session: its state behind the session lock, its flow table behind the flow lock,
// the timer task that drives hellos, Pings, path replacement and restarts, the receive task of
// each path, and the one way out for messages (session_send).
//
// Locks: the session lock (`mutex`) is never held together with the relay's stats lock; the
// cookie lock is only taken inside the session lock; the flow lock is taken alone. No lock is
// held across an await, and sends happen after the session lock is released, except the one
// hello sent on a freshly built replacement path.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/result.h"
#include "mpath/client/flows.h"
#include "mpath/client/relay.h"
#include "mpath/client/session_state.h"
#include "mpath/proto/message.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

namespace mpath::client {

struct UdpAssociation;
using FlowTable = BasicFlowTable<UdpAssociation>;

// The sending handle of a path: a second descriptor of the path's connected, non-blocking UDP
// socket. Sends never wait; a datagram the socket cannot take at once is lost on this path.
struct PathSocket {
  explicit PathSocket(int fd) : fd(fd) {}
  ~PathSocket();
  PathSocket(const PathSocket&) = delete;
  PathSocket& operator=(const PathSocket&) = delete;
  void send(base::ByteView datagram) const noexcept;
  int fd;
};

struct RelaySession {
  std::mutex mutex;
  SessionState state;
  Instant created;  // Ping times count microseconds from here

  std::mutex flows_mutex;
  FlowTable flows;

  std::shared_ptr<RelayRecord> record;
  base::Bytes token;  // kept for restarts
  platform::Executor executor;
  std::shared_ptr<void> lifetime;  // shared by every task of the client
};

// A fresh state for the relay: new session id, ephemeral key, keys and hello plaintext.
base::Result<SessionState> new_session_state(const RelayRecord& record, base::ByteView token);

// The session around a fresh state, without paths.
base::Result<std::shared_ptr<RelaySession>> make_relay_session(std::shared_ptr<RelayRecord> record,
                                                               base::Bytes token, platform::Executor executor,
                                                               std::shared_ptr<void> lifetime);

// The path builder: a UDP socket bound to 0.0.0.0:0 and connected to the relay, the next path
// index, and a running receive task. On failure nothing is left open.
base::Result<PathEntry> build_path(const std::shared_ptr<RelaySession>& session);
// Builds a path and appends it to the session's paths.
base::Status add_path(const std::shared_ptr<RelaySession>& session);
// Takes every path out of the session and stops their receive tasks.
void stop_paths(RelaySession& session);

std::vector<std::shared_ptr<PathSocket>> collect_path_sockets(const std::vector<PathEntry>& paths);

base::Bytes seal_hello(const SessionState& state, const proto::Cookie& cookie);

// One tick of the session task at the tick's instant `now`.
void run_session_tick(const std::shared_ptr<RelaySession>& session, Instant now);

// Every SESSION_TICK (the first at once; missed ticks fire back to back) until the shutdown
// channel changes or its sender is gone; then stops the paths.
platform::Task<void> session_task(std::shared_ptr<RelaySession> session, platform::WatchReceiver<bool> shutdown);

// Takes the relay's datagrams off one path until it is stopped or a receive error other than
// ECONNREFUSED (the report of an earlier datagram refused by the far side) occurs.
platform::Task<void> path_receive_task(boost::asio::ip::udp::socket socket, std::shared_ptr<RelaySession> session,
                                       std::uint8_t index);

// rtt_ms after one more round-trip sample: the sample itself at first, then 0.8 old + 0.2 new.
float smoothed_rtt(std::optional<float> rtt_ms, float sample);

// The receive steps of one datagram, apart from the socket: a cookie (24 bytes) or a
// DataPacket. A Data message to deliver comes back (its payload points into `plain`).
std::optional<proto::Data> handle_relay_datagram(RelaySession& session, std::uint8_t index, base::ByteView datagram,
                                                 base::Bytes& plain);

// Sends one encoded message on every path (sealed once), queues it before Accept (at most
// PENDING_LIMIT), or drops it while refused.
void session_send(RelaySession& session, base::ByteView message);

}  // namespace mpath::client
