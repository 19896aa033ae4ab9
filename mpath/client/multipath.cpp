#include "mpath/client/multipath.h"

#include "mpath/client/session_loop.h"
#include "mpath/client/socks.h"

namespace mpath::client {

namespace asio = boost::asio;
using asio::ip::tcp;

RelayTable build_relay_table(const std::map<std::string, RelayConfig>& relays) {
  RelayTable table;
  for (const auto& [name, config] : relays) {
    auto record = std::make_shared<RelayRecord>();
    record->addr = config.addr;
    record->server_key = config.server_key;
    table.emplace(name, std::move(record));
  }
  return table;
}

MultipathClient::MultipathClient(RelayTable relays, platform::WatchSender<bool> shutdown_sender,
                                 std::uint16_t socks_port, std::weak_ptr<void> lifetime,
                                 std::shared_ptr<const FrontCounters> front)
    : relays_(std::move(relays)),
      shutdown_sender_(std::move(shutdown_sender)),
      socks_port_(socks_port),
      lifetime_(std::move(lifetime)),
      front_(std::move(front)) {}

std::map<std::string, RelayStats> MultipathClient::relay_stats() const {
  std::map<std::string, RelayStats> out;
  for (const auto& [name, record] : relays_) out.emplace(name, record->stats_copy());
  return out;
}

bool MultipathClient::relay_alive(std::string_view name, bool grace, Instant now) const {
  auto it = relays_.find(std::string(name));
  if (it == relays_.end()) return false;
  const RelayStats stats = it->second->stats_copy();
  if (stats.refused) return false;
  if (stats.last_rx && !at_least(now, *stats.last_rx, ALIVE_WINDOW)) return true;
  return grace;
}

void MultipathClient::shutdown() {
  if (shutdown_sender_) {
    shutdown_sender_->send(true);
    shutdown_sender_.reset();
  }
  relays_.clear();
}

platform::Task<base::Result<MultipathClient>> start_multipath(std::map<std::string, RelayConfig> relays,
                                                              base::Bytes token, std::string socks_password) {
  auto ex = co_await asio::this_coro::executor;

  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  listener.open(tcp::v4(), ec);
  if (!ec) listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  const auto local = ec ? tcp::endpoint() : listener.local_endpoint(ec);
  if (ec) co_return base::error("could not open the local SOCKS5 listener: " + ec.message());

  platform::WatchSender<bool> shutdown_sender(false);
  RelayTable table = build_relay_table(relays);
  std::shared_ptr<void> lifetime = std::make_shared<int>(0);

  std::map<std::string, std::shared_ptr<SessionPort>> sessions;
  for (const auto& [name, record] : table) {
    auto loop = SessionLoop::start(record, token, lifetime);
    if (!loop) co_return base::error("relay " + name + ": " + loop.message());
    for (std::size_t i = 0; i < PATHS_PER_RELAY; ++i) {
      // On failure the paths built so far close with the loop: no task waits on them yet.
      if (auto built = (*loop)->add_path(); !built) co_return base::error("relay " + name + ": " + built.message());
    }
    (*loop)->start_session_task(shutdown_sender.subscribe());
    sessions.emplace(name, std::move(*loop));
  }

  auto shared = std::make_shared<SocksShared>();
  shared->socks_password = std::move(socks_password);
  shared->sessions = std::move(sessions);
  shared->shutdown_receiver.emplace(shutdown_sender.subscribe());
  shared->lifetime = lifetime;
  std::shared_ptr<const FrontCounters> front = shared->counters;
  platform::spawn(asio::make_strand(ex), socks_accept_loop(std::move(listener), std::move(shared)), "socks accept loop");
  std::weak_ptr<void> watch = lifetime;
  co_return MultipathClient(std::move(table), std::move(shutdown_sender), local.port(), std::move(watch),
                            std::move(front));
}

}  // namespace mpath::client
