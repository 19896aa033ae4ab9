// The SOCKS front's owner checks under another local user's attack, in one run (as root: the
// attacker is a forked child that becomes "nobody"):
//  - one owner question to the kernel, with 20,000 UDP sockets of the other user on the
//    machine;
//  - with those sockets held, 1,100 connections of the other user held open at the front,
//    connect-and-close about 200 times a second, and a flood of datagrams from fresh ports at
//    an association with no client yet: the echoes an established flow keeps, and the time a
//    new client takes from connecting to its first echo.
//
// It ends with one line per figure, "figure <name> <value>". Options:
//   --logins=N    new clients timed under the flood (default 20)
//   --seconds=S   length of the established flow's run (default 3)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/bench_threads.h"
#include "mpath/client/multipath.h"
#include "platform/net/sock_diag.h"
#include "tests/mpath_test_support.h"
#include "tools/relay/relay_stand_in.h"

namespace {

using namespace std::chrono_literals;
namespace client = mpath::client;
using base::Bytes;
using Clock = std::chrono::steady_clock;
using mpath_test::AsNobody;
using platform::net::SocketKind;

constexpr std::string_view TOKEN = "bench:token";
constexpr std::string_view PASSWORD = "bench-password";
constexpr int HELD_SOCKETS = 20000;
constexpr int HELD_CONNECTIONS = 1100;
constexpr int LOOKUPS = 20000;

struct Options {
  int logins = 20;
  double seconds = 3;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--logins=", 0) == 0) o.logins = std::max(1, std::atoi(a.c_str() + 9));
    if (a.rfind("--seconds=", 0) == 0) o.seconds = std::max(0.5, std::atof(a.c_str() + 10));
  }
  return o;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The client with one relay whose stand-in echoes.
struct Front {
  platform::Runtime rt{2};
  std::unique_ptr<tools::relay::RelayStandIn> relay;
  std::optional<client::MultipathClient> mp;

  base::Status start() {
    tools::relay::RelayOptions ro;
    ro.listen = {boost::asio::ip::make_address_v4("127.0.0.1"), 0};
    ro.tokens = {std::string(TOKEN)};
    ro.keep_received = false;
    auto started_relay = tools::relay::RelayStandIn::start(ro);
    if (!started_relay) return started_relay.error();
    relay = std::move(started_relay).value();
    auto started = rt.block_on(client::start_multipath({{"relay-a", {relay->endpoint(), relay->public_key()}}},
                                                       std::string(TOKEN), std::string(PASSWORD)));
    if (!started) return started.error();
    mp.emplace(std::move(started).value());
    if (!test_common::wait_until([this] { return mp->relay_stats().at("relay-a").last_rx.has_value(); }, 10s))
      return base::error("the client's session was not accepted");
    return {};
  }
  ~Front() {
    if (!mp) return;
    mp->shutdown();
    test_common::wait_until([this] { return mp->tasks_ended(); }, 10s);
  }
};

// The other user's 20,000 UDP sockets on 127.0.0.1, their ports written back; held by two
// children, so that neither needs more descriptors than a process is usually allowed.
struct HeldSockets {
  static constexpr int CHILDREN = 2;
  mpath_test::SharedArray<std::uint16_t, HELD_SOCKETS> ports;
  std::optional<AsNobody> child[CHILDREN];
  bool start() {
    for (int c = 0; c < CHILDREN; ++c)
      child[c].emplace([this, c] {
        for (int i = c * HELD_SOCKETS / CHILDREN; i < (c + 1) * HELD_SOCKETS / CHILDREN; ++i) {
          const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
          const sockaddr_in self = mpath_test::loopback(0);
          if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) return 4;
          ports[static_cast<std::size_t>(i)] = mpath_test::local_port(fd);
        }
        return 0;
      });
    bool all = true;
    for (auto& c : child) all = c->acted() && all;
    return all;
  }
};

// One question per sample, for a random one of the other user's sockets.
std::vector<double> lookup_us(SocketKind kind, const std::function<platform::net::SocketEnds(int)>& ends) {
  auto diag = platform::net::SocketDiag::open();
  if (!diag) return {};
  std::vector<double> us;
  us.reserve(LOOKUPS);
  for (int i = 0; i < LOOKUPS; ++i) {
    const auto e = ends(i);
    const auto t = Clock::now();
    auto answer = diag->owner(kind, e);
    const double took = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
    if (!answer || !*answer || (*answer)->uid != AsNobody::UID) {
      std::fprintf(stderr, "a lookup did not find the other user's socket\n");
      return {};
    }
    us.push_back(took);
  }
  return us;
}

