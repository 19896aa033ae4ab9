// Multipath transport figures, in one run:
//  - seal, mask and open of a 1,200-byte packet against bare OpenSSL ChaCha20-Poly1305;
//  - datagrams per second through one relay session, the client against the floor (the same
//    work per datagram with the least overhead, bench/mpath_floor.h): the same relay stand-in
//    and load generator, each side on one core, in alternating rounds;
//  - heap allocations, system calls and context switches per datagram in steady state;
//  - round-trip overhead against a direct UDP echo: the distribution of per-sample
//    differences, the three roads sampled in turn;
//  - datagrams lost in bursts of 64, 256 and 1,024 back to back through the client.
//
// It ends with one line per figure, "figure <name> <value>". Options:
//   --cpus=C,R,L   cores for the road under test, the relay and the echo, the load (default:
//                  the first three this process may use)
//   --seconds=S    steady window of each throughput round (default 2)
//   --rounds=N     throughput rounds per side (default 3)
//   --samples=N    round-trip samples (default 20000)
//   --only=PART    "client" or "floor": that side's throughput rounds alone; "seal": the
//                  crypto figure alone; "burst": the bursts alone. For a profiler's eyes; no
//                  figure lines.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "bench/bench_threads.h"
#include "bench/mpath_floor.h"
#include "bench/mpath_load.h"
#include "mpath/client/multipath.h"
#include "mpath/proto/crypto.h"
#include "tests/mpath_test_support.h"
#include "tools/relay/relay_stand_in.h"

namespace {

using namespace std::chrono_literals;
namespace proto = mpath::proto;
namespace client = mpath::client;
using base::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::string_view TOKEN = "bench:token";
constexpr std::string_view PASSWORD = "bench-password";
constexpr int WINDOW = 32;              // datagrams in flight
constexpr std::size_t PAYLOAD = 200;    // bytes of each game datagram
constexpr std::size_t RTT_PAYLOAD = 100;
constexpr std::size_t SEAL_PACKET = 1200;
constexpr std::size_t BURST_SIZES[] = {64, 256, 1024};  // datagrams back to back
constexpr int BURSTS_EACH = 8;

struct Options {
  std::vector<int> cpus;
  double seconds = 2;
  int rounds = 3;
  int samples = 20000;
  std::string only;  // "client", "floor" or "seal": that part alone (for profiling)
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* key) -> const char* {
      const std::size_t n = std::strlen(key);
      return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
    };
    if (const char* v = value("--cpus=")) {
      for (const char* p = v; *p;) {
        o.cpus.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
      }
    } else if (const char* s = value("--seconds=")) {
      o.seconds = std::atof(s);
    } else if (const char* r = value("--rounds=")) {
      o.rounds = std::max(1, std::atoi(r));
    } else if (const char* n = value("--samples=")) {
      o.samples = std::max(100, std::atoi(n));
    } else if (const char* side = value("--only=")) {
      o.only = side;
    }
  }
  if (o.cpus.size() < 3) {
    auto allowed = bench::allowed_cpus();
    o.cpus.clear();
    for (std::size_t i = 0; i < 3; ++i) o.cpus.push_back(allowed.empty() ? 0 : allowed[i % allowed.size()]);
  }
  return o;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// ---- seal, mask and open against bare OpenSSL ---------------------------------------------

double time_ns(int iterations, const std::function<void()>& f) {
  const auto t = Clock::now();
  for (int i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t).count() / iterations;
}

