// The bridge script in a real browser: the page's side of the protocol as the main window's
// documents see it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/json.h"
#include "src/lib/commands.h"
#include "src/state/messages.h"
#include "tests/test_common.h"

namespace {

// The test is skipped when no browser exists at this fixed path.
constexpr const char* kChromium = "/usr/bin/chromium";

// Loads the file in headless Chromium and gives the serialised document.
std::string dump_dom(const std::filesystem::path& file, const std::filesystem::path& profile_dir) {
  // The separate profile directory and the flags that turn off networking, sync and updates keep
  // the run isolated. stderr is discarded, so the pipe carries only the serialised DOM.
  const std::string cmd = std::string(kChromium) +
                          " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                          " --disable-background-networking --disable-component-update --disable-sync"
                          " --user-data-dir='" +
                          profile_dir.string() + "' --dump-dom 'file://" + file.string() + "' 2>/dev/null";
  std::string out;
  // If popen fails, the result is empty and the ASSERT on the marker below fails, printing that
  // empty output.
  if (std::FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(Bridge, HostAndDeliveryInABrowser) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
  test_common::TempDir dir;
  const std::string bridge(tarnwick::bridge_script());
  const std::string deliver = tarnwick::deliver_script(R"({"type":"state","detail":"a\nb"})");
  // In order, the page runs the delivery before any bridge exists, which must not throw; installs
  // a recording postMessage that resolves to "pending"; loads the bridge twice with a mark set in
  // between, to show the second load keeps the existing host; then registers two "message"
  // listeners around an "other" one.
  std::ofstream(dir.path() / "page.html") << R"(<!doctype html><html><body><pre id="out"></pre>
<script>
  var log = {early: "ok", posted: [], got: []};
  // A document without the bridge ignores a delivery.
  try { )" << deliver << R"(; } catch (e) { log.early = String(e); }
  window.webkit = {messageHandlers: {tarnwickInvoke: {postMessage: function (m) {
    log.posted.push(m);
    return Promise.resolve("pending");
  }}}};
</script>
<script>)" << bridge << R"(</script>
<script>window.__tarnwickHost.mark = 1;</script>
<script>)" << bridge << R"(</script>
<script>
  var host = window.__tarnwickHost;
  log.kept = host.mark === 1;
  host.addEventListener("message", function (e) { log.got.push(["first", e.data]); });
  host.addEventListener("other", function (e) { log.got.push(["other", e.data]); });
  host.addEventListener("message", function (e) { log.got.push(["second", e.data]); });
  var reply = host.postMessage({type: "ready"});
  log.pending = typeof reply.then;
  )" << deliver << R"(;
  document.getElementById("out").textContent = JSON.stringify(log);
</script></body></html>)";

  const std::string dom = dump_dom(dir.path() / "page.html", dir.path() / "profile");
  const auto open = dom.find("<pre id=\"out\">");
  const auto close = dom.find("</pre>");
  ASSERT_NE(open, std::string::npos) << dom;
  ASSERT_NE(close, std::string::npos);
  // 14 is the length of `<pre id="out">`, so the substring starts just past the opening tag.
  std::string text = dom.substr(open + 14, close - open - 14);
  // "&amp;" is replaced last: done first, "&amp;lt;" would turn into "&lt;" and then into "<".
  for (auto [from, to] : {std::pair<std::string, std::string>{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"},
                          {"&amp;", "&"}}) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos;) text.replace(pos, from.size(), to);
  }
  auto log = base::parse_json(text);
  ASSERT_TRUE(log.ok()) << text;
  EXPECT_EQ((*log)["early"], "ok");
  EXPECT_EQ((*log)["kept"], true);
  // The bridge wraps each post as a page_message command with the message under args.
  EXPECT_EQ((*log)["posted"], base::parse_json(R"([{"command":"page_message","args":{"message":{"type":"ready"}}}])")
                                  .value());
  EXPECT_EQ((*log)["pending"], "function");
  // Only the two "message" listeners fire, in registration order, and the "\n" in detail survives
  // the round trip.
  EXPECT_EQ((*log)["got"], base::parse_json(R"([["first",{"type":"state","detail":"a\nb"}],
                                                ["second",{"type":"state","detail":"a\nb"}]])")
                               .value());
}

}  // namespace
