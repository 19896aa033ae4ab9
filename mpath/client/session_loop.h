// The one thread that owns a relay session: its loop holds the RelaySession, the sockets of its
// paths, and runs the timer task. Each wake-up reads the clock once, hands what it finds to the
// session as events (a path's datagrams, an association's datagrams, a tick), and then sends
// what the session put in its outbox: each hello and Ping on its path or paths, the sealed
// packets with one sendmmsg per path, the replies with one per SOCKS client. No lock: nothing
// else touches the session, and the launcher reads only the relay's RelayStats.
//
// The SOCKS front reaches the loop through its SessionPort: an association's UDP socket lives
// here, and the loop drains it.
#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "mpath/client/datagram_batch.h"
#include "mpath/client/relay.h"
#include "mpath/client/session.h"
#include "mpath/client/session_port.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

namespace mpath::client {

// The thread that runs a session's loop. It ends by itself once released and its last wait is
// over.
class LoopThread {
 public:
  // Starts the thread; it holds `lifetime` until it ends.
  static std::shared_ptr<LoopThread> start(std::shared_ptr<void> lifetime);
  LoopExecutor executor() { return io_.get_executor(); }
  // Lets the thread end once nothing waits on it any more.
  void release();

 private:
  LoopThread() = default;
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<LoopExecutor>> keep_;
};

// Where a loop's time comes from: the steady clock, read once per wake-up, and a SESSION_TICK
// timer; or, for a test, a clock the test sets and no timer, the test running each tick
// itself (run_tick).
struct LoopTime {
  std::function<Instant()> clock = [] { return Clock::now(); };
  bool timer = true;
};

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

class SessionLoop : public SessionPort, public std::enable_shared_from_this<SessionLoop> {
 public:
  // A session for the relay around a fresh state, without paths, its loop's thread running.
  static base::Result<std::shared_ptr<SessionLoop>> start(std::shared_ptr<RelayRecord> record, base::Bytes token,
                                                          std::shared_ptr<void> lifetime, LoopTime time = {});
  ~SessionLoop() override;  // releases the thread

  // The path builder: a UDP socket bound to 0.0.0.0:0 and connected to the relay, with the next
  // path index. Only before start_session_task, from the thread that started the loop.
  base::Status add_path();

  // Spawns session_task on the loop; from then on only the loop's thread touches the session.
  // The first tick comes at once.
  void start_session_task(platform::WatchReceiver<bool> shutdown);

  // One tick at `now`: the session's decisions, their datagrams, then successors for the dead
  // paths. Loop thread only (session_task, or a test on a test clock).
  void run_tick(Instant now);
  // Closes every path socket (at the end of session_task). Loop thread only.
  void close_paths();

  // Loop thread only.
  RelaySession& session() { return session_; }
  Instant now() const { return time_.clock(); }
  bool own_timer() const { return time_.timer; }

  // SessionPort
  LoopExecutor executor() override { return thread_->executor(); }
  bool serve(const std::shared_ptr<ClientAssociation>& association) override;

 private:
  struct LoopPath {
    LoopPath(std::uint8_t index, LoopSocket socket) : index(index), socket(std::move(socket)) {}
    std::uint8_t index;
    LoopSocket socket;  // connected to the relay, non-blocking; sends and receives
  };

  SessionLoop(std::shared_ptr<LoopThread> thread, std::shared_ptr<RelayRecord> record, base::Bytes token,
              SessionState first, LoopTime time);
  base::Result<LoopSocket> open_path_socket();
  // Drains the path's socket, then waits for it to become readable again. Readiness is
  // reported once per change (edge-triggered), so draining comes first: a datagram that came
  // before the wait would otherwise sit there until the next one.
  void receive(const std::shared_ptr<LoopPath>& path);
  void replace_dead_paths(Instant now);
  void flush();
  void flush_replies(Outbox& out);

  std::shared_ptr<LoopThread> thread_;
  LoopTime time_;
  RelaySession session_;
  std::vector<std::shared_ptr<LoopPath>> paths_;  // slot for slot with the session's paths
  DatagramBatch received_;
  std::vector<std::size_t> picks_;
  SourceChecks sources_;
};

// Every SESSION_TICK (the first at once; missed ticks fire back to back) until the shutdown
// channel changes or its sender is gone; then closes the paths. On a test clock it only waits
// for the shutdown.
platform::Task<void> session_task(std::shared_ptr<SessionLoop> loop, platform::WatchReceiver<bool> shutdown);

}  // namespace mpath::client
