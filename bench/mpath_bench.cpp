// Multipath transport figures:
//  - seal + mask + open of a 1,200-byte packet against OpenSSL's bare ChaCha20-Poly1305;
//  - round trip of one datagram on loopback, SOCKS5 client -> multipath client -> relay
//    stand-in (echo) -> back, against a direct UDP echo (p50 and p99 overhead);
//  - datagrams per second through one relay session without loss, the whole process on one
//    core.
// Run by scripts/bench.sh; google-benchmark options apply to the crypto part.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>

#include "mpath/client/multipath.h"
#include "mpath/proto/crypto.h"
#include "mpath/proto/message.h"
#include "tests/mpath_test_support.h"
#include "tools/relay/relay_stand_in.h"

namespace {

using namespace mpath_test;
using namespace std::chrono_literals;
namespace proto = mpath::proto;
namespace client = mpath::client;

constexpr std::size_t PACKET = 1200;

proto::SessionKeys bench_keys() {
  proto::SessionKeys k;
  k.up_key.fill(1);
  k.down_key.fill(2);
  k.header_key.fill(3);
  return k;
}

// One client packet sealed (with its counter mask) and opened again on the relay's side.
void BM_SealMaskOpen1200(benchmark::State& state) {
  const auto keys = bench_keys();
  const Bytes message(PACKET, 0x42);
  Bytes packet, plain;
  std::uint64_t counter = 1;
  for (auto _ : state) {
    proto::seal_data_packet_into(keys.up_key, keys.header_key, 99, counter, message, packet);
    auto opened = proto::open_data_packet(keys.up_key, keys.header_key, 99, packet, plain);
    benchmark::DoNotOptimize(opened);
    ++counter;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKET));
}
BENCHMARK(BM_SealMaskOpen1200);

// The same bytes through OpenSSL's ChaCha20-Poly1305 alone: seal, then open, with contexts
// kept and only key and nonce loaded per packet.
void BM_OpenSslChaChaPoly1200(benchmark::State& state) {
  const auto keys = bench_keys();
  const Bytes message(PACKET, 0x42);
  Bytes sealed(PACKET + 16), plain(PACKET);
  std::uint8_t nonce[12] = {};
  std::uint8_t aad[8] = {};
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(enc, cipher, nullptr, nullptr, nullptr);
  EVP_DecryptInit_ex2(dec, cipher, nullptr, nullptr, nullptr);
  std::uint64_t counter = 1;
  int len = 0;
  for (auto _ : state) {
    proto::put_u64(nonce + 4, counter++);
    EVP_EncryptInit_ex2(enc, nullptr, keys.up_key.data(), nonce, nullptr);
    EVP_EncryptUpdate(enc, nullptr, &len, aad, 8);
    EVP_EncryptUpdate(enc, sealed.data(), &len, message.data(), static_cast<int>(PACKET));
    EVP_EncryptFinal_ex(enc, sealed.data() + PACKET, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + PACKET);
    EVP_DecryptInit_ex2(dec, nullptr, keys.up_key.data(), nonce, nullptr);
    EVP_DecryptUpdate(dec, nullptr, &len, aad, 8);
    EVP_DecryptUpdate(dec, plain.data(), &len, sealed.data(), static_cast<int>(PACKET));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + PACKET);
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(dec, plain.data() + PACKET, &len));
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKET));
}
BENCHMARK(BM_OpenSslChaChaPoly1200);

// ---- loopback figures ----------------------------------------------------------------------

constexpr std::string_view TOKEN = "bench:token";
constexpr std::string_view PASSWORD = "bench-password";

struct Loopback {
  platform::Runtime rt{2};
  std::unique_ptr<tools::relay::RelayStandIn> relay;
  std::optional<client::MultipathClient> mp;

