/*
 * An HTTP client on libcurl's multi interface. One process-wide Engine owns a curl multi handle
 * and a single transfer thread, and each Transfer's fields are touched only on that thread; other
 * threads hand work to it through post(). Client::send builds and configures a Transfer, then
 * suspends until the response head arrives. on_header and on_write, called by curl inside run(),
 * gather the headers, pick the final head and pass body bytes either straight to a waiting
 * next_chunk or into a buffer that pauses the transfer when full. A Response shares the Transfer,
 * finish reports the end or the failure, and dropping a Response posts the handle's removal to the
 * transfer thread.
 */
#include "platform/http/http.h"

#include <pthread.h>

#include <curl/curl.h>

#include "base/text.h"
#include "platform/runtime/job.h"
#include "platform/runtime/pending.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform::http {

using HeadHandler = Pending<void(base::Result<Head>)>;
using ChunkHandler = Pending<void(base::Result<std::optional<std::string>>)>;

namespace {

// While nobody reads, at most this much of a body waits in memory before the transfer pauses.
constexpr std::size_t kMaxBuffered = 256 * 1024;

template <class Handler, class Value>
void complete(Handler h, Value v) {
  // Calls the handler as an rvalue with the value moved in; each caller first moves the handler
  // out of its optional and resets it, so no handler is completed twice.
  std::move(h).complete(std::move(v));
}

}  // namespace

// One request in flight. Every field belongs to the transfer thread; other threads reach it
// only through Engine::post.
struct Transfer {
  CURL* easy = nullptr;
  // Passed to CURLOPT_HTTPHEADER, so it must live as long as the easy handle; both are freed
  // together in the destructor.
  curl_slist* header_list = nullptr;
  std::string url;
  std::string body;
  ClientOptions options;
  // curl writes its detailed message here through CURLOPT_ERRORBUFFER; it starts empty so
  // error_text and configure can tell whether curl wrote anything.
  char errbuf[CURL_ERROR_SIZE] = {};

  // Response head.
  std::vector<Header> block;  // headers of the header block being read
  int redirects_followed = 0;
  // Set once by deliver_head; after that on_header treats further header lines as trailers and
  // ignores them.
  bool head_delivered = false;
  std::optional<HeadHandler> on_head;

  // Body.
  std::optional<std::uint64_t> max_body;
  std::uint64_t received = 0;  // bytes taken from curl, never above max_body
  // Atomic because Response::over_limit reads it from the caller's thread, unlike the other
  // fields.
  std::atomic<bool> over_limit{false};
  // Body bytes that arrived while no next_chunk was waiting.
  std::string buffered;
  // Set when on_write returned CURL_WRITEFUNC_PAUSE; the next next_chunk resumes the transfer.
  bool paused = false;
  bool done = false;
  // Whether easy is currently added to multi_, so that remove() and the Engine destructor take it
  // out of the multi handle at most once.
  bool in_multi = false;
  // The first failure: set by on_write for the body limit, otherwise by finish from curl's result
  // code.
  std::optional<std::string> failure;
  std::optional<ChunkHandler> on_chunk;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  std::string error_text(CURLcode code) const {
    const char* detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
    return url + ": " + detail;
  }
};

namespace {

class Engine {
 public:
  // A function-local static, made on first use (Client::build calls this); its destructor at exit
  // stops and joins the thread.
  static Engine& instance() {
    static Engine engine;
    return engine;
  }

  bool usable() const { return multi_ != nullptr; }

