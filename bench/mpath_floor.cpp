/*
 * Floor::start runs the relay handshake on three UDP path sockets connected to the relay. It then
 * binds a loopback association socket and registers all four sockets in one epoll set, tagged by
 * index, and only after that starts the thread that runs Impl::run until stop_ is set. Upward,
 * from_socks turns each SOCKS UDP datagram from the first loopback sender into one sealed Data
 * packet, which flush sends on every path. Downward, from_path opens each relay packet, passes it
 * through the replay window that the handshake already used, and queues a SOCKS datagram back to
 * that sender. Once the thread starts, only it touches the batches and scratch buffers.
 */
#include "bench/mpath_floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>

#include "bench/bench_threads.h"
#include "mpath/client/datagram_batch.h"
#include "mpath/client/socks_wire.h"
#include "mpath/proto/message.h"
#include "mpath/proto/replay.h"

namespace bench {

namespace proto = mpath::proto;
using mpath::client::DatagramBatch;
using Clock = std::chrono::steady_clock;

namespace {

// Each of the three batches has room for 32 datagrams, so one receive fills at most 32 and a send
// covers at most 32.
constexpr std::size_t BATCH = 32;
// 65536 covers any UDP payload; the extra 64 bytes are headroom for what sealing or a SOCKS header
// adds to a payload.
constexpr std::size_t SLOT = 65536 + 64;
// Each up packet goes out once on each of the 3 paths; epoll index 3 (PATHS itself) stands for the
// association socket.
constexpr int PATHS = 3;

// Non-blocking, so the drain loops stop at an empty socket instead of waiting on it.
int udp_socket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

}  // namespace

struct Floor::Impl {
  proto::SessionSecrets secrets;
  // Sealing counter for up packets, post-incremented per packet so no two share one; the first
  // packet gets 1.
  std::uint64_t counter = 1;
  // Pre-incremented, so the first Data message carries sequence 1.
  std::uint32_t data_seq = 0;
  // Replay state for replay_accept, shared by handshake and from_path, so counters consumed while
  // waiting for Accept are already marked as seen.
  proto::u128 window = 0;
  std::uint64_t highest = 0;
  std::array<int, PATHS> paths{-1, -1, -1};
  std::array<Clock::time_point, PATHS> path_heard{};
  int association = -1;
  int epoll = -1;
  // The first loopback source seen on the association; datagrams from any other address or port
  // are dropped, and every answer goes back here.
  sockaddr_in client{};
  bool has_client = false;

  // `in` is reused for the association and the path sockets, since each drain finishes before the
  // next begins.
  DatagramBatch in{BATCH, SLOT};
  DatagramBatch up{BATCH, SLOT};
  DatagramBatch down{BATCH, SLOT};
  base::Bytes message;
  base::Bytes plain;

  ~Impl() {
    for (int fd : paths)
      if (fd >= 0) ::close(fd);
    if (association >= 0) ::close(association);
    if (epoll >= 0) ::close(epoll);
  }

  // Sending the same up batch on each path before clearing it is what gives every datagram its
  // three copies.
  void flush() {
    if (!up.empty())
      for (int fd : paths) up.send(fd);
    up.clear();
    if (!down.empty()) down.send(association);
    down.clear();
  }

  // Drains batch by batch: a full batch (n == 32) may mean more are waiting, so it loops; a short
  // one (say 7) means the socket is empty.
  void from_socks() {
    for (;;) {
      const int n = in.receive(association, /*with_sources=*/true);
      if (n <= 0) return;
      for (std::size_t i = 0; i < in.size(); ++i) {
        const auto* from = reinterpret_cast<const sockaddr_in*>(in.source(i));
        if (from->sin_family != AF_INET || (ntohl(from->sin_addr.s_addr) >> 24) != 127) continue;
        if (!has_client) {
          client = *from;
          has_client = true;
        } else if (from->sin_port != client.sin_port || from->sin_addr.s_addr != client.sin_addr.s_addr) {
          continue;
        }
        auto d = mpath::client::parse_socks_udp_header(in.datagram(i));
        if (!d) continue;
        message.clear();
        proto::encode_message_into(proto::Data{++data_seq, d->dest, d->payload}, message);
        // Flushing before taking a slot keeps the batch within 32; the packet is sealed straight
        // into the slot and its returned length is then pushed.
        if (up.full()) flush();
        const std::size_t len = proto::seal_data_packet_to(secrets.keys.up_key, secrets.keys.header_key,
                                                           secrets.session_id, counter++, message, up.next_slot());
        up.push(len);
      }
      if (static_cast<std::size_t>(n) < in.capacity()) return;
    }
  }

  // Path sockets are connected, so sources are not needed. The three copies of one packet share a
  // counter, so replay_accept passes only the first to arrive and the SOCKS side gets each
  // datagram once.
  void from_path(int p) {
    for (;;) {
      const int n = in.receive(paths[p], /*with_sources=*/false);
      if (n <= 0) return;
      for (std::size_t i = 0; i < in.size(); ++i) {
        auto counter_seen = proto::open_relay_packet(secrets.keys, secrets.session_id, in.datagram(i), plain);
        if (!counter_seen) continue;
        path_heard[p] = Clock::now();  // liveness, before the replay check, as the client keeps it
        if (!proto::replay_accept(window, highest, *counter_seen)) continue;
        auto m = proto::decode_message(plain);
        // Before any client has sent, there is no address to answer to, so decoded messages are
        // dropped.
        if (!m || !has_client) continue;
        const auto* data = std::get_if<proto::Data>(&*m);
        if (data == nullptr) continue;
        if (down.full()) flush();
        std::uint8_t* out = down.next_slot();
        // The SOCKS header goes at the start of the slot and the payload is copied after it; the
        // copy is skipped for an empty payload.
        const std::size_t header = mpath::client::encode_socks_udp_header_into(data->addr, out);
        if (!data->payload.empty()) std::memcpy(out + header, data->payload.data(), data->payload.size());
        down.push(header + data->payload.size(), reinterpret_cast<const sockaddr*>(&client), sizeof client);
      }
      if (static_cast<std::size_t>(n) < in.capacity()) return;
    }
  }

