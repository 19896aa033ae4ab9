#include "mpath/client/session_loop.h"

#include <pthread.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <thread>
#include <utility>

#include "mpath/client/constants.h"
#include "mpath/client/socket_buffers.h"

namespace mpath::client {

namespace asio = boost::asio;
using asio::ip::udp;
using base::ByteView;

namespace {

void send_datagram(int fd, ByteView datagram) {
  // Errors, a full socket buffer included, lose the datagram on this path only.
  (void)::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

// ---- the thread -------------------------------------------------------------------------------

std::shared_ptr<LoopThread> LoopThread::start(std::shared_ptr<void> lifetime) {
  std::shared_ptr<LoopThread> thread(new LoopThread());
  thread->keep_.emplace(thread->io_.get_executor());
  // Detached: the thread holds its loop and ends by itself, wherever the last reference to the
  // session goes (often on this very thread).
  std::thread([thread, lifetime = std::move(lifetime)] {
    pthread_setname_np(pthread_self(), "mpath-session");
    thread->io_.run();
  }).detach();
  return thread;
}

void LoopThread::release() { keep_.reset(); }

// ---- the loop ---------------------------------------------------------------------------------

SessionLoop::SessionLoop(std::shared_ptr<LoopThread> thread, std::shared_ptr<RelayRecord> record, base::Bytes token,
                         SessionState first, LoopTime time)
    : thread_(std::move(thread)),
      time_(std::move(time)),
      session_(std::move(record), std::move(token), std::move(first), time_.clock()),
      received_(DATAGRAM_BATCH, RECEIVE_BUFFER),
      picks_(DATAGRAM_BATCH) {}

SessionLoop::~SessionLoop() { thread_->release(); }

base::Result<std::shared_ptr<SessionLoop>> SessionLoop::start(std::shared_ptr<RelayRecord> record, base::Bytes token,
                                                              std::shared_ptr<void> lifetime, LoopTime time) {
  auto state = new_session_state(*record, token);
  if (!state) return state.error();
  std::shared_ptr<SessionLoop> loop(new SessionLoop(LoopThread::start(std::move(lifetime)), std::move(record),
                                                    std::move(token), std::move(*state), std::move(time)));
  return loop;
}

base::Result<LoopSocket> SessionLoop::open_path_socket() {
  LoopSocket socket(thread_->executor());
  boost::system::error_code ec;
  const auto fail = [&](const char* what) {
    return base::error(std::string("could not ") + what + " a path socket for " +
                       session_.record().addr.address().to_string() + ": " + ec.message());
  };
  if (socket.open(udp::v4(), ec); ec) return fail("open");
  if (socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec); ec) return fail("bind");
  if (socket.connect(session_.record().addr, ec); ec) return fail("connect");
  if (socket.non_blocking(true, ec); ec) return fail("set up");
  (void)size_for_bursts(socket.native_handle());
  return socket;
}

base::Status SessionLoop::add_path() {
  auto socket = open_path_socket();
  if (!socket) return socket.error();
  const std::uint8_t index = session_.add_path(time_.clock());
  paths_.push_back(std::make_shared<LoopPath>(index, std::move(*socket)));
  return {};
}

void SessionLoop::start_session_task(platform::WatchReceiver<bool> shutdown) {
  auto self = shared_from_this();
  asio::post(executor(), [self] {
    for (const auto& path : self->paths_) self->receive(path);
  });
  platform::spawn(executor(), session_task(self, std::move(shutdown)), "multipath session");
}

void SessionLoop::close_paths() {
  for (const auto& path : paths_) {
    boost::system::error_code ignored;
    path->socket.close(ignored);  // its wait ends with an error
  }
  paths_.clear();
}

// ---- wake-ups ---------------------------------------------------------------------------------

void SessionLoop::receive(const std::shared_ptr<LoopPath>& path) {
  if (!path->socket.is_open()) return;
  const Instant now = time_.clock();
  const bool more = drain_socket(path->socket.native_handle(), received_, /*with_sources=*/false, [&](std::size_t i) {
    session_.on_path_datagram(now, path->index, received_.datagram(i));
    if (session_.outbox().full()) flush();
  });
  flush();
  if (!more) return;  // this path's receiving ends; it falls silent and a tick finds it dead
  path->socket.async_wait(LoopSocket::wait_read, [self = shared_from_this(), path](boost::system::error_code ec) {
    if (!ec) self->receive(path);  // an error: closed
  });
}

bool SessionLoop::serve(const std::shared_ptr<ClientAssociation>& association) {
  const Instant now = time_.clock();
  const std::shared_ptr<ReplySink> sink = association;
  const bool more = drain_socket(association->fd(), received_, /*with_sources=*/true, [&](std::size_t i) {
    if (!association->accept_source(received_.source_endpoint(i), now, sources_)) return;  // counted where judged
    session_.on_client_datagram(now, sink, received_.datagram(i));
    if (session_.outbox().full()) flush();
  });
  flush();
  return more;
}

void SessionLoop::run_tick(Instant now) {
  session_.tick(now);
  flush();  // the hello goes out on the paths the tick judged, the dead ones included
  replace_dead_paths(now);
}

void SessionLoop::replace_dead_paths(Instant now) {
  Outbox& out = session_.outbox();
  if (out.dead_paths.empty()) return;
  std::vector<std::uint8_t> dead;
  dead.swap(out.dead_paths);
  for (const std::uint8_t index : dead) {
    auto socket = open_path_socket();
    if (!socket) continue;  // the dead path stays; the next tick counts it and tries again
    const auto slot = session_.replace_path(now, index);
    if (!slot) continue;
    auto fresh = std::make_shared<LoopPath>(session_.state().paths[*slot].index, std::move(*socket));
    const auto old = std::exchange(paths_[*slot], fresh);
    boost::system::error_code ignored;
    old->socket.close(ignored);
    asio::post(executor(), [self = shared_from_this(), fresh] { self->receive(fresh); });
  }
  flush();  // the new paths' own hellos, while handshaking
}

// ---- sending ----------------------------------------------------------------------------------

void SessionLoop::flush() {
  Outbox& out = session_.outbox();
  for (const auto& d : out.control) {
    if (!d.slot) {
      for (const auto& path : paths_) send_datagram(path->socket.native_handle(), d.bytes);
    } else if (*d.slot < paths_.size()) {
      send_datagram(paths_[*d.slot]->socket.native_handle(), d.bytes);
    }
  }
  out.control.clear();
  if (!out.sealed.empty()) {
    // What a path's socket cannot take now is lost on that path only.
    for (const auto& path : paths_) out.sealed.send(path->socket.native_handle());
    out.sealed.clear();
  }
  if (!out.replies.empty()) flush_replies(out);
}

void SessionLoop::flush_replies(Outbox& out) {
  const std::size_t n = out.replies.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!out.reply_to[i]) continue;
    const std::shared_ptr<ReplySink> sink = std::move(out.reply_to[i]);
    std::size_t count = 0;
    picks_[count++] = i;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (out.reply_to[j] != sink) continue;
      picks_[count++] = j;
      out.reply_to[j].reset();
    }
    sink->send_replies(out.replies, picks_.data(), count);
  }
  out.replies.clear();
}

// ---- the timer task ---------------------------------------------------------------------------

platform::Task<void> session_task(std::shared_ptr<SessionLoop> loop, platform::WatchReceiver<bool> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Instant next = Clock::now();
  for (;;) {
    // The value is checked too: a change that lands while the timer wins is not seen again.
    if (shutdown.borrow() || shutdown.sender_gone()) break;
    if (!loop->own_timer()) {
      (void)co_await shutdown.changed();
      continue;
    }
    timer.expires_at(next);
    auto woke = co_await (shutdown.changed() || timer.async_wait(asio::use_awaitable));
    if (woke.index() == 0) break;
    // The tick's own instant: ticks missed while the thread stood still catch up as the ticks
    // they were, so a stall alone never finds a path dead.
    loop->run_tick(next);
    next += SESSION_TICK;
  }
  loop->close_paths();
}

}  // namespace mpath::client
