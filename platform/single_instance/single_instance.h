// One running instance per user: the first start listens on a Unix-domain socket named after
// the application identifier; a later start connects, hands over its arguments and working
// folder, and ends. Only peers of the same user are heard.
//
//   second start                         first start (listener thread)
//   connect(<dir>/<id>.sock)   ------->  accept, check the peer's uid
//   check the listener's uid
//   {"args":[...],"cwd":"..."}\n ----->  read one line, hand it to the callback
//                              <-------  "ok\n"
//
// Both ends deal only with their own user: where the socket's folder is shared, a listener of
// another user is treated as no instance at all. The listener hears each peer on its own, so a
// peer that connects and stays silent delays no other.
//
// A socket file left behind by a start that died is taken over. Two starts at the same moment
// are ordered by a lock file beside the socket, so exactly one of them listens.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace platform::single_instance {

struct Handover {
  std::vector<std::string> args;  // the later start's arguments, without the program name
  std::string cwd;                // its working folder

  bool operator==(const Handover&) const = default;
};

// "<runtime dir>/<id>.sock" when the runtime dir is an absolute path, else "<fallback>/<id>.sock".
std::filesystem::path socket_path(std::string_view app_id, const std::optional<std::string>& runtime_dir,
                                  const std::filesystem::path& fallback_dir);

// The line a later start sends, and its reading (none for anything else).
std::string handover_line(const Handover& h);
std::optional<Handover> parse_handover(std::string_view line);

// The first start's end of the socket. Connections wait in the backlog until start().
class Listener {
 public:
  // Takes over a socket that already listens at `path`.
  Listener(std::filesystem::path path, int fd);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Serves later starts on a thread of its own; `on_handover` runs on that thread.
  void start(std::function<void(Handover)> on_handover);
  // Stops serving and removes the socket file. Also done by the destructor.
  void stop();

  const std::filesystem::path& path() const { return path_; }

 private:
  void serve();
  void answer(int client, const std::string& line);

  std::filesystem::path path_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::function<void(Handover)> on_handover_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

struct Acquired {
  // Set for the first start; empty when another instance took the hand-over.
  std::unique_ptr<Listener> listener;
  bool primary() const { return listener != nullptr; }
};

// Becomes the first instance, or hands `mine` over to the running one (waiting at most
// `ack_wait` for its answer). An error when the socket can be neither reached nor made.
base::Result<Acquired> acquire(const std::filesystem::path& socket, const Handover& mine,
                               std::chrono::milliseconds ack_wait = std::chrono::seconds(5));

}  // namespace platform::single_instance