  // The 100 ms wait bound lets a set stop flag end the loop even without traffic; one flush per
  // wake-up sends everything sealed in that round together.
  void run(const std::atomic<bool>& stop) {
    epoll_event events[PATHS + 1];
    while (!stop.load(std::memory_order_relaxed)) {
      const int n = ::epoll_wait(epoll, events, PATHS + 1, 100);
      for (int i = 0; i < n; ++i) {
        // data.u32 holds the index given in open_association: 0–2 are paths, 3 is the association.
        const int which = static_cast<int>(events[i].data.u32);
        if (which == PATHS) {
          from_socks();
        } else {
          from_path(which);
        }
      }
      flush();
    }
  }

  // Builds the session keys, then opens three sockets on kernel-chosen local ports, each connected
  // to the relay. Every round resends Hello on all three and waits up to 400 ms, for at most 10 s
  // (about 25 rounds), until Accept or Refuse arrives.
  base::Status handshake(const boost::asio::ip::udp::endpoint& relay, const proto::PublicKey& key,
                         const std::string& token) {
    auto s = proto::new_session_secrets(key, base::as_bytes(token),
                                        proto::hello_timestamp(std::chrono::system_clock::now()), proto::os_random());
    if (!s) return base::error("floor: no session keys");
    secrets = std::move(*s);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relay.port());
    // Only an IPv4 relay address is used; its four bytes are already in network order.
    std::memcpy(&to.sin_addr, relay.address().to_v4().to_bytes().data(), 4);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Each fd is stored before it is checked, so on failure the sockets opened so far are closed
    // by ~Impl.
    for (int& fd : paths) {
      fd = udp_socket();
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return base::error("floor: path socket");
    }
    proto::Cookie cookie{};
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      // Resealed each round so that a cookie taken from the previous round goes out with the next
      // Hello.
      const base::Bytes hello = proto::seal_hello(secrets.client_eph_x, secrets.keys.hello_key, secrets.hello_plaintext, cookie);
      for (int fd : paths) ::send(fd, hello.data(), hello.size(), 0);
      pollfd p[PATHS];
      for (int i = 0; i < PATHS; ++i) p[i] = {paths[i], POLLIN, 0};
      if (::poll(p, PATHS, 400) <= 0) continue;
      for (int i = 0; i < PATHS; ++i) {
        std::uint8_t buf[2048];
        // MSG_DONTWAIT because poll may have woken for only some of the three sockets.
        const ssize_t r = ::recv(paths[i], buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) continue;
        const base::ByteView d(buf, static_cast<std::size_t>(r));
        if (auto c = proto::parse_cookie_packet(d)) {
          cookie = c->cookie;
          continue;
        }
        auto ctr = proto::open_relay_packet(secrets.keys, secrets.session_id, d, plain);
        if (!ctr || !proto::replay_accept(window, highest, *ctr)) continue;
        auto m = proto::decode_message(plain);
        if (m && std::holds_alternative<proto::Accept>(*m)) return {};
        if (m && std::holds_alternative<proto::Refuse>(*m)) return base::error("floor: refused by the relay");
      }
    }
    return base::error("floor: no Accept from the relay");
  }

  base::Status open_association(std::uint16_t& port) {
    association = udp_socket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (association < 0 || ::bind(association, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return base::error("floor: association socket");
    socklen_t len = sizeof a;
    ::getsockname(association, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // The inclusive bound registers indices 0 to PATHS, that is the three paths plus the
    // association.
    for (int i = 0; i <= PATHS; ++i) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u32 = static_cast<std::uint32_t>(i);
      if (::epoll_ctl(epoll, EPOLL_CTL_ADD, i == PATHS ? association : paths[i], &e) != 0)
        return base::error("floor: epoll");
    }
    return {};
  }
};

// The handshake runs first, so no association port is handed out for a session the relay has not
// accepted.
base::Result<std::unique_ptr<Floor>> Floor::start(const boost::asio::ip::udp::endpoint& relay,
                                                  const proto::PublicKey& relay_key, std::string token, int cpu) {
  std::unique_ptr<Floor> f(new Floor());
  f->impl_ = std::make_unique<Impl>();
  if (auto s = f->impl_->handshake(relay, relay_key, token); !s) return s.error();
  if (auto s = f->impl_->open_association(f->port_); !s) return s.error();
  Floor* raw = f.get();
  // The raw pointer stays valid because the Floor lives on the heap and its destructor joins this
  // thread before any member is freed.
  f->thread_ = std::thread([raw, cpu] {
    if (cpu >= 0) pin_this_thread(cpu);
    name_this_thread("bench-floor");
    raw->tid_ = this_thread_id();
    raw->impl_->run(raw->stop_);
  });
  return f;
}

// The thread sees the flag within one 100 ms epoll wait; joining first means ~Impl closes the
// sockets only after run has returned.
Floor::~Floor() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace bench