  // Once stopping, the job is dropped unrun. The wakeup makes curl_multi_poll in run() return, so
  // the job runs without waiting out the poll timeout.
  void post(Job fn) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      queue_.push_back(std::move(fn));
    }
    curl_multi_wakeup(multi_);
  }

  // Runs on the transfer thread. active_ keeps a shared owner so the Transfer outlives every curl
  // callback, even if its Response is dropped first.
  void start(const std::shared_ptr<Transfer>& t) {
    if (auto code = curl_multi_add_handle(multi_, t->easy); code != CURLM_OK) {
      fail_head(*t, t->url + ": " + curl_multi_strerror(code));
      return;
    }
    t->in_multi = true;
    active_[t->easy] = t;
  }

  void remove(Transfer& t) {
    if (t.in_multi) {
      curl_multi_remove_handle(multi_, t.easy);
      t.in_multi = false;
    }
    active_.erase(t.easy);
  }

  // Static so callbacks and cancel jobs can use it. It marks the transfer done and completes the
  // head handler only if one is still waiting.
  static void fail_head(Transfer& t, std::string text) {
    t.done = true;
    if (t.on_head) {
      auto h = std::move(*t.on_head);
      t.on_head.reset();
      complete(std::move(h), base::Result<Head>(base::error(std::move(text))));
    }
  }

 private:
  // If curl_multi_init fails, no thread starts and usable() is false, so Client::build refuses
  // every client.
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    if (multi_)
      thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "http");
        run();
      });
  }
  // Setting stopping_ under the lock makes post drop new jobs; the join waits for run() to return
  // before the remaining handles are removed and the multi handle is cleaned up.
  ~Engine() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (multi_) {
      curl_multi_wakeup(multi_);
      if (thread_.joinable()) thread_.join();
      for (auto& [easy, t] : active_) {
        curl_multi_remove_handle(multi_, easy);
        t->in_multi = false;
      }
      active_.clear();
      curl_multi_cleanup(multi_);
    }
  }

  void run() {
    for (;;) {
      // The queue is swapped out under the lock and run unlocked, so a job may post further jobs;
      // those run on the next turn of the loop.
      std::deque<Job> work;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        work.swap(queue_);
      }
      for (auto& fn : work) fn();
      work.clear();

      int running = 0;
      // on_header and on_write for every transfer are called from inside this call.
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        finish(msg->easy_handle, msg->data.result);
      }
      // Asleep until a socket or a transfer's own timer needs curl, or post() wakes us; with
      // nothing in flight there is no timer and the thread stays asleep.
      long due_ms = -1;
      curl_multi_timeout(multi_, &due_ms);
      constexpr long kNoTimer = std::numeric_limits<int>::max();
      // curl gives -1 when no timer is set, which becomes INT_MAX ms; 250 gives 250; a value above
      // INT_MAX is clamped first so the cast to int cannot overflow.
      const int wait_ms = static_cast<int>(due_ms < 0 ? kNoTimer : std::min(due_ms, kNoTimer));
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    // remove() erases the map entry, which may hold the last owner; this copy keeps the Transfer
    // alive for the rest of finish.
    auto t = it->second;  // keeps it alive past remove()
    remove(*t);
    t->done = true;
    // A body past its limit was ended by on_write, which said why.
    if (code != CURLE_OK && !t->failure) t->failure = t->error_text(code);
    // A transfer that ended before a final head was delivered gets its head here: the error when
    // it failed, or otherwise a head built from what curl reports.
    if (!t->head_delivered) {
      if (t->failure) {
        fail_head(*t, *t->failure);
        return;
      }
      deliver_head(*t);
    }
    // A reader already waiting learns of the end now: an empty optional when clean, or the
    // failure. A later reader gets the same from next_chunk's own checks of failure and done.
    if (t->on_chunk) {
      auto h = std::move(*t->on_chunk);
      t->on_chunk.reset();
      if (t->failure)
        complete(std::move(h), base::Result<std::optional<std::string>>(base::error(*t->failure)));
      else
        complete(std::move(h), base::Result<std::optional<std::string>>(std::optional<std::string>()));
    }
  }

 public:
  // Public and static so that on_header and on_write can call it. content_length stays unset when
  // curl reports -1, meaning the length is unknown.
  static void deliver_head(Transfer& t) {
    if (t.head_delivered) return;
    t.head_delivered = true;
    Head head;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    head.headers = std::move(t.block);
    t.block.clear();
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      head.content_length = static_cast<std::uint64_t>(length);
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    head.url = effective ? effective : t.url;
    if (t.on_head) {
      auto h = std::move(*t.on_head);
      t.on_head.reset();
      complete(std::move(h), base::Result<Head>(std::move(head)));
    }
  }

 private:
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

bool is_redirect_status(long code) { return code >= 300 && code < 400; }

// curl calls this once per header line, including the status line of each interim or redirect
// response; a status line clears the block, so only the last response's headers remain.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t.head_delivered) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    t.block.clear();
    return len;
  }
  // Lines without a colon are skipped; the value loses its leading spaces and tabs, while only CR
  // and LF were cut from its end.
  if (!line.empty()) {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      t.block.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return len;
  }

  // The end of a header block: decide whether it is the final answer.
  long code = 0;
  // A blank line ends a block; the status code then tells whether this is the final answer.
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return len;  // an interim answer (100 Continue)
  const bool has_location = std::any_of(t.block.begin(), t.block.end(),
                                        [](const Header& h) { return base::iequals_ascii(h.name, "location"); });
  // With following on, a 3xx with a Location header is not the final answer. A 3xx without one, or
  // any 3xx when max_redirects is 0, is delivered as the head.
  if (t.options.max_redirects > 0 && is_redirect_status(code) && has_location) {
    // curl follows it, or fails the request once the limit is passed.
    if (t.redirects_followed < t.options.max_redirects) ++t.redirects_followed;
    return len;
  }
  Engine::deliver_head(t);
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t.head_delivered) Engine::deliver_head(t);
  if (len == 0) return 0;
  // received never exceeds max_body, so the subtraction cannot wrap. With max_body 100, received
  // 90 and a piece of 20, 20 > 10 fails. Returning 0 instead of len makes curl end with a write
  // error, and finish keeps this text rather than curl's.
  if (t.max_body && len > *t.max_body - t.received) {
    t.over_limit = true;
    t.failure = body_limit_text(t.url, *t.max_body);
    std::string().swap(t.buffered);
    return 0;  // curl ends the transfer here
  }
  // A waiting reader takes the piece directly, bypassing the buffer; on_chunk is reset, so each
  // wait receives exactly one piece.
  if (t.on_chunk) {
    t.received += len;
    auto h = std::move(*t.on_chunk);
    t.on_chunk.reset();
    complete(std::move(h), base::Result<std::optional<std::string>>(std::optional<std::string>(std::string(data, len))));
    return len;
  }
  // The check comes before the append, so the buffer can pass kMaxBuffered by one piece: at 250
  // KiB a 16 KiB piece still goes in (266 KiB), and the next piece pauses.
  if (t.buffered.size() >= kMaxBuffered) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps this piece and hands it over again on resume
  }
  t.received += len;
  t.buffered.append(data, len);
  return len;
}

