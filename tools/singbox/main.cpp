// The sing-box stand-in as a program, run exactly as the launcher runs sing-box:
//   sing-box run -c <configuration>
// It logs in sing-box's manner (levels in colour) on standard output and error, serves the
// Clash API at the configuration's controller address and runs until it is killed, or ends by
// itself as its script says (see stand_in.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "platform/fs/file.h"
#include "tools/common/http_test_server.h"
#include "tools/singbox/stand_in.h"

namespace {

namespace fs = std::filesystem;
using tools::singbox::ClashApi;

// One write per line, so lines of the two streams never mix.
void emit(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void info(int fd, const std::string& text) { emit(fd, "\x1b[36mINFO\x1b[0m[0000] " + text + "\n"); }

[[noreturn]] void fatal(const std::string& text) {
  emit(STDERR_FILENO, "\x1b[31mFATAL\x1b[0m[0000] " + text + "\n");
  ::_exit(1);
}

long script_ms(const base::Json& script, const char* key) {
  const auto* v = base::json_find(script, key);
  return v != nullptr && v->is_number_integer() ? v->get<long>() : 0;
}

// The run's number (0 for the first) in the record file, after appending this run to it.
std::size_t record_run(const base::Json& script, int argc, char** argv, const base::Json& config) {
  const auto* path = base::json_string(script, "record");
  if (path == nullptr) return 0;
  std::size_t before = 0;
  if (auto text = platform::fs::read_file(*path)) {
    for (char c : *text) before += c == '\n';
  }
  base::Json args = base::Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::error_code ec;
  base::Json line{{"args", args}, {"cwd", fs::current_path(ec).string()}, {"config", config}, {"pid", ::getpid()}};
  struct stat st {};
  if (argc >= 4 && ::stat(argv[3], &st) == 0) line["mode"] = st.st_mode & 07777;
  // The record holds the whole configuration, secrets included: readable by its owner only.
  const platform::fs::UniqueFd out(::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (out) emit(out.get(), base::dump_json(line) + "\n");
  return before;
}

bool tun_fails(const base::Json& script, std::size_t run) {
  const auto* v = base::json_find(script, "tunFailures");
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_unsigned()) return run < v->get<std::size_t>();
  return false;
}

// Host and port of "host:port" ("[v6]:port" too).
bool split_controller(const std::string& text, std::string& host, std::uint16_t& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  try {
    const int p = std::stoi(text.substr(colon + 1));
    if (p < 0 || p > 65535) return false;
    port = static_cast<std::uint16_t>(p);
  } catch (...) {
    return false;
  }
  return true;
}

// Listens at the controller address and never accepts: connections are made (the system
// completes them) but no request is ever answered.
void serve_silently(const std::string& host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    fatal("start service: start clash api server: invalid address " + host);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0)
    fatal("start service: start clash api server: listen tcp " + host + ":" + std::to_string(port) + ": " +
          std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c") {
    emit(STDERR_FILENO, "usage: sing-box run -c <configuration>\n");
    return 2;
  }
  const fs::path config_path = argv[3];

  fs::path script_path;
  base::Json script = base::Json::object();
  if (const char* env = std::getenv(std::string(tools::singbox::SCRIPT_ENV).c_str()); env != nullptr && *env) {
    script_path = env;
    auto text = platform::fs::read_file(script_path);
    auto doc = text ? base::parse_json(*text) : base::Result<base::Json>(base::error("unreadable"));
    if (!doc || !doc->is_object()) fatal("read script " + script_path.string() + ": not a JSON object");
    script = *doc;
  }

  // Started before it may read its configuration: a test holds it back to see what is done with
  // the file meanwhile.
  if (const auto* gate = base::json_string(script, "readConfigAfter")) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (!fs::exists(*gate, ec) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  auto text = platform::fs::read_file(config_path);
  if (!text) fatal("decode config at " + config_path.string() + ": open " + config_path.string() + ": no such file or directory");
  auto doc = base::parse_json(*text);
  const std::size_t run = record_run(script, argc, argv, doc ? *doc : base::Json());
  if (!doc) fatal("decode config at " + config_path.string() + ": " + doc.message());
  auto config = tools::singbox::read_run_config(*doc);
  if (!config) fatal("create service: " + config.message());

  if (const auto* lines = base::json_array(script, "lines")) {
    for (const auto& line : *lines) {
      const std::string stream = line.value("stream", "stdout");
      emit(stream == "stderr" ? STDERR_FILENO : STDOUT_FILENO, line.value("text", "") + "\n");
    }
  }
  info(STDERR_FILENO, "router: updated default interface");

  if (tun_fails(script, run)) {
    fatal("start service: start inbound/tun[tun-in]: configure tun interface: operation not permitted");
  }

  if (const auto* code = base::json_find(script, "exitCode"); code != nullptr && code->is_number_integer()) {
    const int exit_code = code->get<int>();
    const long after = script_ms(script, "exitAfterMs");
    const std::string final_text = script.value("finalText", "");
    // At once: before the API could answer.
    if (after <= 0) {
      if (!final_text.empty()) emit(STDOUT_FILENO, final_text);
      ::_exit(exit_code);
    }
    std::thread([exit_code, after, final_text] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      if (!final_text.empty()) emit(STDOUT_FILENO, final_text);
      ::_exit(exit_code);
    }).detach();
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(script_ms(script, "apiDelayMs")));

  std::string host;
  std::uint16_t port = 0;
  if (!split_controller(config->controller, host, port))
    fatal("start service: start clash api server: invalid address " + config->controller);
  const std::string controller = config->controller;
  if (script.value("apiSilent", false)) {
    serve_silently(host, port);
    info(STDOUT_FILENO, "sing-box started (0.01s)");
    for (;;) ::pause();
  }
  auto api = std::make_shared<ClashApi>(std::move(*config), script_path);
  std::unique_ptr<tools::HttpTestServer> server;
  try {
    server = std::make_unique<tools::HttpTestServer>(
        tools::HttpTestServer::SyncHandler([api](const tools::RecordedRequest& r) { return api->handle(r); }), host,
        port);
  } catch (const std::exception& e) {
    fatal("start service: start clash api server: listen tcp " + controller + ": " + e.what());
  }
  info(STDERR_FILENO, "clash-api: restful api listening at " + server->address() + ":" + std::to_string(server->port()));
  info(STDOUT_FILENO, "sing-box started (0.01s)");

  for (;;) ::pause();
}
