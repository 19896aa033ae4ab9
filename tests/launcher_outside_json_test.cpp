// Every reader of JSON from outside (the signed manifest, the sign-in answer, the settings file,
// the page's posts, the profile) refuses a document nested deeper than any real one, with a
// clear error, and reads the same document with a shallow value as before.
#include <gtest/gtest.h>

#include <functional>

#include "src/credentials/login.h"
#include "src/lib/page_post.h"
#include "src/runtime/digest.h"
#include "src/settings.h"
#include "src/update/manifest.h"

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

constexpr std::string_view kDeeper = "nested deeper than 512 levels";

struct Reader {
  const char* name;
  // The reader's verdict on a document that carries `value` where an outsider may put anything:
  // none when it was read, else its error text ("" for a reader that gives none).
  std::function<std::optional<std::string>(const std::string& value)> verdict;
};

template <class R>
std::optional<std::string> verdict_of(const R& r) {
  if (r) return std::nullopt;
  return r.message();
}

const Reader kReaders[] = {
    {"manifest",
     [](const std::string& v) {
       return verdict_of(tarnwick::parse_manifest(
           R"({"issued":"2024-05-01T00:00:00Z","app":{"version":"1.1.8"},"profile":{"sha256":"","config":""},"x":)" +
           v + "}"));
     }},
    {"sign-in answer",
     [](const std::string& v) -> std::optional<std::string> {
       if (tarnwick::parse_login_answer(R"({"ok":true,"login":"u:s","x":)" + v + "}")) return std::nullopt;
       return "";
     }},
    {"settings",
     [](const std::string& v) {
       // A key the settings do not know is an error too, but only once the text is read.
       auto r = tarnwick::Settings::from_json(R"({"probeUrl":)" + v + "}");
       return verdict_of(r);
     }},
    {"page post",
     [](const std::string& v) {
       return verdict_of(tarnwick::read_page_post(R"({"command":"page_message","args":{"message":)" + v + "}}"));
     }},
    {"profile", [](const std::string& v) { return verdict_of(tarnwick::digest_profile(R"({"route":)" + v + "}")); }},
};

TEST(OutsideJson, DeepNestingIsRefusedByEveryReader) {
  for (const auto& reader : kReaders) {
    for (std::size_t depth : {std::size_t{513}, std::size_t{66000}}) {
      const auto verdict = reader.verdict(nested(depth));
      ASSERT_TRUE(verdict.has_value()) << reader.name << " read a document " << depth << " deep";
      if (!verdict->empty()) {
        EXPECT_NE(verdict->find(kDeeper), std::string::npos) << reader.name << ": " << *verdict;
      }
    }
  }
}

TEST(OutsideJson, ShallowDocumentsAreReadAsBefore) {
  // The settings want a string there; the others take any value.
  EXPECT_EQ(kReaders[0].verdict(nested(500)), std::nullopt);
  EXPECT_EQ(kReaders[1].verdict(nested(500)), std::nullopt);
  EXPECT_EQ(kReaders[2].verdict(R"("https://probe.example/")"), std::nullopt);
  EXPECT_EQ(kReaders[3].verdict(nested(500)), std::nullopt);
  EXPECT_EQ(kReaders[4].verdict(nested(500)), std::nullopt);
  auto post = tarnwick::read_page_post(R"({"command":"page_message","args":{"message":{"type":"toggle"}}})");
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->command, "page_message");
  EXPECT_EQ(post->args["message"]["type"], "toggle");
}

}  // namespace
