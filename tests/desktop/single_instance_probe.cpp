// A program that takes part in the single-instance hand-over as the launcher does, for the
// two-process test: "probe [--as-uid <uid>] <socket> [args...]" (--as-uid: run as that user,
// which needs root).
//   first start:  prints "primary", then "got <hand-over line>" for each later start, and ends
//                 after the first one (or after 60 s)
//   later start:  hands its arguments and working folder over, prints "handed over", exits 0
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/single_instance/single_instance.h"

namespace si = platform::single_instance;

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--as-uid") {
    const auto uid = static_cast<uid_t>(std::stoul(argv[2]));
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      std::printf("error cannot become user %s\n", argv[2]);
      return 2;
    }
    argc -= 2;
    argv += 2;
  }
  if (argc < 2) return 2;
  si::Handover mine;
  for (int i = 2; i < argc; ++i) mine.args.emplace_back(argv[i]);
  mine.cwd = std::filesystem::current_path().string();
  auto acquired = si::acquire(argv[1], mine);
  if (!acquired) {
    std::printf("error %s\n", acquired.message().c_str());
    return 2;
  }
  if (!acquired->primary()) {
    std::printf("handed over\n");
    return 0;
  }
  std::mutex m;
  std::condition_variable cv;
  bool got = false;
  acquired->listener->start([&](si::Handover h) {
    std::printf("got %s", si::handover_line(h).c_str());
    std::fflush(stdout);
    std::lock_guard lock(m);
    got = true;
    cv.notify_all();
  });
  std::printf("primary\n");
  std::fflush(stdout);
  std::unique_lock lock(m);
  const bool ok = cv.wait_for(lock, std::chrono::seconds(60), [&] { return got; });
  lock.unlock();
  acquired->listener->stop();
  return ok ? 0 : 3;
}