  Loopback() {
    tools::relay::RelayOptions o;
    o.listen = {boost::asio::ip::make_address_v4("127.0.0.1"), 0};
    o.tokens = {std::string(TOKEN)};
    relay = tools::relay::RelayStandIn::start(o).value();
    auto started = rt.block_on(client::start_multipath({{"relay-a", config_for(*relay)}}, std::string(TOKEN),
                                                       std::string(PASSWORD)));
    if (!started) {
      std::fprintf(stderr, "start failed: %s\n", started.message().c_str());
      std::exit(1);
    }
    mp.emplace(std::move(started).value());
    wait_until([this] { return mp->relay_stats().at("relay-a").last_rx.has_value(); }, 10s);
  }
  ~Loopback() {
    mp->shutdown();
    wait_until([this] { return mp->tasks_ended(); }, 10s);
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double elapsed_us(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - since).count();
}

// Round trips of the direct echo and of the multipath road, either in two blocks one after
// the other (each road kept warm) or alternating (both meet the same moments of a shared
// machine, but every thread falls idle in between).
void round_trip_figures(bool alternate) {
  const int n = 20000;
  const std::string payload(100, 'r');
  UdpEchoServer echo;
  UdpSocket direct;
  Loopback lb;
  SocksUdpClient socks(lb.mp->socks_port(), "relay-a", PASSWORD);
  if (!socks.ok()) {
    std::fprintf(stderr, "socks association failed\n");
    return;
  }
  std::vector<double> plain, mp;
  long lost = 0;
  auto direct_trip = [&](double& us) {
    const auto t = std::chrono::steady_clock::now();
    direct.send_to(base::as_bytes(payload), echo.port());
    const bool ok = direct.receive(1s).has_value();
    us = elapsed_us(t);
    return ok;
  };
  auto mp_trip = [&](double& us) {
    const auto t = std::chrono::steady_clock::now();
    socks.send(4000, payload);
    const bool ok = socks.receive(1s).has_value();
    us = elapsed_us(t);
    return ok;
  };
  double d = 0, m = 0;
  if (alternate) {
    for (int i = -1000; i < n; ++i) {  // the first 1000 warm up
      const bool ok = direct_trip(d) & mp_trip(m);
      lost += !ok;
      if (i < 0 || !ok) continue;
      plain.push_back(d);
      mp.push_back(m);
    }
  } else {
    for (int i = -1000; i < n; ++i)
      if (direct_trip(d) && i >= 0) plain.push_back(d);
    for (int i = -1000; i < n; ++i)
      if (mp_trip(m) && i >= 0) mp.push_back(m);
    lost = 2L * n - static_cast<long>(plain.size() + mp.size());
  }
  const double d50 = percentile(plain, 0.5), d99 = percentile(plain, 0.99);
  const double m50 = percentile(mp, 0.5), m99 = percentile(mp, 0.99);
  std::printf("\nround trip, %zu-byte datagram, %s, %zu samples each, %ld lost\n", payload.size(),
              alternate ? "alternating" : "in blocks", mp.size(), lost);
  std::printf("  direct UDP echo          p50 %7.1f us   p99 %7.1f us\n", d50, d99);
  std::printf("  SOCKS5 + multipath relay p50 %7.1f us   p99 %7.1f us\n", m50, m99);
  std::printf("  overhead                 p50 %7.1f us   p99 %7.1f us\n", m50 - d50, m99 - d99);
}

// Keeps `window` datagrams in flight through the session and counts the echoes.
void throughput_figures(const char* label, int window, std::chrono::seconds run) {
  Loopback lb;
  SocksUdpClient socks(lb.mp->socks_port(), "relay-a", PASSWORD);
  if (!socks.ok()) return;
  const std::string payload(200, 't');
  const auto before = lb.mp->relay_stats().at("relay-a");
  long sent = 0, answered = 0;
  for (int i = 0; i < window; ++i, ++sent) socks.send(4000, payload);
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < run) {
    // An answer, or a wait that timed out because a datagram was lost: either way one more
    // keeps the window full.
    if (socks.receive(500ms)) ++answered;
    socks.send(4000, payload);
    ++sent;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  while (answered < sent && socks.receive(500ms)) ++answered;
  const auto after = lb.mp->relay_stats().at("relay-a");
  const auto relay_in = lb.relay->counters().data_received;
  std::printf("  %-22s %8.0f datagrams/s up and back   sent %ld, answered %ld, lost %ld "
              "(relay got %llu, session up %llu / down %llu)\n",
              label, static_cast<double>(answered) / secs, sent, answered, sent - answered,
              static_cast<unsigned long long>(relay_in),
              static_cast<unsigned long long>(after.up_packets - before.up_packets),
              static_cast<unsigned long long>(after.down_packets - before.down_packets));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n--- threads on any core");
  round_trip_figures(false);
  round_trip_figures(true);
  std::printf("\nthroughput through one relay session, 200-byte datagrams, 32 in flight\n");
  throughput_figures("any core", 32, 5s);

  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  // Threads started from here on inherit the mask: client runtime, relay stand-in, echo server
  // and the sending thread share one core, so no figure waits for an idle core to wake up.
  if (sched_setaffinity(0, sizeof one, &one) != 0) return 0;
  std::printf("\n--- whole process on one core");
  round_trip_figures(false);
  std::printf("\nthroughput through one relay session, 200-byte datagrams, 32 in flight\n");
  throughput_figures("one core", 32, 5s);
  return 0;
}