// Sets the easy handle up; gives an error text when curl refuses an option.
std::optional<std::string> configure(Transfer& t, Method method) {
  CURL* e = t.easy;
  const auto& o = t.options;
  // Each option reports whether curl accepted it; the && chain stops at the first refusal.
  auto set = [&](CURLoption opt, auto value) { return curl_easy_setopt(e, opt, value) == CURLE_OK; };
  bool ok = set(CURLOPT_URL, t.url.c_str()) && set(CURLOPT_NOSIGNAL, 1L) &&
            set(CURLOPT_ERRORBUFFER, t.errbuf) && set(CURLOPT_HEADERFUNCTION, &on_header) &&
            set(CURLOPT_HEADERDATA, &t) && set(CURLOPT_WRITEFUNCTION, &on_write) &&
            set(CURLOPT_WRITEDATA, &t) && set(CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (ok && o.timeout) ok = set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout->count()));
  if (ok && o.connect_timeout) ok = set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
  // curl ends a transfer that stays under 1 byte per second for LOW_SPEED_TIME, which curl reads
  // as seconds.
  if (ok && o.stall_timeout)
    ok = set(CURLOPT_LOW_SPEED_LIMIT, 1L) && set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout->count()));
  if (ok && !o.user_agent.empty()) ok = set(CURLOPT_USERAGENT, o.user_agent.c_str());
  if (ok && o.max_redirects > 0)
    ok = set(CURLOPT_FOLLOWLOCATION, 1L) && set(CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
  if (ok && o.ca_file) ok = set(CURLOPT_CAINFO, o.ca_file->c_str());
  // Setting POSTFIELDS makes any method other than Get a POST, and Put then overrides the verb.
  // The body pointer stays valid because the string lives in the Transfer.
  if (ok && method != Method::Get) {
    ok = set(CURLOPT_POSTFIELDS, t.body.data()) &&
         set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    if (ok && method == Method::Put) ok = set(CURLOPT_CUSTOMREQUEST, "PUT");
  }
  if (ok && t.header_list) ok = set(CURLOPT_HTTPHEADER, t.header_list);
  if (!ok) return t.url + ": " + (t.errbuf[0] ? t.errbuf : "the request could not be set up");
  return std::nullopt;
}

}  // namespace

base::Result<Client> Client::build(ClientOptions options) {
  if (!Engine::instance().usable()) return base::error("the HTTP client could not be set up");
  return Client(std::move(options));
}

