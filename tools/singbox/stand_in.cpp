#include "tools/singbox/stand_in.h"

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "platform/fs/file.h"

namespace tools::singbox {
namespace {

Reply json_reply(int status, const base::Json& body) { return Reply::json(status, base::dump_json(body)); }

Reply message_reply(int status, std::string message) { return json_reply(status, base::Json{{"message", message}}); }

std::string content_type(const std::filesystem::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"},         {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".woff2", "font/woff2"},              {".txt", "text/plain"},
  };
  auto it = types.find(path.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

// The rule's matchers the stand-in reads; keys that only act on a match are no matchers.
RouteRule read_rule(const base::Json& rule) {
  RouteRule out;
  for (const auto& [key, value] : rule.items()) {
    if (key == "outbound") {
      if (value.is_string()) out.outbound = value.get<std::string>();
    } else if (key == "process_name") {
      const auto names = value.is_array() ? value : base::Json::array({value});
      for (const auto& n : names)
        if (n.is_string()) out.process_names.push_back(n.get<std::string>());
      out.other_matchers |= out.process_names.empty();
    } else if (key == "network" && value.is_string()) {
      out.network = value.get<std::string>();
    } else if (key == "port") {
      const auto ports = value.is_array() ? value : base::Json::array({value});
      for (const auto& p : ports)
        if (p.is_number_integer()) out.ports.push_back(p.get<std::int64_t>());
      out.other_matchers |= out.ports.empty();
    } else if (key != "action" && key != "override_port" && key != "override_address") {
      out.other_matchers = true;
    }
  }
  return out;
}

bool rule_holds(const RouteRule& rule, const base::Json& metadata) {
  if (rule.other_matchers || rule.outbound.empty()) return false;
  if (rule.process_names.empty() && !rule.network && rule.ports.empty()) return false;
  auto text = [&](const char* key) {
    const auto* v = base::json_string(metadata, key);
    return v != nullptr ? *v : std::string();
  };
  const std::string process = text("process");
  if (!rule.process_names.empty() &&
      std::find(rule.process_names.begin(), rule.process_names.end(), process) == rule.process_names.end())
    return false;
  if (rule.network && text("network") != *rule.network) return false;
  if (!rule.ports.empty()) {
    std::int64_t port = -1;
    try {
      port = std::stoll(text("destinationPort"));
    } catch (...) {
    }
    if (std::find(rule.ports.begin(), rule.ports.end(), port) == rule.ports.end()) return false;
  }
  return true;
}

}  // namespace

std::string clash_type(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"selector", "Selector"},       {"urltest", "URLTest"},   {"direct", "Direct"},     {"block", "Reject"},
      {"dns", "DNS"},                 {"socks", "SOCKS"},       {"http", "HTTP"},         {"shadowsocks", "Shadowsocks"},
      {"vmess", "VMess"},             {"trojan", "Trojan"},     {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"},
      {"vless", "VLESS"},             {"wireguard", "WireGuard"}, {"tuic", "TUIC"},
  };
  auto it = names.find(type);
  return it == names.end() ? std::string(type) : it->second;
}

base::Result<RunConfig> read_run_config(const base::Json& config) {
  if (!config.is_object()) return base::error("decode config: not a JSON object");
  RunConfig out;
  if (const auto* exp = base::json_object(config, "experimental")) {
    if (const auto* api = base::json_object(*exp, "clash_api")) {
      if (const auto* c = base::json_string(*api, "external_controller")) out.controller = *c;
      if (const auto* s = base::json_string(*api, "secret")) out.secret = *s;
      if (const auto* ui = base::json_string(*api, "external_ui")) out.external_ui = *ui;
    }
  }
  // Like sing-box, outbounds without a "direct" one still get it.
  if (const auto* list = base::json_array(config, "outbounds")) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto& ob = (*list)[i];
      const auto* type = base::json_string(ob, "type");
      const auto* tag = base::json_string(ob, "tag");
      const std::string where = "initialize outbound[" + std::to_string(i) + "]";
      if (type == nullptr) return base::error(where + ": missing type");
      const std::string name = tag ? *tag : std::to_string(i);
      if (out.outbounds.count(name) != 0) return base::error(where + ": duplicate outbound tag: " + name);
      Outbound o;
      o.type = *type;
      if (o.type == "selector") {
        if (const auto* members = base::json_array(ob, "outbounds")) {
          for (const auto& m : *members)
            if (m.is_string()) o.members.push_back(m.get<std::string>());
        }
        if (o.members.empty()) return base::error(where + ": missing tags");
        const auto* def = base::json_string(ob, "default");
        o.now = def ? *def : o.members.front();
      }
      out.order.push_back(name);
      out.outbounds.emplace(name, std::move(o));
    }
  }
  if (const auto* route = base::json_object(config, "route")) {
    if (const auto* rules = base::json_array(*route, "rules"))
      for (const auto& rule : *rules)
        if (rule.is_object()) out.rules.push_back(read_rule(rule));
    if (const auto* final = base::json_string(*route, "final")) out.final_outbound = *final;
  }
  if (out.final_outbound.empty() && !out.order.empty()) out.final_outbound = out.order.front();
  if (out.outbounds.count("direct") == 0) {
    out.order.push_back("direct");
    out.outbounds.emplace("direct", Outbound{"direct", {}, {}});
  }
  for (const auto& name : out.order) {
    const auto& o = out.outbounds.at(name);
    for (const auto& m : o.members) {
      if (out.outbounds.count(m) == 0) return base::error("initialize outbound[" + name + "]: outbound not found: " + m);
    }
    if (o.type == "selector" && std::find(o.members.begin(), o.members.end(), o.now) == o.members.end())
      return base::error("initialize outbound[" + name + "]: default outbound not found: " + o.now);
  }
  return out;
}

