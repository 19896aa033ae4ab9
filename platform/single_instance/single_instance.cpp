#include "platform/single_instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "platform/fs/file.h"

namespace platform::single_instance {
namespace {

// A hand-over is a short line; anything longer is not one of ours.
constexpr std::size_t kMaxLine = 256 * 1024;
// How long the first start gives a connected peer to send its line.
constexpr int kReadTimeoutMs = 5000;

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

// Hands `mine` to whoever listens at `addr`; false when nobody does.
base::Result<bool> try_handover(const sockaddr_un& addr, const Handover& mine, std::chrono::milliseconds ack_wait) {
  fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return base::error(errno_text("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return false;
    return base::error(errno_text("connect"));
  }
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
  thread_ = std::thread([this] { serve(); });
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

void Listener::serve() {
  while (!stopped_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (wake_[0] >= 0 && (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    fs::UniqueFd client(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) continue;
    answer(client.get());
  }
}

void Listener::answer(int client) {
  // Only this user's own later starts may hand anything over.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) return;
  auto line = read_line(client, kReadTimeoutMs);
  if (!line) return;
  auto handover = parse_handover(*line);
  if (!handover) return;
  if (on_handover_) on_handover_(std::move(*handover));
  (void)write_all(client, "ok\n");
}

base::Result<Acquired> acquire(const std::filesystem::path& socket, const Handover& mine,
                               std::chrono::milliseconds ack_wait) {
  auto addr = unix_address(socket);
  if (!addr) return addr.error();

  // Two starts at once: the lock lets one of them decide at a time.
  const std::string lock_path = socket.string() + ".lock";
  fs::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return base::error(errno_text("open " + lock_path));
  while (::flock(lock.get(), LOCK_EX) != 0) {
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
