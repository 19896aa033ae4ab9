// Test support for the session monitor, the selector sync, the game probes and the report: a
// fake of sing-box's Clash API on loopback whose selectors, delay answers and connection list
// the test sets, a relay "/ping" endpoint, a multipath client whose relay statistics the test
// writes, and a fixture with a boost run that the test makes the current one.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "mpath/client/multipath.h"
#include "platform/runtime/watch.h"
#include "src/state/boost.h"
#include "tests/launcher_support.h"
#include "tools/common/http_test_server.h"

namespace monitor_test {

// The request's path with its escapes decoded (as it stands when one is broken).
inline std::string decoded_path(const tools::RecordedRequest& r) {
  const std::string path = r.path();
  return base::percent_decode(path).value_or(path);
}

// The Clash API as the engine uses it: bearer secret, "/proxies", "/proxies/<name>" GET and
// PUT, "/proxies/<name>/delay", "/connections".
class FakeClash {
 public:
  struct Selector {
    std::string now;
    std::vector<std::string> all;
  };

  explicit FakeClash(std::string secret)
      : secret_(std::move(secret)),
        server_([this](const tools::RecordedRequest& r) { return handle(r); }) {}

  std::string controller() const { return server_.base_url(); }

  void set_selector(const std::string& name, std::string now, std::vector<std::string> all) {
    std::lock_guard lock(mutex_);
    selectors_[name] = Selector{std::move(now), std::move(all)};
  }
  std::optional<std::string> now_of(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = selectors_.find(name);
    if (it == selectors_.end()) return std::nullopt;
    return it->second.now;
  }
  // Delay tests answer 200 for these outbounds and 504 (sing-box's time-out) for the others.
  void set_delay_ok(const std::string& outbound, bool ok) {
    std::lock_guard lock(mutex_);
    delay_ok_[outbound] = ok;
  }
  // Switches of this selector are refused.
  void refuse_switch(const std::string& name) {
    std::lock_guard lock(mutex_);
    refused_.push_back(name);
  }
  // The body of "/connections" (default: no connections).
  void set_connections(std::string body) {
    std::lock_guard lock(mutex_);
    connections_ = std::move(body);
  }
  // Called, without the fake's lock, for every request before it is answered.
  void on_request(std::function<void(const tools::RecordedRequest&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  std::vector<tools::RecordedRequest> requests() const { return server_.requests(); }
  // Requests of that method whose decoded path is `path`.
  std::size_t count(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == method && decoded_path(r) == path;
    return n;
  }
  // Decoded paths of the delay tests, in order.
  std::vector<std::string> delay_tests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      auto p = decoded_path(r);
      if (p.size() > 6 && p.substr(p.size() - 6) == "/delay") out.push_back(p.substr(9, p.size() - 15));
    }
    return out;
  }
  // The members that PUT requests asked for, as "selector=member".
  std::vector<std::string> switches() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.method != "PUT") continue;
      auto body = base::parse_json(r.body);
      out.push_back(decoded_path(r).substr(9) + "=" + (body ? body->value("name", "") : ""));
    }
    return out;
  }

 private:
  tools::Reply handle(const tools::RecordedRequest& r) {
    std::function<void(const tools::RecordedRequest&)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(r);

    std::lock_guard lock(mutex_);
    if (r.header("Authorization") != "Bearer " + secret_) return tools::Reply::text(401, "");
    const std::string path = decoded_path(r);
    if (path == "/connections") return tools::Reply::json(200, connections_);
    if (path == "/proxies") {
      base::Json proxies = base::Json::object();
      for (const auto& [name, s] : selectors_) proxies[name] = selector_json(s);
      return tools::Reply::json(200, base::dump_json(base::Json{{"proxies", proxies}}));
    }
    const std::string prefix = "/proxies/";
    if (path.rfind(prefix, 0) != 0) return tools::Reply::text(404, "");
    std::string name = path.substr(prefix.size());
    if (name.size() > 6 && name.substr(name.size() - 6) == "/delay") {
      name.resize(name.size() - 6);
      auto it = delay_ok_.find(name);
      if (it != delay_ok_.end() && it->second) return tools::Reply::json(200, R"({"delay":12})");
      return tools::Reply::json(504, R"({"message":"Timeout"})");
    }
    auto it = selectors_.find(name);
    if (it == selectors_.end()) return tools::Reply::json(404, R"({"message":"Resource not found"})");
    if (r.method == "GET") return tools::Reply::json(200, base::dump_json(selector_json(it->second)));
    if (r.method == "PUT") {
      auto body = base::parse_json(r.body);
      const std::string member = body ? body->value("name", "") : "";
      bool listed = false;
      for (const auto& m : it->second.all) listed = listed || m == member;
      bool refused = false;
      for (const auto& n : refused_) refused = refused || n == name;
      if (!listed || refused) return tools::Reply::json(400, R"({"message":"Selector update error"})");
      it->second.now = member;
      return tools::Reply::text(204, "");
    }
    return tools::Reply::text(405, "");
  }

  static base::Json selector_json(const Selector& s) {
    return base::Json{{"type", "Selector"}, {"now", s.now}, {"all", s.all}};
  }

  std::string secret_;
  mutable std::mutex mutex_;
  std::map<std::string, Selector> selectors_;
  std::map<std::string, bool> delay_ok_;
  std::vector<std::string> refused_;
  std::string connections_ = R"({"connections":[]})";
  std::function<void(const tools::RecordedRequest&)> hook_;
  tools::HttpTestServer server_;
};

// A relay's "/ping" endpoint answering with a fixed body.
class FakeRelayPing {
 public:
  explicit FakeRelayPing(std::string body)
      : server_([body](const tools::RecordedRequest&) { return tools::Reply::json(200, body); }) {}
  // The address as ping_addresses holds it: "127.0.0.1:<port>".
  std::string address() const { return server_.address() + ":" + std::to_string(server_.port()); }
  std::vector<tools::RecordedRequest> requests() const { return server_.requests(); }

 private:
  tools::HttpTestServer server_;
};

// A multipath client with no sockets and no tasks: only its relay table, whose statistics the
// test writes.
class StatsClient {
 public:
  explicit StatsClient(const std::vector<std::string>& relays) {
    for (const auto& name : relays) table_[name] = std::make_shared<mpath::client::RelayRecord>();
    client_ = std::make_shared<mpath::client::MultipathClient>(table_, platform::WatchSender<bool>(false), 0,
                                                               std::weak_ptr<void>());
  }
  std::shared_ptr<mpath::client::MultipathClient> client() const { return client_; }
  template <class F>
  void edit(const std::string& relay, F&& f) {
    auto& record = *table_.at(relay);
    std::lock_guard lock(record.stats_mutex);
    f(record.stats);
  }

 private:
  mpath::client::RelayTable table_;
  std::shared_ptr<mpath::client::MultipathClient> client_;
};

// An application with a boost run of its own, set up by hand as a successful start leaves it:
// the test makes the run current (`s.run = run`) together with the rest of the state it needs.
class RunFixture : public launcher_test::AppFixture {
 protected:
  // The application fixture lets go of it at the end: the state holds the run and the run holds
  // the application.
  std::shared_ptr<tarnwick::BoostRun> run = std::make_shared<tarnwick::BoostRun>(app);
};

}  // namespace monitor_test
