// A relay session: its state behind the session lock, its flow table behind the flow lock,
// the timer task that drives hellos, Pings, path replacement and restarts, the receive side of
// each path, and the one way out for messages (session_send).
//
// One thread per session moves its datagrams: the session's loop owns the three path sockets
// and the UDP sockets of every association with this relay, and runs the timer task. Each
// wake-up drains a ready socket with recvmmsg, then sends what it sealed with one sendmmsg per
// path, and what it delivered with one per SOCKS client. No coroutine frame per datagram: the
// receive side is plain functions on readiness, with a wait only where a send must wait.
//
// Locks: the session lock (`mutex`) is never held together with the relay's stats lock; the
// cookie lock is only taken inside the session lock; the flow lock is taken alone. No lock is
// held across an await, and sends happen after the session lock is released, except the one
// hello sent on a freshly built replacement path.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/result.h"
#include "mpath/client/datagram_batch.h"
#include "mpath/client/flows.h"
#include "mpath/client/relay.h"
#include "mpath/client/session_state.h"
#include "mpath/client/socket_owner.h"
#include "mpath/proto/message.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

namespace mpath::client {

struct UdpAssociation;
using FlowTable = BasicFlowTable<UdpAssociation>;

// A UDP socket of a session's loop: the concrete executor, no type erasure on the hot path.
using LoopExecutor = boost::asio::io_context::executor_type;
using LoopSocket = boost::asio::basic_datagram_socket<boost::asio::ip::udp, LoopExecutor>;

// The thread that moves one session's datagrams and runs its timer task. It ends by itself
// once released and its last wait is over.
class SessionLoop {
 public:
  // Starts the thread; it holds `lifetime` until it ends.
  static std::shared_ptr<SessionLoop> start(std::shared_ptr<void> lifetime);
  LoopExecutor executor() { return io_.get_executor(); }
  bool on_loop_thread() { return io_.get_executor().running_in_this_thread(); }
  // Lets the thread end once nothing waits on it any more.
  void release();

 private:
  SessionLoop() = default;
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<LoopExecutor>> keep_;
};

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

// What the loop's thread gathers during one wake-up: the datagrams one recvmmsg took, the
// DataPackets sealed for every path, and the replies for the SOCKS clients. Only the loop's
// thread touches it.
struct SessionBatches {
  SessionBatches();
  DatagramBatch received;
  DatagramBatch sealed;
  DatagramBatch replies;
  std::vector<std::shared_ptr<UdpAssociation>> reply_to;  // the association of each reply
  std::vector<std::shared_ptr<PathSocket>> paths;         // taken under the lock for a flush
  std::vector<std::size_t> picks;
  base::Bytes plain;  // an opened DataPacket
  bool draining = false;  // inside a wake-up, which flushes at its end
};

struct RelaySession {
  ~RelaySession();

  std::mutex mutex;
  SessionState state;
  Instant created;  // Ping times count microseconds from here

  std::mutex flows_mutex;
  FlowTable flows;

  std::shared_ptr<RelayRecord> record;
  base::Bytes token;  // kept for restarts
  std::shared_ptr<void> lifetime;  // shared by every task of the client

  std::shared_ptr<SessionLoop> loop;
  std::unique_ptr<SessionBatches> batches;
  // Loop thread only: who sent an association's first datagram, and how often it may be asked.
  std::optional<PeerOwners> owners;
  std::optional<QuestionBudget> questions;
};

// Receives one path's datagrams on the session's loop until stopped or a receive error other
// than ECONNREFUSED (the report of an earlier datagram refused by the far side) occurs. While
// it waits it keeps its session alive.
class PathReceiver : public std::enable_shared_from_this<PathReceiver> {
 public:
  PathReceiver(LoopSocket socket, const std::shared_ptr<RelaySession>& session, std::uint8_t index);
  // Begins waiting (from any thread).
  void start();
  // Stops it and closes its socket (from any thread, more than once).
  void abort();