// Both are timed in turn, several times over, so that a busy moment of a shared machine
// falls on both alike; the figure is the median of the ratios.
double seal_figures() {
  proto::SessionKeys keys;
  keys.up_key.fill(1);
  keys.header_key.fill(3);
  const Bytes message(SEAL_PACKET, 0x42);
  Bytes packet(SEAL_PACKET + 64), plain;
  std::uint64_t counter = 1;
  auto ours = [&] {
    const std::size_t n = proto::seal_data_packet_to(keys.up_key, keys.header_key, 99, counter, message, packet.data());
    auto opened = proto::open_data_packet(keys.up_key, keys.header_key, 99, base::ByteView(packet.data(), n), plain);
    if (!opened) std::abort();
    ++counter;
  };
  Bytes sealed(SEAL_PACKET + 16), bare_plain(SEAL_PACKET);
  std::uint8_t nonce[12] = {};
  std::uint8_t aad[8] = {};
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(enc, cipher, nullptr, nullptr, nullptr);
  EVP_DecryptInit_ex2(dec, cipher, nullptr, nullptr, nullptr);
  std::uint64_t bare_counter = 1;
  auto bare = [&] {
    int len = 0;
    proto::put_u64(nonce + 4, bare_counter++);
    EVP_EncryptInit_ex2(enc, nullptr, keys.up_key.data(), nonce, nullptr);
    EVP_EncryptUpdate(enc, nullptr, &len, aad, 8);
    EVP_EncryptUpdate(enc, sealed.data(), &len, message.data(), static_cast<int>(SEAL_PACKET));
    EVP_EncryptFinal_ex(enc, sealed.data() + SEAL_PACKET, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + SEAL_PACKET);
    EVP_DecryptInit_ex2(dec, nullptr, keys.up_key.data(), nonce, nullptr);
    EVP_DecryptUpdate(dec, nullptr, &len, aad, 8);
    EVP_DecryptUpdate(dec, bare_plain.data(), &len, sealed.data(), static_cast<int>(SEAL_PACKET));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + SEAL_PACKET);
    if (EVP_DecryptFinal_ex(dec, bare_plain.data() + SEAL_PACKET, &len) != 1) std::abort();
  };
  time_ns(2000, ours);
  time_ns(2000, bare);
  std::vector<double> ratios, ours_ns, bare_ns;
  for (int rep = 0; rep < 11; ++rep) {
    const double o = time_ns(20000, ours);
    const double b = time_ns(20000, bare);
    ours_ns.push_back(o);
    bare_ns.push_back(b);
    ratios.push_back(o / b);
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(cipher);
  std::printf("seal + mask + open, %zu bytes: %.0f ns; bare OpenSSL ChaCha20-Poly1305 seal + open: %.0f ns "
              "(medians of %zu rounds)\n",
              SEAL_PACKET, median(ours_ns), median(bare_ns), ratios.size());
  return median(ratios);
}

// ---- the roads ------------------------------------------------------------------------------

// The client with one UDP association held as sing-box holds it.
struct ClientRoad {
  platform::Runtime rt{2};
  std::optional<client::MultipathClient> mp;
  std::unique_ptr<mpath_test::TcpClient> control;
  std::uint16_t association_port = 0;

  base::Status start(const tools::relay::RelayStandIn& relay) {
    auto started = rt.block_on(client::start_multipath({{"relay-a", {relay.endpoint(), relay.public_key()}}},
                                                       std::string(TOKEN), std::string(PASSWORD)));
    if (!started) return started.error();
    mp.emplace(std::move(started).value());
    if (!test_common::wait_until([this] { return mp->relay_stats().at("relay-a").last_rx.has_value(); }, 10s))
      return base::error("the client's session was not accepted");
    control = std::make_unique<mpath_test::TcpClient>(mp->socks_port());
    Bytes hello = mpath_test::socks_login_bytes("relay-a", PASSWORD);
    const Bytes request = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    hello.insert(hello.end(), request.begin(), request.end());
    control->send(hello);
    const Bytes reply = control->read(14);
    if (reply.size() != 14 || reply[3] != 0 || reply[5] != 0) return base::error("no UDP association");
    association_port = static_cast<std::uint16_t>((reply[12] << 8) | reply[13]);
    return {};
  }
  ~ClientRoad() {
    control.reset();
    if (!mp) return;
    mp->shutdown();
    test_common::wait_until([this] { return mp->tasks_ended(); }, 10s);
  }
};

Bytes socks_datagram(std::size_t payload) {
  return mpath_test::socks_datagram(4000, std::string(payload, 't'));
}

struct Round {
  double rate = 0;
  std::uint64_t answered = 0;
  std::uint64_t lost = 0;
  std::uint64_t refills = 0;
  bench::ThreadDelta side, relay, load;
  double seconds = 0;
};

