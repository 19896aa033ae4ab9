/*
 * Tests the launcher settings. defaults() gives the built-in values, from_json lays a JSON object
 * over those defaults and refuses malformed input, and load() reads the file named by
 * TARNWICK_SETTINGS, or gives the defaults when that variable is unset.
 */
#include <gtest/gtest.h>

#include "src/settings.h"

namespace {

using tarnwick::Settings;

TEST(Settings, DefaultsAreTheServiceValues) {
  const auto s = Settings::defaults();
  ASSERT_EQ(s.api_bases.size(), 2u);
  EXPECT_EQ(s.api_bases[0], "https://tarnwick.app");
  EXPECT_EQ(s.api_bases[1], "https://api.tarnwick.app");
  EXPECT_EQ(s.update_base, "https://update.tarnwick.app/update/");
  // The key and the prefixes are checked by length only, not by content.
  EXPECT_EQ(s.manifest_key.size(), 124u);
  EXPECT_EQ(s.device_id_prefix.size(), 16u);
  EXPECT_EQ(s.tcp_login_prefix.size(), 16u);
  EXPECT_EQ(s.login_dat_entropy.size(), 17u);
  EXPECT_EQ(s.probe_url, "https://www.gstatic.com/generate_204");
  EXPECT_FALSE(s.ca_file.has_value());
}

}  // namespace

namespace {

TEST(Settings, OverrideReplacesTheNamedKeys) {
  auto s = Settings::from_json(R"({"apiBases": ["https://127.0.0.1:4431", "https://127.0.0.1:4432"],
    "updateBase": "https://127.0.0.1:4433/update/", "manifestKey": "KEY", "probeUrl": "http://127.0.0.1:1/generate_204",
    "caFile": "/tmp/ca.pem"})");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(s->api_bases, (std::vector<std::string>{"https://127.0.0.1:4431", "https://127.0.0.1:4432"}));
  EXPECT_EQ(s->update_base, "https://127.0.0.1:4433/update/");
  EXPECT_EQ(s->manifest_key, "KEY");
  EXPECT_EQ(s->probe_url, "http://127.0.0.1:1/generate_204");
  EXPECT_EQ(s->ca_file, "/tmp/ca.pem");
  // What the override does not name keeps its default.
  EXPECT_EQ(s->tcp_login_prefix, Settings::defaults().tcp_login_prefix);

  // Naming a single key leaves every other field, apiBases included, at its default.
  auto partial = Settings::from_json(R"({"probeUrl": "http://x/generate_204"})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->api_bases, Settings::defaults().api_bases);
  EXPECT_EQ(partial->probe_url, "http://x/generate_204");
}

TEST(Settings, BadOverridesAreErrors) {
  // Each case is refused for one reason: not JSON, not an object, a single apiBases entry where
  // two are accepted, a string instead of an array, a non-string element, a wrong type, a null
  // caFile, a key in the wrong case (probeURL), or a repeated key.
  const char* cases[] = {
      "not json",
      "[]",
      R"({"apiBases": ["https://one"]})",
      R"({"apiBases": "https://one"})",
      R"({"apiBases": ["a", 2]})",
      R"({"updateBase": 5})",
      R"({"caFile": null})",
      R"({"probeURL": "http://x"})",
      R"({"probeUrl": "a", "probeUrl": "b"})",
  };
  for (const char* c : cases) {
    auto s = Settings::from_json(c);
    ASSERT_FALSE(s.ok()) << c;
    // rfind with start 0 matches only at position 0, so this checks that every error begins with
    // "settings: ".
    EXPECT_EQ(s.message().rfind("settings: ", 0), 0u) << s.message();
  }
}

TEST(Settings, LoadReadsTheFileNamedInTheEnvironment) {
  const std::string path = testing::TempDir() + "tarnwick-settings-test.json";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"updateBase": "http://127.0.0.1:8/update/"})", f);
    std::fclose(f);
  }
  // With the variable unset, load() succeeds and gives the defaults.
  unsetenv("TARNWICK_SETTINGS");
  auto plain = Settings::load();
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->update_base, Settings::defaults().update_base);

  setenv("TARNWICK_SETTINGS", path.c_str(), 1);
  auto overridden = Settings::load();
  ASSERT_TRUE(overridden.ok()) << overridden.message();
  EXPECT_EQ(overridden->update_base, "http://127.0.0.1:8/update/");

  // A named file that does not exist is an error, and its message carries the path.
  setenv("TARNWICK_SETTINGS", (path + ".missing").c_str(), 1);
  auto missing = Settings::load();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find(".missing"), std::string::npos);
  // The variable is cleared and the file removed, so later tests see only the defaults.
  unsetenv("TARNWICK_SETTINGS");
  std::remove(path.c_str());
}

}  // namespace
