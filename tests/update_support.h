// A small world for the update and sign-in tests: the launcher record over a temporary data
// folder, a recording frame, recording boost actions, and three HTTPS service stand-ins for the
// two API bases and the update host, with a manifest key made for the run.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/frame/fake_frame.h"
#include "platform/runtime/runtime.h"
#include "src/state/actions.h"
#include "src/state/app.h"
#include "src/state/launcher.h"
#include "tools/service/pki.h"
#include "tools/service/service.h"

namespace test_support {

// The boost as the sign-in and the installer reach it, counted.
class RecordingActions : public tarnwick::Actions {
 public:
  mutable std::atomic<int> starts{0};
  mutable std::atomic<int> stops{0};
  platform::Task<void> start_boost(tarnwick::App) const override {
    ++starts;
    co_return;
  }
  void stop_boost(const tarnwick::App&) const override { ++stops; }
};

inline std::filesystem::path fresh_dir(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::temp_directory_path() /
             ("tw-" + tag + "-" + std::to_string(::getpid()) + "-" + (info ? info->name() : "suite"));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class ServiceWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir() = fresh_dir("pki");
    pki() = tools::service::make_test_pki(pki_dir());
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(pki_dir()); }
  static std::filesystem::path& pki_dir() {
    static std::filesystem::path d;
    return d;
  }
  static tools::service::TestPki& pki() {
    static tools::service::TestPki p;
    return p;
  }
  static tools::service::ServiceOptions tls() {
    return {.tls = tools::TlsFiles{pki().cert_file.string(), pki().key_file.string()}};
  }

  platform::Runtime rt{2};
  std::filesystem::path dir = fresh_dir("world");
  std::shared_ptr<platform::FakeFrame> frame = std::make_shared<platform::FakeFrame>();
  std::shared_ptr<RecordingActions> actions = std::make_shared<RecordingActions>();
  tarnwick::App app{frame, rt.executor(), actions};
  std::shared_ptr<tarnwick::Launcher> launcher = std::make_shared<tarnwick::Launcher>();
  tools::service::ManifestSigner signer;
  tools::service::ServiceStandIn api0{tls()}, api1{tls()}, update_host{tls()};

  void SetUp() override {
    launcher->base_dir = dir / "base";
    launcher->data_dir = dir / "data";
    std::filesystem::create_directories(launcher->base_dir);
    std::filesystem::create_directories(launcher->data_dir);
    launcher->settings.api_bases = {api0.base_url(), api1.base_url()};
    launcher->settings.update_base = update_host.update_base();
    launcher->settings.manifest_key = signer.public_key_base64();
    launcher->settings.ca_file = pki().ca_file.string();
    app.set_launcher(launcher);
  }
  void TearDown() override {
    api0.stop();
    api1.stop();
    update_host.stop();
    std::filesystem::remove_all(dir);
  }

  std::string publish(tools::service::ServiceStandIn& host, const tools::service::ManifestSpec& spec) {
    const std::string doc = tools::service::manifest_document(spec);
    host.publish(doc, signer.sign(doc));
    return doc;
  }

  void run(platform::Task<void> task) { rt.block_on(std::move(task)); }

  tarnwick::LauncherState state() { return launcher->inner.with([](tarnwick::LauncherState& s) { return s; }); }
  template <class F>
  void change_state(F fn) {
    launcher->inner.with(fn);
  }

  // The delivered page messages of one "type", parsed.
  std::vector<base::Json> messages(std::string_view type) {
    std::vector<base::Json> out;
    for (const auto& text : frame->delivered()) {
      auto j = base::parse_json(text);
      if (j && j->is_object() && j->value("type", "") == type) out.push_back(*j);
    }
    return out;
  }
};

}  // namespace test_support