// One throughput round: the load keeps WINDOW datagrams in flight to `port` for a warm-up and
// then a steady window, in which the threads of the road (`side`) are measured.
Round throughput_round(bench::LoadSocket& load, std::uint16_t port, const std::set<int>& side,
                       const std::set<int>& relay_tids, int load_cpu, double seconds, bench::SyscallCounter* syscalls) {
  const Bytes datagram = socks_datagram(PAYLOAD);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> answered{0};
  std::atomic<int> load_tid{0};
  bench::LoadSocket::WindowResult window;
  std::thread t([&] {
    bench::pin_this_thread(load_cpu);
    bench::name_this_thread("bench-load");
    load_tid = bench::this_thread_id();
    window = load.run_window(port, datagram, WINDOW, stop, answered);
  });
  std::this_thread::sleep_for(500ms);
  if (syscalls) syscalls->enable();
  const auto s0 = bench::sample_threads();
  const std::uint64_t a0 = answered.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto t1 = Clock::now();
  const std::uint64_t a1 = answered.load();
  const auto s1 = bench::sample_threads();
  if (syscalls) syscalls->disable();
  stop = true;
  t.join();
  Round r;
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.answered = a1 - a0;
  r.rate = static_cast<double>(r.answered) / r.seconds;
  r.lost = window.sent > window.answered ? window.sent - window.answered : 0;
  r.refills = window.refills;
  r.side = bench::delta(s0, s1, side);
  r.relay = bench::delta(s0, s1, relay_tids);
  r.load = bench::delta(s0, s1, {load_tid.load()});
  return r;
}

struct Side {
  const char* name;
  std::uint16_t port;
  std::set<int> tids;
  std::unique_ptr<bench::SyscallCounter> syscalls;
  std::vector<Round> rounds;
};

double per(std::uint64_t n, std::uint64_t d) { return d ? static_cast<double>(n) / static_cast<double>(d) : 0; }

void print_side(const Side& s) {
  std::vector<double> rates;
  std::uint64_t answered = 0, allocs = 0, switches = 0, lost = 0, refills = 0;
  double side_cpu = 0, relay_cpu = 0, load_cpu = 0, secs = 0;
  for (const auto& r : s.rounds) {
    rates.push_back(r.rate);
    answered += r.answered;
    allocs += r.side.allocations;
    switches += r.side.switches;
    lost += r.lost;
    refills += r.refills;
    side_cpu += static_cast<double>(r.side.cpu_ns);
    relay_cpu += static_cast<double>(r.relay.cpu_ns);
    load_cpu += static_cast<double>(r.load.cpu_ns);
    secs += r.seconds;
  }
  std::printf("  %-6s %9.0f datagrams/s (median of", s.name, median(rates));
  for (double r : rates) std::printf(" %.0f", r);
  std::printf("), %llu lost, %llu silences of 50 ms\n", static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(refills));
  std::printf("         per datagram: %.3f heap allocations, %.3f context switches\n", per(allocs, answered),
              per(switches, answered));
  std::printf("         busy: road %.0f%% of its core, relay %.0f%%, load %.0f%%\n", side_cpu / secs / 1e7,
              relay_cpu / secs / 1e7, load_cpu / secs / 1e7);
}

// Syscalls per datagram over every round of a side, when perf could count them.
std::optional<double> syscalls_per_datagram(Side& s) {
  if (!s.syscalls) return std::nullopt;
  auto n = s.syscalls->finish();
  if (!n) return std::nullopt;
  std::uint64_t answered = 0;
  for (const auto& r : s.rounds) answered += r.answered;
  return per(*n, answered);
}

struct RttFigures {
  double direct_p50 = 0, direct_p99 = 0;
  double client_p50 = 0, client_p99 = 0;
  double floor_p50 = 0, floor_p99 = 0;
  std::size_t samples = 0;
  long lost = 0;
};

