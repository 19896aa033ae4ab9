// The relay stand-in as a program, for the local run and for tests that want a separate
// process. It prints its public key (PEM) and "listening <address>:<port>", then takes
// commands on standard input, one a line:
//   silent on|off    refuse on|off    drop <n>|off    keepalive    stats    quit
//
// Usage: tarnwick-relay [--listen ADDRESS | --free-loopback] [--port PORT] [--token-file FILE]...
//                       [--cookie] [--forward [HOST:PORT]] [--key FILE] [--key-out FILE]
// --free-loopback listens on the first of 127.0.0.1, 127.0.0.2, ... whose port is free.
// --key keeps the key pair in FILE (made owner-only when missing), so that a restarted relay has
// the same key; --key-out writes the public key (PEM) there.
// Each line of a token file is one accepted login token. Tokens are not taken on the command
// line, where other users of the machine could read them.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "mpath/client/constants.h"
#include "platform/fs/file.h"
#include "tools/relay/relay_stand_in.h"

namespace {

int usage(const std::string& why) {
  std::cerr << "tarnwick-relay: " << why << "\n"
            << "usage: tarnwick-relay [--listen ADDRESS | --free-loopback] [--port PORT] [--token-file FILE]...\n"
            << "                      [--cookie] [--forward [HOST:PORT]] [--key FILE] [--key-out FILE]\n";
  return 2;
}

bool parse_endpoint(const std::string& text, boost::asio::ip::udp::endpoint& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(text.substr(0, colon), ec);
  if (ec) return false;
  try {
    const int port = std::stoi(text.substr(colon + 1));
    if (port <= 0 || port > 65535) return false;
    out = {addr, static_cast<unsigned short>(port)};
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tools::relay::RelayOptions options;
  options.keep_received = false;  // nobody reads them here
  std::string address = "127.0.0.1";
  int port = mpath::client::RELAY_UDP_PORT;
  std::string key_out;
  std::string key_file;
  bool free_loopback = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--listen") {
      auto v = next();
      if (!v) return usage("--listen needs an address");
      address = *v;
    } else if (arg == "--port") {
      auto v = next();
      if (!v) return usage("--port needs a number");
      port = std::atoi(v->c_str());
    } else if (arg == "--token-file") {
      auto v = next();
      if (!v) return usage("--token-file needs a file");
      std::ifstream in(*v);
      if (!in) return usage("cannot read the token file " + *v);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) options.tokens.push_back(line);
      }
    } else if (arg == "--free-loopback") {
      free_loopback = true;
    } else if (arg == "--cookie") {
      options.cookie_first = true;
    } else if (arg == "--forward") {
      options.mode = tools::relay::DataMode::forward;
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        boost::asio::ip::udp::endpoint target;
        if (!parse_endpoint(argv[++i], target)) return usage("--forward takes ADDRESS:PORT");
        options.forward_target = target;
      }
    } else if (arg == "--key") {
      auto v = next();
      if (!v) return usage("--key needs a file");
      key_file = *v;
    } else if (arg == "--key-out") {
      auto v = next();
      if (!v) return usage("--key-out needs a file");
      key_out = *v;
    } else {
      return usage("unknown argument " + arg);
    }
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(address, ec);
  if (ec || port < 0 || port > 65535) return usage("bad listen address or port");
  options.listen = {addr, static_cast<unsigned short>(port)};
  if (!key_file.empty()) {
    auto key = tools::relay::key_pair_in_file(key_file);
    if (!key) {
      std::cerr << key.message() << "\n";
      return 1;
    }
    options.key = *key;
  }

  auto relay = free_loopback ? tools::relay::RelayStandIn::start_on_free_loopback(std::move(options))
                             : tools::relay::RelayStandIn::start(std::move(options));
  if (!relay) {
    std::cerr << relay.message() << "\n";
    return 1;
  }
  const std::string pem = (*relay)->public_key_pem();
  if (!key_out.empty()) (void)platform::fs::write_file_atomic(key_out, pem);
  const auto ep = (*relay)->endpoint();
  std::cout << pem << "listening " << ep.address().to_string() << ":" << ep.port() << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string cmd, value;
    words >> cmd >> value;
    if (cmd == "silent") {
      (*relay)->set_silent(value == "on");
    } else if (cmd == "refuse") {
      (*relay)->set_refuse(value == "on");
    } else if (cmd == "drop") {
      if (value == "off") {
        (*relay)->set_drop_client(std::nullopt);
      } else {
        (*relay)->set_drop_client(static_cast<std::size_t>(std::atoi(value.c_str())));
      }
    } else if (cmd == "keepalive") {
      (*relay)->send_keepalives();
    } else if (cmd == "stats") {
      const auto c = (*relay)->counters();
      std::cout << "key-agreements " << c.key_agreements << " hellos " << c.hellos << " cookies " << c.cookies_sent << " accepts " << c.accepts_sent
                << " refuses " << c.refuses_sent << " sessions " << c.sessions << " data-in " << c.data_received
                << " data-out " << c.data_sent << " duplicates " << c.duplicates << " pings " << c.pings << std::endl;
    } else if (cmd == "quit") {
      break;
    } else if (!cmd.empty()) {
      std::cout << "unknown command " << cmd << std::endl;
    }
  }
  return 0;
}
