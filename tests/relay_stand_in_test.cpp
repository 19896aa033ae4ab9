// The relay stand-in as a program, as an attacker on the machine meets it: a packet replayed
// from another address, a flood of hellos, and a relay restarted with its key file. The client
// side is made here from the protocol's own functions, so that each packet is exactly the one
// the case needs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <utility>

#include "base/encoding.h"
#include "mpath/proto/crypto.h"
#include "mpath/proto/message.h"
#include "mpath/proto/wire.h"
#include "tests/mpath_test_support.h"

#ifndef TW_RELAY_PROGRAM
#error "the relay program's path is given by the build"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace proto = mpath::proto;
using namespace std::chrono_literals;
using base::Bytes;
using mpath_test::UdpSocket;

constexpr std::string_view TOKEN = "player:hunter2";

// The program with its standard input and output on pipes: commands in, lines out.
class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    args.insert(args.begin(), TW_RELAY_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
    // The public key (PEM), then where it listens.
    std::string pem;
    for (std::string l; line(l);) {
      if (l.rfind("listening ", 0) == 0) {
        const auto colon = l.rfind(':');
        address_ = l.substr(10, colon - 10);
        port_ = static_cast<std::uint16_t>(std::stoi(l.substr(colon + 1)));
        break;
      }
      if (l.rfind("-----", 0) != 0) pem += l;
    }
    if (auto der = base::base64_decode(pem); der && der->size() >= 65)
      key_ = proto::PublicKey::from_uncompressed(base::ByteView(der->data() + der->size() - 65, 65));
  }
  ~RelayProcess() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (from_) ::fclose(from_);
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool listening() const { return port_ != 0 && key_.has_value(); }
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  const proto::PublicKey& key() const { return *key_; }

  // The counters of its "stats" line, by name.
  std::map<std::string, std::uint64_t> stats() {
    command("stats");
    std::map<std::string, std::uint64_t> out;
    std::string l;
    if (!line(l)) return out;
    std::istringstream words(l);
    std::string name;
    std::uint64_t value = 0;
    while (words >> name >> value) out[name] = value;
    return out;
  }
  // Ends it as a restart would; its exit code.
  int quit() {
    command("quit");
    int st = 0;
    ::waitpid(std::exchange(pid_, -1), &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // The exit code of a relay that would not start.
  int exit_code() {
    int st = 0;
    ::waitpid(std::exchange(pid_, -1), &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  void command(const std::string& c) {
    const std::string l = c + "\n";
    ASSERT_EQ(::write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  bool line(std::string& l) {
    char buf[512];
    if (!from_ || !std::fgets(buf, sizeof buf, from_)) return false;
    l = buf;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return true;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  std::FILE* from_ = nullptr;
  std::string address_;
  std::uint16_t port_ = 0;
  std::optional<proto::PublicKey> key_;
};

// One client session, made from the protocol's functions, sending from a socket of its own.
class Client {
 public:
  Client(const proto::PublicKey& relay_key, const char* ip = "127.0.0.1")
      : socket(0, ip),
        secrets_(*proto::new_session_secrets(relay_key, base::as_bytes(TOKEN), 1'700'000'000, proto::os_random())) {}

  Bytes hello(const proto::Cookie& cookie = {}) const {
    return proto::seal_hello(secrets_.client_eph_x, secrets_.keys.hello_key, secrets_.hello_plaintext, cookie);
  }
  Bytes data(std::uint32_t seq, std::string_view payload) {
    const auto message =
        proto::encode_message(proto::Data{seq, proto::SocketAddr::v4({127, 0, 0, 1}, 9), base::as_bytes(payload)});
    return proto::seal_data_packet(secrets_.keys, secrets_.session_id, counter_++, message);
  }
  // The next message of this session that `on` receives, as its type and (for Data) payload.
  std::optional<std::string> next(const UdpSocket& on, std::chrono::milliseconds wait = 5s) const {
    for (;;) {
      auto d = on.receive(wait);
      if (!d) return std::nullopt;
      Bytes plain;
      if (!proto::open_relay_packet(secrets_.keys, secrets_.session_id, *d, plain)) continue;
      auto m = proto::decode_message(plain);
      if (!m) continue;
      if (auto* data = std::get_if<proto::Data>(&*m)) return "data " + std::string(base::as_text(data->payload));
      return std::holds_alternative<proto::Accept>(*m) ? "accept" : "other";
    }
  }
  UdpSocket socket;

 private:
  proto::SessionSecrets secrets_;
  std::uint64_t counter_ = 1;
};

class RelayProgram : public ::testing::Test {
 protected:
  test_common::TempDir dir;
  fs::path tokens = dir.path() / "tokens";
  RelayProgram() { test_common::write_file(tokens, std::string(TOKEN) + "\n"); }

  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"--listen", "127.0.0.1", "--port", "0", "--token-file", tokens.string()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

// A packet of a session, replayed from an address the session never sent from, must not make
// the relay send that address the session's traffic.
TEST_F(RelayProgram, PacketReplayedFromAnotherAddressGetsNothing) {
  RelayProcess relay(args());
  ASSERT_TRUE(relay.listening());
  Client client(relay.key());
  client.socket.send_to(client.hello(), relay.port());
  ASSERT_EQ(client.next(client.socket), "accept");
  const Bytes first = client.data(1, "first");
  client.socket.send_to(first, relay.port());
  ASSERT_EQ(client.next(client.socket), "data first");

  std::uint32_t seq = 2;
  for (const char* ip : {"127.0.0.1", "127.0.0.3"}) {
    SCOPED_TRACE(ip);
    UdpSocket replayer(0, ip);
    replayer.send_to(first, relay.port());
    replayer.send_to(client.hello(), relay.port());
    // The next echo goes to every address the session lives at, in one send: once the client
    // has it, the replayer would have it too. (Its hello may be answered, once.)
    const std::string payload = std::string("next ") + ip;
    client.socket.send_to(client.data(seq++, payload), relay.port());
    ASSERT_EQ(client.next(client.socket), "data " + payload);
    while (auto m = client.next(replayer, 0ms)) EXPECT_NE(m->rfind("data", 0), 0u) << *m;
  }
  EXPECT_EQ(relay.stats()["duplicates"], 2u);
}

// Hellos without the sender's cookie cost one HMAC each, never a key agreement: a flood is
// counted, and so is the one hello that carries its cookie.
TEST_F(RelayProgram, HelloWithoutItsCookieCostsNoKeyAgreement) {
  RelayProcess relay(args({"--cookie"}));
  ASSERT_TRUE(relay.listening());
  Client client(relay.key());
  const auto drain = [](const UdpSocket& s) {
    while (s.receive(0ms)) {
    }
  };
  // In rounds that the relay's socket holds whole, so that every hello is counted.
  constexpr std::uint64_t ROUNDS = 20, EACH = 100;
  for (std::uint64_t round = 1; round <= ROUNDS; ++round) {
    for (std::uint64_t i = 0; i < EACH; ++i) client.socket.send_to(client.hello(), relay.port());
    ASSERT_TRUE(mpath_test::wait_until([&] { return relay.stats()["cookies"] == round * EACH; }));
    drain(client.socket);
  }
  auto stats = relay.stats();
  EXPECT_EQ(stats["key-agreements"], 0u);
  EXPECT_EQ(stats["hellos"], 0u);
  client.socket.send_to(client.hello(), relay.port());
  auto cookie = proto::parse_cookie_packet(client.socket.receive().value_or(Bytes()));
  ASSERT_TRUE(cookie);

  // The same hello from another address of this machine.
  UdpSocket elsewhere(0, "127.0.0.2");
  proto::Cookie wrong = cookie->cookie;
  wrong[0] ^= 1;
  struct Case {
    const char* name;
    const UdpSocket& from;
    proto::Cookie cookie;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"a wrong cookie", client.socket, wrong, false},
      {"the cookie of another address", elsewhere, cookie->cookie, false},
      {"its own cookie", client.socket, cookie->cookie, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = relay.stats()["key-agreements"];
    drain(c.from);
    c.from.send_to(client.hello(c.cookie), relay.port());
    auto reply = c.from.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(proto::parse_cookie_packet(*reply).has_value(), !c.accepted);
    EXPECT_EQ(relay.stats()["key-agreements"] - before, c.accepted ? 1u : 0u);
  }
}

// With --key the relay keeps its key across a restart: a client of the first run is accepted
// by the second. The file is its owner's only, and one that holds no key stops the start.
TEST_F(RelayProgram, RestartedWithItsKeyFileTheClientIsAcceptedAgain) {
  const fs::path key_file = dir.path() / "relay.key";
  std::string address;
  std::uint16_t port = 0;
  std::optional<proto::PublicKey> key;
  {
    RelayProcess first(args({"--key", key_file.string()}));
    ASSERT_TRUE(first.listening());
    address = first.address();
    port = first.port();
    key = first.key();
    EXPECT_EQ(first.quit(), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RelayProcess second({"--listen", address, "--port", std::to_string(port), "--token-file", tokens.string(), "--key",
                       key_file.string()});
  ASSERT_TRUE(second.listening());
  EXPECT_EQ(second.port(), port);
  EXPECT_EQ(second.key(), *key);
  Client client(*key);
  client.socket.send_to(client.hello(), second.port());
  EXPECT_EQ(client.next(client.socket), "accept");

  test_common::write_file(key_file, "not a key\n");
  RelayProcess broken(args({"--key", key_file.string()}));
  EXPECT_FALSE(broken.listening());
  EXPECT_EQ(broken.exit_code(), 1);
}

}  // namespace