// One datagram at a time, the direct echo, the client and the floor in turn; each overhead is
// a road's round trip less the direct one of the same turn.
RttFigures round_trips(bench::LoadSocket& load, std::uint16_t echo, std::uint16_t client_port,
                       std::uint16_t floor_port, int samples) {
  Bytes datagram = socks_datagram(RTT_PAYLOAD);
  std::uint64_t tag = 0;
  // Each datagram ends in a number of its own: a late answer matches none that follows.
  const auto tagged = [&]() -> base::ByteView {
    ++tag;
    std::memcpy(datagram.data() + datagram.size() - sizeof tag, &tag, sizeof tag);
    return datagram;
  };
  std::vector<double> direct, via_client, via_floor;
  RttFigures f;
  for (int i = -2000; i < samples; ++i) {
    const auto d = load.round_trip(echo, tagged(), 1s);
    const auto c = load.round_trip(client_port, tagged(), 1s);
    const auto l = load.round_trip(floor_port, tagged(), 1s);
    if (!d || !c || !l) {
      ++f.lost;
      load.discard_pending();
      continue;
    }
    if (i < 0) continue;  // warming up
    direct.push_back(*d);
    via_client.push_back(*c - *d);
    via_floor.push_back(*l - *d);
  }
  f.samples = direct.size();
  f.direct_p50 = percentile(direct, 0.5);
  f.direct_p99 = percentile(direct, 0.99);
  f.client_p50 = percentile(via_client, 0.5);
  f.client_p99 = percentile(via_client, 0.99);
  f.floor_p50 = percentile(via_floor, 0.5);
  f.floor_p99 = percentile(via_floor, 0.99);
  return f;
}

// Bursts of back-to-back datagrams through the client, as a game sends them; whatever a
// socket buffer on the way cannot hold is lost. Gives the datagrams lost per burst size.
std::map<std::size_t, std::uint64_t> burst_losses(bench::LoadSocket& load, std::uint16_t port) {
  std::map<std::size_t, std::uint64_t> lost;
  const Bytes datagram = socks_datagram(PAYLOAD);
  for (std::size_t size : BURST_SIZES) {
    for (int i = 0; i < BURSTS_EACH; ++i) lost[size] += size - load.burst(port, datagram, size, 300ms);
    std::printf("  bursts of %4zu: %llu of %zu lost\n", size, static_cast<unsigned long long>(lost[size]),
                size * BURSTS_EACH);
  }
  return lost;
}

