// The loopback test server in a process of its own that may hold only a few descriptors, for the
// tests that run it out of them: "test_server_probe <descriptors> [<idle ms> <folder>]". With an
// idle limit it speaks HTTPS with an authority it writes into the folder. Prints "port <n>",
// then "accept failed" once accepting has failed, and answers "served" until it is ended.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tools/common/http_test_server.h"
#include "tools/service/pki.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) return 2;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  limit.rlim_cur = std::strtoul(argv[1], nullptr, 10);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  tools::HttpTestServer::SyncHandler serve = [](const tools::RecordedRequest&) {
    return tools::Reply::text(200, "served");
  };
  std::unique_ptr<tools::HttpTestServer> server;
  if (argc == 4) {
    const auto pki = tools::service::make_test_pki(argv[3]);
    server = std::make_unique<tools::HttpTestServer>(
        serve, tools::TlsFiles{pki.cert_file.string(), pki.key_file.string()});
    server->set_idle_limit(std::chrono::milliseconds(std::strtoul(argv[2], nullptr, 10)));
  } else {
    server = std::make_unique<tools::HttpTestServer>(serve);
  }
  std::printf("port %u\n", static_cast<unsigned>(server->port()));
  std::fflush(stdout);
  for (bool told = false;; ::usleep(10 * 1000)) {
    if (!told && server->accept_failures() > 0) {
      std::printf("accept failed\n");
      std::fflush(stdout);
      told = true;
    }
  }
}
