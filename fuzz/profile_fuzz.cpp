// The relay profile on any bytes: the digest and the run configuration never crash; a run
// configuration is compact JSON in key order that the exact reader takes back unchanged, and
// it is made whenever the digest could be made, unless the profile's shape or numbers stop it
// with an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "src/runtime/digest.h"
#include "src/runtime/run_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto digest = tarnwick::digest_profile(text);
  FUZZ_CHECK(digest.ok() == base::parse_json(text).ok());
  if (digest) FUZZ_CHECK(digest->controller.starts_with("http://"));

  const tarnwick::SavedLogin login{"a@example.com", "user", "secret"};
  const tarnwick::MultipathInfo multipath{"pw-24-characters-long-xx", {"relay-a", "relay-b"}, 40000};
  for (const auto& mp : {std::optional<tarnwick::MultipathInfo>(), std::optional<tarnwick::MultipathInfo>(multipath)}) {
    const auto config =
        tarnwick::build_run_config(text, login, "dash", "/ui", "/data/cache.db", mp, "tarnwick-tcp-id:");
    if (!digest) FUZZ_CHECK(!config.ok());
    if (!config) continue;
    const auto back = base::read_json(*config, {.unique_keys = true, .exact_numbers = true});
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(base::dump_json(*back) == *config);
  }
  return 0;
}
