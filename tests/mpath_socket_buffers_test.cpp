// Socket buffers sized for a burst: what the kernel grants with and without the right to pass
// the system's limit, and the one line that says when it gave less.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/log.h"
#include "mpath/client/socket_buffers.h"

namespace {

namespace client = mpath::client;

struct Socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~Socket() { ::close(fd); }
};

long system_limit(const char* name) {
  std::ifstream in(std::string("/proc/sys/net/core/") + name);
  long v = 0;
  in >> v;
  return v;
}

// Capabilities belong to a thread: this one gives up CAP_NET_ADMIN, as a program run by a
// user without it has.
bool drop_net_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_NET_ADMIN);
  return ::syscall(SYS_capset, &header, data) == 0;
}

struct Lines {
  std::vector<std::string> lines;
  Lines() {
    base::set_diagnostic_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Lines() { base::set_diagnostic_sink({}); }
};

TEST(SocketBuffers, ABurstFitsAndAShortGrantIsToldOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs CAP_NET_ADMIN to begin with";
  Lines log;
  const int want = static_cast<int>(client::BURST_DATAGRAMS * client::FULL_DATAGRAM);
  {
    // With the right to pass the limit, a burst fits whatever the system's limit is.
    Socket s;
    const auto got = client::size_for_bursts(s.fd);
    EXPECT_GE(got.receive, want);
    EXPECT_GE(got.send, want);
  }
  EXPECT_TRUE(log.lines.empty());

  // Without it, more than the system allows is cut to its limit, and said once for every
  // socket that gets less.
  const long limit = std::min(system_limit("rmem_max"), system_limit("wmem_max"));
  ASSERT_GT(limit, 0);
  const std::size_t beyond = static_cast<std::size_t>(limit) / client::FULL_DATAGRAM + 16;
  std::vector<client::SocketBuffers> grants;
  std::thread([&] {
    ASSERT_TRUE(drop_net_admin());
    for (int i = 0; i < 2; ++i) {
      Socket s;
      grants.push_back(client::size_for_bursts(s.fd, beyond));
    }
  }).join();
  ASSERT_EQ(grants.size(), 2u);
  for (const auto& g : grants) {
    EXPECT_EQ(g.receive, system_limit("rmem_max"));
    EXPECT_EQ(g.send, system_limit("wmem_max"));
  }
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("multipath: socket buffers of " + std::to_string(beyond * client::FULL_DATAGRAM) +
                              " bytes asked"),
            std::string::npos)
      << log.lines[0];
}

}  // namespace