// The threads the benchmark did not start itself (the client's runtime, and whatever the
// client starts), found by id: they carry the names their starters gave them.
std::set<int> threads_except(const std::set<int>& known) {
  std::set<int> out;
  for (const auto& [tid, name] : bench::list_threads())
    if (!known.contains(tid)) out.insert(tid);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const int road_cpu = o.cpus[0], relay_cpu = o.cpus[1], load_cpu = o.cpus[2];
  const std::string load_before = bench::load_average();
  std::printf("cores: road %d, relay and echo %d, load %d; load average %s\n\n", road_cpu, relay_cpu, load_cpu,
              load_before.c_str());

  bench::pin_this_thread(road_cpu);
  const double seal_ratio = seal_figures();
  if (o.only == "seal") return 0;

  // The relay's thread and the echo on their core.
  bench::pin_this_thread(relay_cpu);
  tools::relay::RelayOptions ro;
  ro.listen = {boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  ro.tokens = {std::string(TOKEN)};
  ro.keep_received = false;
  auto relay = tools::relay::RelayStandIn::start(ro);
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.message().c_str());
    return 1;
  }
  test_common::wait_until([&] { return (*relay)->thread_id() != 0; }, 5s);
  const std::set<int> relay_tids = {(*relay)->thread_id()};
  bench::UdpEcho echo(relay_cpu);
  test_common::wait_until([&] { return echo.thread_id() != 0; }, 5s);

  // The client's threads (runtime and whatever it starts) and the floor's on the road's core.
  bench::pin_this_thread(road_cpu);
  ClientRoad road;
  if (auto s = road.start(**relay); !s) {
    std::fprintf(stderr, "client: %s\n", s.message().c_str());
    return 1;
  }
  auto floor = bench::Floor::start((*relay)->endpoint(), (*relay)->public_key(), std::string(TOKEN), road_cpu);
  if (!floor) {
    std::fprintf(stderr, "%s\n", floor.message().c_str());
    return 1;
  }
  test_common::wait_until([&] { return (*floor)->thread_id() != 0; }, 5s);
  bench::pin_this_thread(load_cpu);

  bench::LoadSocket load;
  // The first datagram of each road fixes the load socket as its client.
  for (std::uint16_t port : {road.association_port, (*floor)->port()})
    load.round_trip(port, socks_datagram(RTT_PAYLOAD), 1s);
  const std::set<int> bench_threads = {bench::this_thread_id(), (*relay)->thread_id(), echo.thread_id(),
                                       (*floor)->thread_id()};
  Side client_side{"client", road.association_port, threads_except(bench_threads), nullptr, {}};
  Side floor_side{"floor", (*floor)->port(), {(*floor)->thread_id()}, nullptr, {}};
  for (Side* s : {&client_side, &floor_side}) {
    s->syscalls = std::make_unique<bench::SyscallCounter>(s->tids);
    if (!s->syscalls->ok()) s->syscalls.reset();
  }

  if (o.only == "burst") {
    (void)burst_losses(load, road.association_port);
    return 0;
  }

  std::printf("\nthroughput through one relay session, %zu-byte datagrams, %d in flight, each side on core %d "
              "(%d rounds of %.1f s each, alternating)\n",
              PAYLOAD, WINDOW, road_cpu, o.rounds, o.seconds);
  if (!o.only.empty()) {
    Side& s = o.only == "floor" ? floor_side : client_side;
    s.syscalls.reset();
    for (int round = 0; round < o.rounds; ++round)
      s.rounds.push_back(throughput_round(load, s.port, s.tids, relay_tids, load_cpu, o.seconds, nullptr));
    print_side(s);
    return 0;
  }
  for (int round = 0; round < o.rounds; ++round)
    for (Side* s : {&client_side, &floor_side})
      s->rounds.push_back(
          throughput_round(load, s->port, s->tids, relay_tids, load_cpu, o.seconds, s->syscalls.get()));
  print_side(client_side);
  print_side(floor_side);
  const auto client_calls = syscalls_per_datagram(client_side);
  const auto floor_calls = syscalls_per_datagram(floor_side);
  auto calls_text = [](const std::optional<double>& v) {
    return v ? std::to_string(*v) : std::string("n/a (perf could not count)");
  };
  std::printf("  system calls per datagram: client %s, floor %s\n", calls_text(client_calls).c_str(),
              calls_text(floor_calls).c_str());

  const RttFigures rtt = round_trips(load, echo.port(), road.association_port, (*floor)->port(), o.samples);
  std::printf("\nround trip, %zu-byte datagram, one at a time, direct echo, client and floor in turn: %zu samples, "
              "%ld lost\n",
              RTT_PAYLOAD, rtt.samples, rtt.lost);
  std::printf("  direct UDP echo       p50 %7.1f us   p99 %7.1f us\n", rtt.direct_p50, rtt.direct_p99);
  std::printf("  client less direct    p50 %7.1f us   p99 %7.1f us\n", rtt.client_p50, rtt.client_p99);
  std::printf("  floor less direct     p50 %7.1f us   p99 %7.1f us\n", rtt.floor_p50, rtt.floor_p99);

  std::printf("\nbursts through the client, %zu-byte datagrams back to back, %d of each size\n", PAYLOAD,
              BURSTS_EACH);
  const auto bursts = burst_losses(load, road.association_port);

  std::vector<double> client_rates, floor_rates;
  std::uint64_t answered = 0, allocs = 0;
  for (const auto& r : client_side.rounds) {
    client_rates.push_back(r.rate);
    answered += r.answered;
    allocs += r.side.allocations;
  }
  for (const auto& r : floor_side.rounds) floor_rates.push_back(r.rate);
  const double client_rate = median(client_rates), floor_rate = median(floor_rates);
  std::printf("\nload average at the end %s\n\n", bench::load_average().c_str());
  std::printf("figure client_dgrams_per_s %.0f\n", client_rate);
  std::printf("figure floor_dgrams_per_s %.0f\n", floor_rate);
  std::printf("figure client_over_floor %.3f\n", floor_rate > 0 ? client_rate / floor_rate : 0.0);
  std::printf("figure allocs_per_dgram %.4f\n", per(allocs, answered));
  std::printf("figure rtt_overhead_p50_us %.1f\n", rtt.client_p50);
  std::printf("figure rtt_overhead_p99_us %.1f\n", rtt.client_p99);
  std::printf("figure seal_over_openssl %.3f\n", seal_ratio);
  std::printf("figure burst_256_lost %llu\n", static_cast<unsigned long long>(bursts.at(256)));
  return 0;
}
