#include "platform/single_instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/json.h"
#include "platform/fs/file.h"

namespace platform::single_instance {
namespace {

// A hand-over is a short line; anything longer is not one of ours.
constexpr std::size_t kMaxLine = 256 * 1024;
// How long the first start gives a connected peer to send its line. A later start writes it
// right after connecting, so this only ends peers that connect and say nothing.
constexpr auto kReadLimit = std::chrono::seconds(2);
// Peers being heard at once; a later one waits in the backlog until a place is free.
constexpr std::size_t kMaxPeers = 32;

std::string errno_text(std::string_view what) { return std::string(what) + ": " + platform::fs::system_message(errno); }

base::Result<sockaddr_un> unix_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return base::error("socket path is too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first line feed (or the end), waiting at most `timeout_ms` in all.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  while (line.size() <= kMaxLine) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return line;
    line.append(buf, static_cast<std::size_t>(n));
    if (const auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      return line;
    }
  }
  return std::nullopt;
}

// The user a connected Unix socket's other end ran as when it connected or listened.
std::optional<uid_t> peer_uid(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return std::nullopt;
  return peer.uid;
}

// Hands `mine` to the running instance at `addr`; false when nobody of this user listens there.
base::Result<bool> try_handover(const sockaddr_un& addr, const Handover& mine, std::chrono::milliseconds ack_wait) {
  fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::error(errno_text("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return false;
    return base::error(errno_text("connect"));
  }
  // Where the socket's folder is shared, another user may listen there: the arguments and the
  // working folder go to this user's own instance only. Anyone else counts as nobody.
  if (peer_uid(fd.get()) != ::geteuid()) return false;
  if (!write_all(fd.get(), handover_line(mine))) return base::error(errno_text("send"));
  ::shutdown(fd.get(), SHUT_WR);
  // The answer only tells that the running instance read the line; without it the line is
  // still in its socket, so this start has done its part either way.
  (void)read_line(fd.get(), static_cast<int>(ack_wait.count()));
  return true;
}

}  // namespace

std::filesystem::path socket_path(std::string_view app_id, const std::optional<std::string>& runtime_dir,
                                  const std::filesystem::path& fallback_dir) {
  const std::string name = std::string(app_id) + ".sock";
  if (runtime_dir && !runtime_dir->empty() && std::filesystem::path(*runtime_dir).is_absolute())
    return std::filesystem::path(*runtime_dir) / name;
  return fallback_dir / name;
}

std::string handover_line(const Handover& h) {
  base::Json args = base::Json::array();
  for (const auto& a : h.args) args.push_back(a);
  return base::dump_json(base::Json{{"args", std::move(args)}, {"cwd", h.cwd}}) + "\n";
}

std::optional<Handover> parse_handover(std::string_view line) {
  auto doc = base::parse_json(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto* args = base::json_array(*doc, "args");
  const auto* cwd = base::json_string(*doc, "cwd");
  if (args == nullptr || cwd == nullptr) return std::nullopt;
  Handover h;
  h.cwd = *cwd;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    h.args.push_back(a.get<std::string>());
  }
  return h;
}

Listener::Listener(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

Listener::~Listener() { stop(); }

void Listener::start(std::function<void(Handover)> on_handover) {
  if (thread_.joinable() || stopped_) return;
  on_handover_ = std::move(on_handover);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "instance");
    serve();
  });
}

void Listener::stop() {
  if (stopped_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char c = 'x';
    (void)!::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  for (int& w : wake_) {
    if (w >= 0) ::close(w);
    w = -1;
  }
}

namespace {

// A later start being heard: what it sent so far, and until when it may send the rest.
struct Peer {
  fs::UniqueFd fd;
  std::string line;
  std::chrono::steady_clock::time_point deadline;
  bool done = false;  // its line is complete (or it closed its end)
  bool dropped = false;
};

// Takes what the peer has sent so far; marks it done at the end of its line (or of its
// stream), dropped when it fails or sends more than a line.
void read_from(Peer& peer) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(peer.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) peer.dropped = true;
      return;
    }
    if (n == 0) {
      peer.done = true;
      return;
    }
    peer.line.append(buf, static_cast<std::size_t>(n));
    if (const auto nl = peer.line.find('\n'); nl != std::string::npos) {
      peer.line.resize(nl);
      peer.done = true;
      return;
    }
    if (peer.line.size() > kMaxLine) {
      peer.dropped = true;
      return;
    }
  }
}

}  // namespace