int connect_front(const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A new client from connecting to its first echo, in milliseconds; none when it failed.
std::optional<double> login_ms(std::uint16_t socks_port, int n) {
  const auto t = Clock::now();
  mpath_test::SocksUdpClient socks(socks_port, "relay-a", PASSWORD);
  if (!socks.ok()) {
    std::fprintf(stderr, "login %d: no association\n", n);
    return std::nullopt;
  }
  const std::string payload = "login " + std::to_string(n);
  // A destination of its own: the relay's answers go to the association that last sent there.
  socks.send(static_cast<std::uint16_t>(7000 + n), payload);
  auto reply = socks.receive(5s);
  if (!reply || std::string(reply->begin() + 10, reply->end()) != payload) {
    std::fprintf(stderr, "login %d: no echo (from port %u)\n", n, socks.udp().port());
    return std::nullopt;
  }
  return ms_since(t);
}

struct FlowResult {
  std::uint64_t sent = 0;
  std::uint64_t echoed = 0;
};

// An established flow: one datagram every millisecond, each with its own number; the echoes
// that come back within the run (and a short tail).
FlowResult run_flow(const mpath_test::SocksUdpClient& flow, double seconds) {
  FlowResult r;
  std::vector<bool> seen;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto drain = [&](std::chrono::milliseconds wait) {
    while (auto reply = flow.receive(wait)) {
      const std::string text(reply->begin() + 10, reply->end());
      const auto n = static_cast<std::size_t>(std::strtoull(text.c_str() + 5, nullptr, 10));
      if (n < seen.size() && !seen[n]) {
        seen[n] = true;
        ++r.echoed;
      }
      wait = 0ms;
    }
  };
  auto next = Clock::now();
  while (Clock::now() < end) {
    seen.push_back(false);
    flow.send(6000, "flow " + std::to_string(r.sent++));
    next += 1ms;
    drain(0ms);
    std::this_thread::sleep_until(next);
  }
  drain(500ms);
  return r;
}

double cpu_percent(const std::vector<bench::ThreadSample>& before, const std::vector<bench::ThreadSample>& after,
                   const char* name, double seconds) {
  std::set<int> tids;
  for (const auto& s : after)
    if (s.name == name) tids.insert(s.tid);
  return static_cast<double>(bench::delta(before, after, tids).cpu_ns) / seconds / 1e7;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (::geteuid() != 0) {
    std::printf("front_bench: needs root (the attacker is a child that becomes another user); skipped\n");
    return 0;
  }
  if (!mpath_test::allow_descriptors(HELD_SOCKETS / HeldSockets::CHILDREN + 2048)) {
    std::fprintf(stderr, "front_bench: cannot raise the descriptor limit\n");
    return 1;
  }
  std::printf("load average %s\n", bench::load_average().c_str());

  HeldSockets held;
  if (!held.start()) {
    std::fprintf(stderr, "front_bench: the other user's sockets could not be made\n");
    return 1;
  }
  const auto loopback = boost::asio::ip::address_v4::loopback();
  std::srand(7);
  const auto udp_us = lookup_us(SocketKind::udp, [&](int) {
    return platform::net::SocketEnds{loopback, held.ports[static_cast<std::size_t>(std::rand() % HELD_SOCKETS)],
                                     loopback, 40000};
  });
  if (udp_us.empty()) return 1;
  std::printf("owner question, UDP, with %d sockets of another user: p50 %.1f us, p99 %.1f us (%d questions)\n",
              HELD_SOCKETS, percentile(udp_us, 0.5), percentile(udp_us, 0.99), LOOKUPS);

  Front front;
  if (auto s = front.start(); !s) {
    std::fprintf(stderr, "front_bench: %s\n", s.message().c_str());
    return 1;
  }
  const sockaddr_in socks_to = mpath_test::loopback(front.mp->socks_port());
  mpath_test::SocksUdpClient flow(front.mp->socks_port(), "relay-a", PASSWORD);
  mpath_test::SocksUdpClient idle(front.mp->socks_port(), "relay-a", PASSWORD);
  flow.send(6000, "flow start");
  if (!flow.ok() || !idle.ok() || !flow.receive(5s)) {
    std::fprintf(stderr, "front_bench: no established flow\n");
    return 1;
  }

  // The storm at the listener.
  mpath_test::SharedArray<std::uint64_t, 2> attacks;  // connect-and-close, fresh-port datagrams
  AsNobody storm(
      [&] {
        for (int i = 0; i < HELD_CONNECTIONS; ++i)
          if (connect_front(socks_to) < 0) return 4;
        return 0;
      },
      [&] {
        const int fd = connect_front(socks_to);
        if (fd >= 0) ::close(fd);
        ++attacks[0];
        const timespec pause{0, 5'000'000};
        ::nanosleep(&pause, nullptr);
      });
  // The flood at the association with no client.
  const Bytes junk = mpath_test::socks_datagram(6000, "flood");
  const sockaddr_in idle_to = mpath_test::loopback(idle.association_port());
  AsNobody flood([] { return 0; },
                 [&] {
                   const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                   const sockaddr_in self = mpath_test::loopback(0);
                   if (fd < 0) return;
                   if (::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) == 0 &&
                       ::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&idle_to),
                                sizeof idle_to) > 0)
                     ++attacks[1];
                   ::close(fd);
                 });
  if (!storm.acted() || !flood.acted()) {
    std::fprintf(stderr, "front_bench: the attack did not start\n");
    return 1;
  }
  const auto front_before = front.mp->front_stats();
  const std::uint64_t attacks_before[2] = {attacks[0], attacks[1]};
  const auto threads_before = bench::sample_threads();
  const auto t0 = Clock::now();
  std::vector<double> logins;
  int failed = 0;
  FlowResult flowed;
  std::thread flow_thread([&] { flowed = run_flow(flow, o.seconds); });
  for (int i = 0; i < o.logins; ++i) {
    const auto ms = login_ms(front.mp->socks_port(), i);
    if (ms) logins.push_back(*ms);
    else ++failed;
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds / o.logins));
  }
  flow_thread.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto threads_after = bench::sample_threads();
  const auto front_after = front.mp->front_stats();
  const double connects = static_cast<double>(attacks[0] - attacks_before[0]) / secs;
  const double fresh = static_cast<double>(attacks[1] - attacks_before[1]) / secs;
  storm.release();
  flood.release();

  const double kept = flowed.sent ? 100.0 * static_cast<double>(flowed.echoed) / static_cast<double>(flowed.sent) : 0;
  std::printf("\nunder attack for %.1f s: %d held connections, %.0f connect-and-close/s, %.0f fresh-port datagrams/s "
              "at an association with no client, %d UDP sockets held\n",
              secs, HELD_CONNECTIONS, connects, fresh, HELD_SOCKETS);
  std::printf("  established flow: %llu of %llu echoes (%.2f%%)\n", static_cast<unsigned long long>(flowed.echoed),
              static_cast<unsigned long long>(flowed.sent), kept);
  std::printf("  new clients: %zu logged in and echoed, %d failed; login to first echo p50 %.1f ms, max %.1f ms\n",
              logins.size(), failed, percentile(logins, 0.5), percentile(logins, 1.0));
  std::printf("  front: %llu foreign connections, %llu foreign datagrams, %llu sources turned away unasked\n",
              static_cast<unsigned long long>(front_after.foreign_connections - front_before.foreign_connections),
              static_cast<unsigned long long>(front_after.foreign_datagrams - front_before.foreign_datagrams),
              static_cast<unsigned long long>(front_after.sources_unasked - front_before.sources_unasked));
  std::printf("  busy: session thread %.0f%% of a core, runtime threads %.0f%%\n",
              cpu_percent(threads_before, threads_after, "mpath-session", secs),
              cpu_percent(threads_before, threads_after, "runtime", secs));
  std::printf("\nload average at the end %s\n\n", bench::load_average().c_str());
  std::printf("figure owner_lookup_us %.1f\n", percentile(udp_us, 0.5));
  std::printf("figure owner_lookup_p99_us %.1f\n", percentile(udp_us, 0.99));
  std::printf("figure front_login_ms_under_flood %.1f\n", failed ? -1.0 : percentile(logins, 1.0));
  std::printf("figure flow_echoes_kept_pct %.2f\n", kept);
  return failed ? 1 : 0;
}
