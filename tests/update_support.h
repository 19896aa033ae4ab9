// A small world for the update and sign-in tests: the launcher record over a temporary data
// folder, a recording frame, the fakes of launcher_test::AppFixture, and three HTTPS service
// stand-ins for the two API bases and the update host, with a manifest key made for the run.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/runtime/runtime.h"
#include "src/state/app.h"
#include "src/state/launcher.h"
#include "tests/launcher_support.h"
#include "tests/test_common.h"
#include "tools/service/pki.h"
#include "tools/service/service.h"

namespace test_support {

using test_common::read_file;
using test_common::write_file;

class ServiceWorld : public launcher_test::AppFixture {
 protected:
  static void SetUpTestSuite() {
    pki_dir() = std::make_unique<test_common::TempDir>();
    pki() = tools::service::make_test_pki(pki_dir()->path());
  }
  static void TearDownTestSuite() { pki_dir().reset(); }
  static std::unique_ptr<test_common::TempDir>& pki_dir() {
    static std::unique_ptr<test_common::TempDir> d;
    return d;
  }
  static tools::service::TestPki& pki() {
    static tools::service::TestPki p;
    return p;
  }
  static tools::service::ServiceOptions tls() {
    return {.tls = tools::TlsFiles{pki().cert_file.string(), pki().key_file.string()}};
  }

  tools::service::ManifestSigner signer;
  tools::service::ServiceStandIn api0{tls()}, api1{tls()}, update_host{tls()};

  void SetUp() override {
    launcher->base_dir = dir.path() / "base";
    launcher->data_dir = dir.path() / "data";
    std::filesystem::create_directories(launcher->base_dir);
    std::filesystem::create_directories(launcher->data_dir);
    launcher->settings.api_bases = {api0.base_url(), api1.base_url()};
    launcher->settings.update_base = update_host.update_base();
    launcher->settings.manifest_key = signer.public_key_base64();
    launcher->settings.ca_file = pki().ca_file.string();
  }
  void TearDown() override {
    api0.stop();
    api1.stop();
    update_host.stop();
  }

  std::string publish(tools::service::ServiceStandIn& host, const tools::service::ManifestContent& content) {
    const std::string doc = tools::service::manifest_document(content);
    host.publish(doc, signer.sign(doc));
    return doc;
  }

  void run(platform::Task<void> task) { rt.block_on(std::move(task)); }

  tarnwick::LauncherState state() { return with_state([](tarnwick::LauncherState& s) { return s; }); }
};

}  // namespace test_support