void Listener::serve() {
  using Clock = std::chrono::steady_clock;
  // Every peer is heard on its own: one that connects and stays silent holds up nobody else.
  std::vector<Peer> peers;
  Clock::time_point accept_paused_until{};
  while (!stopped_) {
    const auto now = Clock::now();
    const bool accepting = peers.size() < kMaxPeers && now >= accept_paused_until;
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({accepting ? fd_ : -1, POLLIN, 0});
    for (const auto& peer : peers) fds.push_back({peer.fd.get(), POLLIN, 0});
    auto next = Clock::time_point::max();
    for (const auto& peer : peers) next = std::min(next, peer.deadline);
    if (!accepting && peers.size() < kMaxPeers) next = std::min(next, accept_paused_until);
    int timeout_ms = -1;
    if (next != Clock::time_point::max())
      timeout_ms = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1));
    const int r = ::poll(fds.data(), fds.size(), timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) return;

    for (std::size_t i = 0; i < peers.size(); ++i)
      if (fds[i + 2].revents != 0) read_from(peers[i]);
    const auto after = Clock::now();
    for (auto& peer : peers) {
      if (peer.done && !peer.dropped) answer(peer.fd.get(), peer.line);
      if (!peer.done && after >= peer.deadline) peer.dropped = true;
    }
    std::erase_if(peers, [](const Peer& p) { return p.done || p.dropped; });

    if (fds[1].revents & POLLIN) {
      fs::UniqueFd client(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.get() < 0) {
        // Out of descriptors and the like: the backlog keeps the peer; try again shortly.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
          accept_paused_until = after + std::chrono::milliseconds(100);
        continue;
      }
      // Only this user's own later starts may hand anything over.
      if (peer_uid(client.get()) != ::geteuid()) continue;
      peers.push_back({std::move(client), {}, after + kReadLimit});
    }
  }
}

void Listener::answer(int client, const std::string& line) {
  auto handover = parse_handover(line);
  if (!handover) return;
  if (on_handover_) on_handover_(std::move(*handover));
  (void)write_all(client, "ok\n");
}

base::Result<Acquired> acquire(const std::filesystem::path& socket, const Handover& mine,
                               std::chrono::milliseconds ack_wait) {
  auto addr = unix_address(socket);
  if (!addr) return addr.error();

  // Two starts at once: the lock lets one of them decide at a time. Another user's lock file
  // (the folder is shared) is not waited on, as that user could hold it for ever: without it
  // this start goes on as if no instance ran.
  const std::string lock_path = socket.string() + ".lock";
  fs::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  const int open_error = errno;
  struct stat lock_stat {};
  const bool seen =
      lock.get() >= 0 ? ::fstat(lock.get(), &lock_stat) == 0 : ::lstat(lock_path.c_str(), &lock_stat) == 0;
  if (seen && lock_stat.st_uid != ::geteuid()) {
    lock.reset();
  } else if (lock.get() < 0) {
    errno = open_error;
    return base::error(errno_text("open " + lock_path));
  }
  while (lock.get() >= 0 && ::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::error(errno_text("lock " + lock_path));
  }

  auto handed = try_handover(*addr, mine, ack_wait);
  if (!handed) return handed.error();
  if (*handed) return Acquired{};

  // Nobody listens: whatever socket file is there was left by a start that ended.
  ::unlink(socket.c_str());
  fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::error(errno_text("socket"));
  // Owner only, also in the fallback folder. The mask is the process's: acquire runs at start,
  // before any other thread exists.
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old_mask);
  if (bound != 0) return base::error(errno_text("bind " + socket.string()));
  if (::listen(fd.get(), 16) != 0) return base::error(errno_text("listen"));
  Acquired a;
  a.listener = std::make_unique<Listener>(socket, fd.release());
  return a;
}

}  // namespace platform::single_instance
