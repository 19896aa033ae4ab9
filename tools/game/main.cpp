// The game stand-in for the local run: started under one of the profile's game names, it is the
// running game the program's process scan finds. With --server it also stands in for the
// game's server: that address answers ICMP echoes after --ms milliseconds (30), through a
// tunnel device of its own with a point-to-point route to the server, which lives as long as
// this process. Making the device needs root or CAP_NET_ADMIN; without it the game still runs
// and says why its server does not answer. It runs until a TERM, or until the process that
// started it ends.
//
// Usage: <game name> [--server ADDRESS --local ADDRESS [--ms N]]
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool parse(const char* text, in_addr& out) { return ::inet_pton(AF_INET, text, &out) == 1; }

// The Internet checksum over `n` bytes.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// A tunnel device with `local` at this end and `server` at the other, up; its descriptor, or
// -1 with the reason in `why`.
int open_tunnel(in_addr local, in_addr server, std::string& why) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("/dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "twgame%%d");
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto fail = [&](const char* step) {
    why = std::string(step) + ": " + std::strerror(errno);
    if (s >= 0) ::close(s);
    ::close(fd);
    return -1;
  };
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return fail("making the tunnel device");
  if (s < 0) return fail("socket");
  auto set_address = [&](unsigned long request, in_addr a) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = a;
    std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    return ::ioctl(s, request, &ifr) == 0;
  };
  if (!set_address(SIOCSIFADDR, local)) return fail("its address");
  if (!set_address(SIOCSIFDSTADDR, server)) return fail("its peer address");
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return fail("its flags");
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return fail("bringing it up");
  ::close(s);
  return fd;
}

// Turns an IPv4 echo request to `server` into its reply in place; false for anything else.
bool make_reply(std::uint8_t* p, std::size_t n, in_addr server) {
  if (n < 20 || (p[0] >> 4) != 4) return false;
  const std::size_t header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (header < 20 || n < header + 8 || p[9] != IPPROTO_ICMP) return false;
  if (std::memcmp(p + 16, &server, 4) != 0) return false;
  std::uint8_t* icmp = p + header;
  if (icmp[0] != 8 || icmp[1] != 0) return false;
  std::array<std::uint8_t, 4> source{};
  std::memcpy(source.data(), p + 12, 4);
  std::memcpy(p + 12, p + 16, 4);
  std::memcpy(p + 16, source.data(), 4);
  p[8] = 64;  // TTL
  put16(p + 10, 0);
  put16(p + 10, checksum(p, header));
  icmp[0] = 0;  // echo reply
  put16(icmp + 2, 0);
  put16(icmp + 2, checksum(icmp, n - header));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlives the script that started it, even one killed outright.
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) return 1;
  const char* server_text = nullptr;
  const char* local_text = nullptr;
  long delay_ms = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--server") server_text = argv[i + 1];
    else if (a == "--local") local_text = argv[i + 1];
    else if (a == "--ms") delay_ms = std::strtol(argv[i + 1], nullptr, 10);
  }
  in_addr server{}, local{};
  int tun = -1;
  if (server_text != nullptr) {
    std::string why;
    if (!parse(server_text, server) || local_text == nullptr || !parse(local_text, local) || delay_ms < 0) {
      std::fprintf(stderr, "usage: %s [--server ADDRESS --local ADDRESS [--ms N]]\n", argv[0]);
      return 2;
    }
    tun = open_tunnel(local, server, why);
    if (tun >= 0)
      std::printf("its server %s answers pings after %ld ms\n", server_text, delay_ms);
    else
      std::printf("its server %s does not answer pings (%s; needs root or CAP_NET_ADMIN)\n", server_text, why.c_str());
  }
  std::printf("running\n");
  std::fflush(stdout);

  if (tun < 0) {
    for (;;) ::pause();
  }
  std::array<std::uint8_t, 2048> packet{};
  for (;;) {
    const ssize_t n = ::read(tun, packet.data(), packet.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    if (!make_reply(packet.data(), static_cast<std::size_t>(n), server)) continue;
    // One echo at a time: the program sends a game's echoes one after the other.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (::write(tun, packet.data(), static_cast<std::size_t>(n)) != n) continue;
  }
}
