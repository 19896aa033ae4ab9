// The loopback test server in a process of its own that may hold only a few descriptors, for the
// test that runs it out of them: "test_server_probe <descriptors>". Prints "port <n>", then
// "accept failed" once accepting has failed, and answers "served" until it is ended.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tools/common/http_test_server.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  limit.rlim_cur = std::strtoul(argv[1], nullptr, 10);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  tools::HttpTestServer server([](const tools::RecordedRequest&) { return tools::Reply::text(200, "served"); });
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  for (bool told = false;; ::usleep(10 * 1000)) {
    if (!told && server.accept_failures() > 0) {
      std::printf("accept failed\n");
      std::fflush(stdout);
      told = true;
    }
  }
}
