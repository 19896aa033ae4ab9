#include "tools/service/service.h"

#include "base/digest.h"
#include "base/json.h"
#include "platform/net/ipv4.h"

namespace tools::service {
namespace {

Reply json_reply(int status, const base::Json& body) { return Reply::json(status, base::dump_json(body)); }

Reply account_page() {
  return Reply::text(200,
                     "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarnwick account</title></head>"
                     "<body><h1>Your Tarnwick account</h1></body></html>",
                     "text/html; charset=utf-8");
}

}  // namespace

ServiceStandIn::ServiceStandIn(ServiceOptions options) {
  HttpTestServer::SyncHandler handler = [this](const RecordedRequest& r) { return answer(r); };
  if (options.tls)
    server_ = std::make_unique<HttpTestServer>(std::move(handler), *options.tls, options.address, options.port);
  else
    server_ = std::make_unique<HttpTestServer>(std::move(handler), options.address, options.port);
}

ServiceStandIn::~ServiceStandIn() { stop(); }

void ServiceStandIn::stop() {
  if (server_) server_->stop();
}

std::string ServiceStandIn::base_url() const { return server_->base_url(); }
std::string ServiceStandIn::update_base() const { return base_url() + "/update/"; }

void ServiceStandIn::add_account(Account account) {
  std::lock_guard lock(mutex_);
  accounts_.push_back(std::move(account));
}

void ServiceStandIn::publish(std::string manifest, std::string signature) {
  std::lock_guard lock(mutex_);
  files_["/update/manifest.json"] = std::move(manifest);
  files_["/update/manifest.sig"] = std::move(signature);
}

void ServiceStandIn::put_file(std::string path, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_[std::move(path)] = std::move(bytes);
}

void ServiceStandIn::remove_file(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

void ServiceStandIn::set_ping_ms(std::uint64_t ms) {
  std::lock_guard lock(mutex_);
  ping_ms_ = ms;
}

void ServiceStandIn::set_reply(std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[std::move(path)] = std::move(reply);
}

void ServiceStandIn::clear_reply(const std::string& path) {
  std::lock_guard lock(mutex_);
  replies_.erase(path);
}

std::vector<RecordedRequest> ServiceStandIn::requests() const { return server_->requests(); }

std::vector<RecordedRequest> ServiceStandIn::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->requests())
    if (r.path() == path) out.push_back(r);
  return out;
}

std::vector<std::string> ServiceStandIn::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

Reply ServiceStandIn::answer(const RecordedRequest& request) {
  const std::string path = request.path();
  {
    std::lock_guard lock(mutex_);
    if (auto it = replies_.find(path); it != replies_.end()) return it->second;
  }
  if (path == "/api/launcher/login") return login(request);
  if (path == "/api/client/report") return report(request);
  if (path == "/account" && request.method == "GET") return account_page();
  if (path == "/ping") return ping(request);
  if (request.method == "GET") {
    std::lock_guard lock(mutex_);
    if (auto it = files_.find(path); it != files_.end()) {
      Reply r;
      r.status = 200;
      r.headers.push_back({"Content-Type", path.ends_with(".json") ? "application/json" : "application/octet-stream"});
      r.body = it->second;
      return r;
    }
  }
  return Reply::text(404, "<html><body><h1>404 Not Found</h1></body></html>", "text/html");
}

Reply ServiceStandIn::login(const RecordedRequest& request) {
  if (request.method != "POST") return json_reply(405, {{"ok", false}, {"error", "method_not_allowed"}});
  auto body = base::parse_json_strict(request.body);
  const std::string* email = body ? base::json_string(*body, "email") : nullptr;
  const std::string* password = body ? base::json_string(*body, "password") : nullptr;
  const base::Json* device = body ? base::json_find(*body, "device") : nullptr;
  if (!email || !password || !device || !(device->is_null() || device->is_string()))
    return json_reply(400, {{"ok", false}, {"error", "bad_request"}});

  std::optional<Account> found;
  {
    std::lock_guard lock(mutex_);
    for (const auto& a : accounts_)
      if (a.email == *email && a.password == *password) found = a;
  }
  if (!found) return json_reply(401, {{"ok", false}, {"error", "invalid_credentials"}});
  if (found->error) return json_reply(found->error_status, {{"ok", false}, {"error", *found->error}});
  base::Json answer = {{"ok", true}, {"login", found->login}};
  if (!found->omit_email) answer["email"] = found->email;
  return json_reply(200, answer);
}

Reply ServiceStandIn::report(const RecordedRequest& request) {
  if (request.method != "POST") return json_reply(405, {{"ok", false}, {"error", "method_not_allowed"}});
  const std::string auth = request.header("Authorization");
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& a : accounts_)
      if (auth == "Bearer " + a.login) known = true;
  }
  if (!known) return json_reply(401, {{"ok", false}, {"error", "unauthorized"}});
  auto body = base::parse_json(request.body);
  if (!body || !body->is_object()) return json_reply(400, {{"ok", false}, {"error", "bad_request"}});
  {
    std::lock_guard lock(mutex_);
    reports_.push_back(request.body);
  }
  return json_reply(200, {{"ok", true}});
}

Reply ServiceStandIn::ping(const RecordedRequest& request) {
  if (request.method != "GET") return json_reply(405, {{"ok", false}, {"error", "method_not_allowed"}});
  const auto params = query_values(request.query());
  const auto ip = params.find("ip");
  if (ip == params.end() || !platform::net::parse_ipv4(ip->second)) return json_reply(400, {{"ok", false}, {"error", "bad_request"}});
  std::lock_guard lock(mutex_);
  return json_reply(200, {{"ms", ping_ms_}});
}

std::string manifest_document(const ManifestContent& content) {
  auto opt = [](const auto& v) -> base::Json { return v ? base::Json(*v) : base::Json(nullptr); };
  base::Json app = {{"version", content.version}, {"url", opt(content.url)}, {"size", opt(content.size)},
                    {"notes", opt(content.notes)}, {"sha256", opt(content.sha256)}};
  base::Json doc = {
      {"issued", content.issued},
      {"app", app},
      {"profile",
       {{"sha256", content.profile_sha256.value_or(base::sha256_hex(content.profile_config))},
        {"config", content.profile_config}}},
  };
  if (content.profile_v2_config)
    doc["profileV2"] = {{"sha256", content.profile_v2_sha256.value_or(base::sha256_hex(*content.profile_v2_config))},
                        {"config", *content.profile_v2_config}};
  return base::dump_json(doc);
}

}  // namespace tools::service