ClashApi::ClashApi(RunConfig config, std::filesystem::path script_path)
    : config_(std::move(config)), script_path_(std::move(script_path)) {}

base::Json ClashApi::script() const {
  if (script_path_.empty()) return base::Json::object();
  auto text = platform::fs::read_file(script_path_);
  if (!text) return base::Json::object();
  auto doc = base::parse_json(*text);
  return doc && doc->is_object() ? *doc : base::Json::object();
}

Reply ClashApi::handle(const RecordedRequest& request) {
  Reply reply = [&]() -> Reply {
    if (request.method == "OPTIONS") return Reply::text(204, "");
    const std::string path = request.path();
    // The dashboard is a page the browser loads by address: it carries no authorisation.
    if (path == "/ui") return Reply::redirect(301, "/ui/");
    if (path.rfind("/ui/", 0) == 0) return ui_file(std::string_view(path).substr(4));

    if (!config_.secret.empty() && request.header("Authorization") != "Bearer " + config_.secret)
      return message_reply(401, "Unauthorized");

    if (path == "/version" && request.method == "GET")
      return json_reply(200, {{"meta", true}, {"premium", true}, {"version", "sing-box stand-in"}});
    if (path == "/proxies" && request.method == "GET") return proxies();
    if (path == "/connections" && request.method == "GET") return connections();
    if (path.rfind("/proxies/", 0) == 0) {
      std::string rest = path.substr(9);
      const bool is_delay = rest.size() > 6 && rest.compare(rest.size() - 6, 6, "/delay") == 0;
      if (is_delay) rest.resize(rest.size() - 6);
      auto name = base::percent_decode(rest);
      if (!name || name->empty()) return message_reply(400, "Body invalid");
      if (is_delay && request.method == "GET") return delay(*name, request.query());
      if (!is_delay && request.method == "GET") return proxy(*name);
      if (!is_delay && request.method == "PUT") return select(*name, request.body);
      return message_reply(405, "Method not allowed");
    }
    return message_reply(404, "Resource not found");
  }();
  // Pages on other origins may call the API, as they may with sing-box.
  reply.headers.push_back({"Access-Control-Allow-Origin", "*"});
  reply.headers.push_back({"Access-Control-Allow-Headers", "Authorization, Content-Type"});
  reply.headers.push_back({"Access-Control-Allow-Methods", "GET, PUT, PATCH, DELETE, OPTIONS"});
  return reply;
}

base::Json ClashApi::proxy_json(const std::string& name) const {
  const Outbound& o = config_.outbounds.at(name);
  base::Json j{{"name", name}, {"type", clash_type(o.type)}, {"udp", true}, {"history", base::Json::array()}};
  if (o.type == "selector") {
    j["all"] = o.members;
    j["now"] = o.now;
  }
  return j;
}

Reply ClashApi::proxies() {
  std::lock_guard lock(mutex_);
  base::Json all = base::Json::object();
  for (const auto& name : config_.order) all[name] = proxy_json(name);
  return json_reply(200, {{"proxies", all}});
}

Reply ClashApi::proxy(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (config_.outbounds.count(name) == 0) return message_reply(404, "Resource not found");
  return json_reply(200, proxy_json(name));
}

