// HTTP client over libcurl, awaited from the runtime. Transfers run on the client's own
// transfer thread (one curl multi handle for the whole process), so awaiting a request never
// blocks a runtime thread and any number of requests run at once. Completions resume the
// awaiting task on its own executor.
//
// A request first gives the response head (status, headers, announced length); the body is
// then read whole or chunk by chunk. While nobody reads, the transfer pauses, so a large body
// is never held in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/runtime/runtime.h"

namespace platform::http {

enum class Method { Get, Put, Post };

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // The longest answer body taken. A longer one ends the request with an error that names the
  // limit, and what it held is freed; none takes any length.
  std::optional<std::uint64_t> max_body;

  Request& header(std::string name, std::string value) & {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
  Request&& header(std::string name, std::string value) && {
    headers.push_back({std::move(name), std::move(value)});
    return std::move(*this);
  }
};

struct ClientOptions {
  // The whole request: connection, request, answer and body.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Fails a body that delivers no byte for this long while its connection stays open.
  std::optional<std::chrono::seconds> stall_timeout;
  // Sent as User-Agent when not empty.
  std::string user_agent;
  // Redirects followed in a row; one more fails the request. 0 returns a redirect as it is.
  int max_redirects = 10;
  // Certificate authorities in place of the system store (the service stand-in's own).
  std::optional<std::string> ca_file;
};

struct Head {
  int status = 0;
  std::vector<Header> headers;
  std::optional<std::uint64_t> content_length;
  std::string url;  // after redirects
};

struct Transfer;

class Response {
 public:
  Response(Head head, std::shared_ptr<Transfer> transfer);
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const { return head_.status; }
  bool is_success() const { return head_.status >= 200 && head_.status <= 299; }
  std::string_view reason() const;
  // The length the response announced, when it did.
  std::optional<std::uint64_t> content_length() const { return head_.content_length; }
  const std::vector<Header>& headers() const { return head_.headers; }
  // First header of that name, compared without regard to case.
  const std::string* header(std::string_view name) const;
  const std::string& url() const { return head_.url; }

  // The next piece of the body as it arrived, or none at its end. A broken transfer gives the
  // client's error text.
  Task<base::Result<std::optional<std::string>>> next_chunk();
  // Whether the body was ended for passing the request's `max_body`; known once a chunk failed.
  bool over_limit() const;
  // The rest of the body.
  Task<base::Result<std::string>> text();

 private:
  void release();
  Head head_;
  std::shared_ptr<Transfer> transfer_;
};

class Client {
 public:
  // Fails only when the transfer machinery cannot be set up.
  static base::Result<Client> build(ClientOptions options = {});

  // Sends the request and waits for the response head. A transport failure (no connection,
  // TLS, time-out, too many redirects) gives the client's error text, which names the URL.
  Task<base::Result<Response>> send(Request request) const;
  Task<base::Result<Response>> get(std::string url, std::optional<std::uint64_t> max_body = std::nullopt) const {
    return send(Request{Method::Get, std::move(url), {}, {}, max_body});
  }

  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions o) : options_(std::move(o)) {}
  ClientOptions options_;
};

// The standard reason phrase, "<unknown status code>" for a number that has none.
std::string_view reason_phrase(int status);
// "{url}: HTTP {status} {reason}", the text of every answer outside 200-299.
std::string status_failure_text(std::string_view url, int status);
// "{url}: the answer is longer than {limit} bytes", the failure of a body past `max_body`.
std::string body_limit_text(std::string_view url, std::uint64_t limit);

}  // namespace platform::http
