// The service stand-in for the local run: two API bases and the update host on loopback over
// HTTPS, with a certificate authority and a manifest key made for this run. It writes the
// settings file that TARNWICK_SETTINGS names, then serves until it is interrupted.
//
// Accounts come from a file of EMAIL:PASSWORD lines, so that no password shows in the process list.
// With --ping-listen it also plays the relays' ping endpoint there, over plain HTTP as the
// relays serve it, reporting --ping-ms (20) for every game server.
//
//   tarnwick-service --dir DIR [--profile FILE] [--account-file FILE] [--login-file FILE]
//                    [--installer FILE --version VERSION [--notes TEXT]]
//                    [--ping-listen ADDRESS:PORT [--ping-ms N]]
#include <signal.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/json.h"
#include "base/random.h"
#include "base/time.h"
#include "platform/fs/file.h"
#include "tools/service/pki.h"
#include "tools/service/service.h"

namespace {

int usage() {
  std::cerr << "usage: tarnwick-service --dir DIR [--profile FILE] [--account-file FILE] [--login-file FILE]\n"
               "                        [--installer FILE --version VERSION [--notes TEXT]]\n"
               "                        [--ping-listen ADDRESS:PORT [--ping-ms N]]\n";
  return 2;
}

// The whole file; one that cannot be read ends the program with its name.
std::string read_whole(const std::string& path) {
  auto text = platform::fs::read_file(path);
  if (!text) throw std::runtime_error(path + ": cannot be read");
  return std::move(*text);
}

// The file's lines without surrounding blanks, empty ones left out; none without a file.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  if (path.empty()) return lines;
  const std::string text = read_whole(path);
  for (auto line : base::split(text, '\n'))
    if (!base::trim(line).empty()) lines.emplace_back(base::trim(line));
  return lines;
}

// A whole decimal number and nothing else.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, profile_file, installer_file, version, notes, login_file, account_file, ping_listen, ping_ms;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--dir") ok = value(dir);
    else if (a == "--profile") ok = value(profile_file);
    else if (a == "--installer") ok = value(installer_file);
    else if (a == "--version") ok = value(version);
    else if (a == "--notes") ok = value(notes);
    else if (a == "--login-file") ok = value(login_file);
    else if (a == "--account-file") ok = value(account_file);
    else if (a == "--ping-listen") ok = value(ping_listen);
    else if (a == "--ping-ms") ok = value(ping_ms);
    else ok = false;
    if (!ok) return usage();
  }
  if (dir.empty() || installer_file.empty() != version.empty()) return usage();
  std::optional<tools::service::ServiceOptions> ping_options;
  std::uint64_t ping_figure = 20;
  if (!ping_listen.empty()) {
    const auto colon = ping_listen.rfind(':');
    const auto port = colon == std::string::npos ? std::nullopt : whole_number(ping_listen.substr(colon + 1));
    if (!port || *port > 65535) return usage();
    ping_options = tools::service::ServiceOptions{.address = ping_listen.substr(0, colon),
                                                  .port = static_cast<std::uint16_t>(*port)};
  }
  if (!ping_ms.empty()) {
    const auto figure = whole_number(ping_ms);
    if (!figure) return usage();
    ping_figure = *figure;
  }

  // Signals are taken by sigwait below, on this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    auto pki = tools::service::make_test_pki(std::filesystem::path(dir) / "pki");
    tools::service::ManifestSigner signer;
    tools::TlsFiles tls{pki.cert_file.string(), pki.key_file.string()};
    tools::service::ServiceStandIn api0({.tls = tls}), api1({.tls = tls}), update({.tls = tls});
    std::vector<tools::service::ServiceStandIn*> hosts = {&api0, &api1, &update};

    // Relay logins: one line per account from --login-file (so a relay stand-in can be told
    // the same tokens), else made up here.
    const std::vector<std::string> logins = lines_of(login_file);
    const std::vector<std::string> accounts = lines_of(account_file);
    std::size_t n = 0;
    for (const auto& acc : accounts) {
      const auto colon = acc.find(':');
      if (colon == std::string::npos) return usage();
      std::string login;
      if (n < logins.size()) {
        login = logins[n];
      } else {
        auto secret = base::random_bytes(12);
        if (!secret) throw std::runtime_error(secret.message());
        login = "user" + std::to_string(n + 1) + ":" + base::hex_lower(*secret);
      }
      ++n;
      tools::service::Account account{acc.substr(0, colon), acc.substr(colon + 1), std::move(login)};
      for (auto* h : hosts) h->add_account(account);
    }

    tools::service::ManifestContent content;
    content.issued = base::format_utc_seconds(std::chrono::system_clock::now());
    if (!profile_file.empty()) content.profile_config = read_whole(profile_file);
    if (!installer_file.empty()) {
      const std::string installer = read_whole(installer_file);
      const std::string name = "Tarnwick-Setup-" + version + ".exe";
      for (auto* h : hosts) h->put_file("/update/" + name, installer);
      content.version = version;
      content.url = update.update_base() + name;
      content.size = installer.size();
      content.sha256 = base::sha256_hex(installer);
      if (!notes.empty()) content.notes = notes;
    }
    const std::string manifest = tools::service::manifest_document(content);
    const std::string signature = signer.sign(manifest);
    for (auto* h : hosts) h->publish(manifest, signature);

    // A ping endpoint that cannot listen leaves only the relays' figures out.
    std::unique_ptr<tools::service::ServiceStandIn> ping;
    if (ping_options) {
      try {
        ping = std::make_unique<tools::service::ServiceStandIn>(*ping_options);
        ping->set_ping_ms(ping_figure);
        std::cout << "ping endpoint " << ping->base_url() << "/ping, " << ping_figure << " ms" << std::endl;
      } catch (const std::exception& e) {
        std::cout << "no ping endpoint at " << ping_listen << ": " << e.what() << std::endl;
      }
    }

    const base::Json settings = {{"apiBases", {api0.base_url(), api1.base_url()}},
                                 {"updateBase", update.update_base()},
                                 {"manifestKey", signer.public_key_base64()},
                                 {"caFile", pki.ca_file.string()}};
    const auto settings_path = std::filesystem::path(dir) / "settings.json";
    if (auto written = platform::fs::write_file_atomic(settings_path, base::dump_json(settings) + "\n"); !written)
      throw std::runtime_error(settings_path.string() + ": " + written.message());
    std::cout << "TARNWICK_SETTINGS=" << settings_path.string() << std::endl;
    std::cout << "api bases " << api0.base_url() << " " << api1.base_url() << ", update host "
              << update.update_base() << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);
    for (auto* h : hosts) h->stop();
    if (ping) ping->stop();
  } catch (const std::exception& e) {
    std::cerr << "tarnwick-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