Reply ClashApi::select(const std::string& name, const std::string& body) {
  auto doc = base::parse_json(body);
  const std::string* member = doc ? base::json_string(*doc, "name") : nullptr;
  if (member == nullptr) return message_reply(400, "Body invalid");
  std::lock_guard lock(mutex_);
  auto it = config_.outbounds.find(name);
  if (it == config_.outbounds.end()) return message_reply(404, "Resource not found");
  Outbound& o = it->second;
  if (o.type != "selector") return message_reply(400, "Must be a Selector");
  if (std::find(o.members.begin(), o.members.end(), *member) == o.members.end())
    return message_reply(400, "Selector update error: not found");
  o.now = *member;
  return Reply::text(204, "");
}

Reply ClashApi::delay(const std::string& name, const std::string& query) {
  const auto params = query_values(query);
  auto timeout = params.find("timeout");
  auto url = params.find("url");
  if (timeout == params.end() || url == params.end() || url->second.empty()) return message_reply(400, "Body invalid");
  try {
    if (std::stol(timeout->second) <= 0) return message_reply(400, "Body invalid");
  } catch (...) {
    return message_reply(400, "Body invalid");
  }

  std::vector<std::string> chain;
  {
    std::lock_guard lock(mutex_);
    if (config_.outbounds.count(name) == 0) return message_reply(404, "Resource not found");
    std::set<std::string> seen;
    std::string at = name;
    while (seen.insert(at).second) {
      chain.push_back(at);
      const Outbound& o = config_.outbounds.at(at);
      if (o.type != "selector") break;
      at = o.now;
    }
  }

  const base::Json answers = script().value("delay", base::Json::object());
  base::Json answer = 200;
  for (const auto& tag : chain) {
    if (answers.is_object() && answers.contains(tag)) {
      answer = answers.at(tag);
      break;
    }
  }
  int status = 200;
  long late_ms = 0;
  if (answer.is_number_integer()) {
    status = answer.get<int>();
  } else if (answer.is_object()) {
    status = answer.value("status", 200);
    late_ms = answer.value("delayMs", 0L);
  }
  Reply reply;
  if (status >= 200 && status <= 299) {
    reply = json_reply(status, {{"delay", 1 + late_ms}});
  } else if (status == 503) {
    reply = message_reply(status, "dial: connection refused");
  } else if (status == 504) {
    reply = message_reply(status, "Timeout");
  } else {
    reply = message_reply(status, "An error occurred in the delay test");
  }
  reply.delay = std::chrono::milliseconds(late_ms);
  return reply;
}

// The outbounds a connection passes, the final one first and the group its rule names last.
base::Json ClashApi::chains_of(const base::Json& metadata) const {
  std::string at = config_.final_outbound.empty() ? "direct" : config_.final_outbound;
  for (const auto& rule : config_.rules) {
    if (rule_holds(rule, metadata)) {
      at = rule.outbound;
      break;
    }
  }
  std::vector<std::string> chain;
  std::set<std::string> seen;
  while (config_.outbounds.count(at) != 0 && seen.insert(at).second) {
    chain.push_back(at);
    const Outbound& o = config_.outbounds.at(at);
    if (o.type != "selector") break;
    at = o.now;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

Reply ClashApi::connections() {
  const base::Json s = script();
  base::Json list = s.value("connections", base::Json::array());
  if (!list.is_array()) list = base::Json::array();
  std::uint64_t up = 0, down = 0;
  for (auto& c : list) {
    if (!c.is_object()) continue;
    if (!c.contains("chains")) {
      const base::Json metadata = c.value("metadata", base::Json::object());
      std::lock_guard lock(mutex_);
      c["chains"] = chains_of(metadata.is_object() ? metadata : base::Json::object());
    }
    up += c.value("upload", std::uint64_t{0});
    down += c.value("download", std::uint64_t{0});
  }
  return json_reply(200, {{"connections", list},
                          {"downloadTotal", s.value("downloadTotal", down)},
                          {"uploadTotal", s.value("uploadTotal", up)},
                          {"memory", 0}});
}

Reply ClashApi::ui_file(std::string_view rest) {
  if (!config_.external_ui) return message_reply(404, "Resource not found");
  auto decoded = base::percent_decode(rest);
  if (!decoded) return message_reply(400, "Body invalid");
  std::filesystem::path relative = decoded->empty() ? std::filesystem::path("index.html") : std::filesystem::path(*decoded);
  // Only files inside the UI folder are served.
  for (const auto& part : relative) {
    if (part == ".." || part.is_absolute() || part == "/") return message_reply(404, "Resource not found");
  }
  std::filesystem::path file = *config_.external_ui / relative;
  if (std::filesystem::is_directory(file)) file /= "index.html";
  auto body = platform::fs::read_file(file);
  if (!body) return message_reply(404, "Resource not found");
  return Reply::text(200, std::move(*body), content_type(file));
}

}  // namespace tools::singbox