Task<base::Result<Response>> Client::send(Request request) const {
  // curl reads the URL up to a NUL, which would send the request somewhere else.
  if (const auto nul = request.url.find('\0'); nul != std::string::npos)
    co_return base::error(request.url.substr(0, nul) + ": the URL holds a NUL byte at offset " + std::to_string(nul));
  auto t = std::make_shared<Transfer>();
  t->url = std::move(request.url);
  t->body = std::move(request.body);
  t->max_body = request.max_body;
  t->options = options_;
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (base::iequals_ascii(h.name, "content-type")) has_content_type = true;
    t->header_list = curl_slist_append(t->header_list, (h.name + ": " + h.value).c_str());
  }
  // curl would add a form content type and an Expect handshake to bodies on its own.
  if (request.method != Method::Get) {
    // A header written with an empty value after the colon tells curl to leave that header out.
    if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    t->header_list = curl_slist_append(t->header_list, "Expect:");
  }
  t->easy = curl_easy_init();
  if (!t->easy) co_return base::error(t->url + ": the request could not be set up");
  if (auto problem = configure(*t, request.method)) co_return base::error(*problem);

  // Named, not written inside the co_await: g++ 12 destroys a lambda temporary of a co_await
  // expression twice.
  auto initiate = [t](auto handler) {
        // Cancellation is wired only when the awaiting side has a connected slot.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // The cancel handler holds only a weak pointer and posts to the transfer thread. It acts
          // only while the head is still awaited, so a cancel after delivery, or after the
          // Transfer is gone, does nothing.
          slot.assign([weak = std::weak_ptr(t)](asio::cancellation_type) {
            Engine::instance().post([weak] {
              auto tr = weak.lock();
              if (!tr || tr->head_delivered || !tr->on_head) return;
              Engine::instance().remove(*tr);
              Engine::fail_head(*tr, tr->url + ": the request was cancelled");
            });
          });
        }
        // on_head is stored before the start job is posted, so the head handler is already in
        // place before curl can call on_header.
        t->on_head.emplace(HeadHandler(std::move(handler)));
        Engine::instance().post([t] { Engine::instance().start(t); });
      };
  auto head = co_await asio::async_initiate<decltype(asio::use_awaitable), void(base::Result<Head>)>(
      initiate, asio::use_awaitable);
  if (!head) co_return head.error();
  // The Response shares the Transfer, which stays in active_ while the body is still being read.
  co_return Response(std::move(head).value(), t);
}

Response::Response(Head head, std::shared_ptr<Transfer> transfer)
    : head_(std::move(head)), transfer_(std::move(transfer)) {}

Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    release();
    head_ = std::move(o.head_);
    transfer_ = std::move(o.transfer_);
  }
  return *this;
}

Response::~Response() { release(); }

void Response::release() {
  if (!transfer_) return;
  // The curl handle is touched only on the transfer thread, so it is let go there.
  Engine::instance().post([t = std::move(transfer_)] {
    // finish has already removed a transfer that is done. Otherwise, removing it stops the
    // transfer, and the easy handle is freed on this thread once the job's pointer goes.
    if (!t->done) Engine::instance().remove(*t);
  });
  transfer_.reset();
}

bool Response::over_limit() const { return transfer_ && transfer_->over_limit.load(); }

std::string_view Response::reason() const { return reason_phrase(head_.status); }

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : head_.headers)
    if (base::iequals_ascii(h.name, name)) return &h.value;
  return nullptr;
}

Task<base::Result<std::optional<std::string>>> Response::next_chunk() {
  using Chunk = base::Result<std::optional<std::string>>;
  // A Response with no transfer, such as one moved from, reads as an immediate clean end.
  if (!transfer_) co_return Chunk(std::optional<std::string>());
  auto t = transfer_;
  auto initiate = [t](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr(t)](asio::cancellation_type) {
            Engine::instance().post([weak] {
              auto tr = weak.lock();
              if (!tr || !tr->on_chunk) return;
              auto h = std::move(*tr->on_chunk);
              tr->on_chunk.reset();
              complete(std::move(h), Chunk(base::error(tr->url + ": the request was cancelled")));
            });
          });
        }
        // Buffered bytes come first, so data that arrived before a failure or the end is still
        // handed over; then the failure, then the clean end, and only then does the reader wait.
        Engine::instance().post([t, h = ChunkHandler(std::move(handler))]() mutable {
          if (!t->buffered.empty()) {
            std::string data = std::move(t->buffered);
            t->buffered.clear();
            complete(std::move(h), Chunk(std::optional<std::string>(std::move(data))));
          } else if (t->failure) {
            complete(std::move(h), Chunk(base::error(*t->failure)));
          } else if (t->done) {
            complete(std::move(h), Chunk(std::optional<std::string>()));
          } else {
            t->on_chunk.emplace(std::move(h));
          }
          // Resuming after the reader is registered matters: curl_easy_pause may call on_write at
          // once, which then hands that piece to on_chunk.
          if (t->paused && !t->done) {
            t->paused = false;
            curl_easy_pause(t->easy, CURLPAUSE_CONT);  // may hand a piece to on_write at once
          }
        });
      };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Chunk)>(initiate,
                                                                                       asio::use_awaitable);
}

// Reads chunks until the clean end and joins them; the first error ends it with that error, and
// the text read so far is dropped.
Task<base::Result<std::string>> Response::text() {
  std::string all;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return chunk.error();
    if (!*chunk) co_return all;
    all += **chunk;
  }
}

// Used by reason() and status_failure_text; any code not listed gives the placeholder text.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_failure_text(std::string_view url, int status) {
  std::string out(url);
  out += ": HTTP ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  return out;
}

std::string body_limit_text(std::string_view url, std::uint64_t limit) {
  return std::string(url) + ": the answer is longer than " + std::to_string(limit) + " bytes";
}

}  // namespace platform::http