 private:
  void on_ready(std::shared_ptr<RelaySession> session);
  // Gives false when the path's receiving ends.
  bool drain(RelaySession& session);
  LoopSocket socket_;
  std::weak_ptr<RelaySession> session_;
  std::uint8_t index_;
};

// A fresh state for the relay: new session id, ephemeral key, keys and hello plaintext.
base::Result<SessionState> new_session_state(const RelayRecord& record, base::ByteView token);

// The session around a fresh state, without paths, with its loop's thread running.
base::Result<std::shared_ptr<RelaySession>> make_relay_session(std::shared_ptr<RelayRecord> record,
                                                               base::Bytes token, std::shared_ptr<void> lifetime);

// The path builder: a UDP socket bound to 0.0.0.0:0 and connected to the relay, the next path
// index, and its receiver started. On failure nothing is left open.
base::Result<PathEntry> build_path(const std::shared_ptr<RelaySession>& session);
// Builds a path and appends it to the session's paths.
base::Status add_path(const std::shared_ptr<RelaySession>& session);
// Takes every path out of the session and stops their receivers.
void stop_paths(RelaySession& session);

std::vector<std::shared_ptr<PathSocket>> collect_path_sockets(const std::vector<PathEntry>& paths);

base::Bytes seal_hello(const SessionState& state, const proto::Cookie& cookie);

// One tick of the session task at the tick's instant `now`.
void run_session_tick(const std::shared_ptr<RelaySession>& session, Instant now);

// Every SESSION_TICK (the first at once; missed ticks fire back to back) until the shutdown
// channel changes or its sender is gone; then stops the paths.
platform::Task<void> session_task(std::shared_ptr<RelaySession> session, platform::WatchReceiver<bool> shutdown);
// Spawns session_task on the session's loop.
void start_session_task(const std::shared_ptr<RelaySession>& session, platform::WatchReceiver<bool> shutdown);

// rtt_ms after one more round-trip sample: the sample itself at first, then 0.8 old + 0.2 new.
float smoothed_rtt(std::optional<float> rtt_ms, float sample);

// The receive steps of one datagram, apart from the socket: a cookie (24 bytes) or a
// DataPacket. A Data message to deliver comes back (its payload points into `plain`).
std::optional<proto::Data> handle_relay_datagram(RelaySession& session, std::uint8_t index, base::ByteView datagram,
                                                 base::Bytes& plain);

// Sends one encoded message on every path (sealed once), queues it before Accept (at most
// PENDING_LIMIT), or drops it while refused. During a wake-up of the session's loop the sealed
// packet joins the wake-up's batch, sent at its end; from anywhere else it is sent at once.
void session_send(RelaySession& session, base::ByteView message);

// Sends what the current wake-up gathered: the sealed packets on every path, the replies to
// their SOCKS clients. On the loop's thread only.
void flush_session(RelaySession& session);

// Takes every datagram `fd` holds, a batch at a time, handing each to `each(i)` (its index in
// `batch`). ECONNREFUSED (the report of an earlier datagram refused by the far side) is
// passed over. Gives false when the socket failed otherwise, true once it is empty.
template <class F>
bool drain_socket(int fd, DatagramBatch& batch, bool with_sources, F&& each) {
  for (;;) {
    const int n = batch.receive(fd, with_sources);
    if (n == -EAGAIN || n == -EWOULDBLOCK) return true;
    if (n == -ECONNREFUSED) continue;
    if (n < 0) return false;
    for (std::size_t i = 0; i < batch.size(); ++i) each(i);
    if (static_cast<std::size_t>(n) < batch.capacity()) return true;
  }
}

// Runs `drain` as one wake-up of the session's loop: what it seals and delivers goes out at
// its end. On the loop's thread only.
template <class F>
void during_wake_up(RelaySession& session, F&& drain) {
  session.batches->draining = true;
  drain();
  flush_session(session);
  session.batches->draining = false;
}

}  // namespace mpath::client
