#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <vector>

#include "base/metrics_hooks.h"
#include "base/thread_annotations.h"

namespace qos {
namespace {

constexpr long kMaxRedirects = 3;
constexpr int kPollMillis = 50;          // how soon a cancelled context is noticed
constexpr long kMaxIdleConnections = 8;  // per slot
// Slots kept for reuse. A burst of slow requests (a stalling server) grows
// the pool; beyond this many idle slots the extra ones are closed, so their
// connections and wake-up sockets do not stay open for the process's life.
constexpr size_t kMaxFreeSlots = 4;

std::atomic<int64_t> g_timeout_millis{30000};
Mutex g_settings_mu;
HttpClientSettings g_settings GUARDED_BY(g_settings_mu);

// A reusable pair of handles: the easy handle keeps TLS sessions and the
// multi handle holds the connection cache that its transfers reuse.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// The process-wide part of the client: a pool of slots, one per request in
// flight, so idle connections are kept and reused by whichever thread comes
// next; and one share handle for DNS results and TLS sessions. (curl's shared
// connection cache is not safe across concurrent threads, hence the pool.)
// Created once, never destroyed: detached task threads may use it until the
// process ends.
class SharedClient {
 public:
  static SharedClient& Get() {
    static SharedClient* c = new SharedClient();
    return *c;
  }

  // A free slot, or a new one; nullptr when curl cannot make one.
  Slot* Acquire() EXCLUDES(pool_mu_) {
    {
      MutexLock lk(pool_mu_);
      if (!free_.empty()) {
        Slot* s = free_.back();
        free_.pop_back();
        return s;
      }
    }
    auto* s = new Slot{curl_easy_init(), curl_multi_init()};
    if (!s->easy || !s->multi) {
      if (s->easy) curl_easy_cleanup(s->easy);
      if (s->multi) curl_multi_cleanup(s->multi);
      delete s;
      return nullptr;
    }
    curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    return s;
  }
  // Back to the pool, its options cleared and its connections kept; closed
  // when the pool already holds kMaxFreeSlots idle slots.
  void Release(Slot* s) EXCLUDES(pool_mu_) {
    curl_easy_reset(s->easy);
    {
      MutexLock lk(pool_mu_);
      if (free_.size() < kMaxFreeSlots) {
        free_.push_back(s);
        return;
      }
    }
    curl_multi_cleanup(s->multi);
    curl_easy_cleanup(s->easy);
    delete s;
  }
  CURLSH* Share() const { return share_; }

 private:
  SharedClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // curl takes a lock in one call and releases it in another, which the
  // checker cannot follow.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<SharedClient*>(self)->mu_[data % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<SharedClient*>(self)->mu_[data % CURL_LOCK_DATA_LAST].unlock();
  }

  CURLSH* share_ = nullptr;
  Mutex mu_[CURL_LOCK_DATA_LAST];  // curl's locks on the share handle's data, one per kind
  Mutex pool_mu_;
  std::vector<Slot*> free_ GUARDED_BY(pool_mu_);  // most recently used last
};

// What one exchange collects while curl runs it.
struct Exchange {
  CURL* easy = nullptr;
  std::string* body = nullptr;
  size_t max_body = 0;
  bool too_large = false;  // the body passed maxBody and was cut off
  std::istream* upload = nullptr;
  long status = 0;
  std::string location;  // the current answer's first non-empty Location
  // The head of the answer that will be handed back (not a 1xx, not a
  // redirect being followed) has arrived: later failures are body failures.
  bool head_done = false;

  bool no_redirects = false;
  bool sent = false;    // a request has gone out; origin is the first one's
  std::string origin;   // of the first request's URL, as curl reads it
  long redirects = 0;   // followed so far
  std::string refusal;  // why a redirect was not followed; "" when none was refused
};

std::string EffectiveUrl(CURL* h) {
  char* url = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url);
  return url ? url : "";
}

// A Location that does not resolve is shown as sent, cut short and with its
// control bytes masked: it goes into a log line.
std::string ShownLocation(std::string_view raw) {
  constexpr size_t kMaxShown = 200;
  std::string out;
  for (unsigned char c : raw.substr(0, kMaxShown))
    out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  if (raw.size() > kMaxShown) out += "...";
  return out;
}

// Why the redirect the current answer asks for must not be followed; "" when
// it may. Decided on the answer's head, before curl connects to the target.
std::string RedirectRefusal(const Exchange& ex) {
  const std::string current = EffectiveUrl(ex.easy);
  const std::string target = ResolveUrl(current, ex.location);
  const std::string origin = UrlOrigin(target);
  std::string why;
  if (ex.no_redirects) {
    why = "this request follows no redirect";
  } else if (target.empty() || origin.empty()) {
    why = "not a URL";
  } else if (origin != ex.origin) {
    why = origin.starts_with("http:") && ex.origin.starts_with("https:") ? "from https to http"
                                                                         : "another origin";
  } else if (ex.redirects >= kMaxRedirects) {
    why = Strf("more than %d redirects", kMaxRedirects);
  } else {
    return "";
  }
  const std::string shown = target.empty() ? ShownLocation(ex.location) : UrlForDisplay(target);
  return Strf("redirect not followed: %d to %s (%s)", ex.status, shown, why);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    ex->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    ex->location.clear();
  } else if (line.size() > 9 && EqualsIgnoringCase(line.substr(0, 9), "location:")) {
    // Like curl: the first one counts, an empty one is none.
    std::string_view v = line.substr(9);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    if (ex->location.empty()) ex->location = v;
  } else if (line == "\r\n" || line == "\n") {
    const bool followed =
        !ex->location.empty() && ex->status >= 300 && ex->status < 400 && ex->status != 304;
    if (followed) {
      ex->refusal = RedirectRefusal(*ex);
      if (!ex->refusal.empty()) return 0;  // ends the transfer
      ++ex->redirects;
    } else if (ex->status >= 200) {
      ex->head_done = true;
    }
  }
  return size * n;
}

// Called before each request goes out, on curl's own reading of its URL: the
// first fixes the origin; a later one to another origin (a redirect that
// RedirectRefusal read otherwise than curl) is stopped here, unsent.
int OnPrereq(void* p, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(p);
  const std::string url = EffectiveUrl(ex->easy);
  if (!ex->sent) {
    ex->sent = true;
    ex->origin = UrlOrigin(url);
    return CURL_PREREQFUNC_OK;
  }
  if (!ex->origin.empty() && UrlOrigin(url) == ex->origin) return CURL_PREREQFUNC_OK;
  ex->refusal =
      Strf("redirect not followed: %d to %s (another origin)", ex->status, UrlForDisplay(url));
  return CURL_PREREQFUNC_ABORT;
}

// Counts decoded bytes (after gzip), so a small compressed body cannot grow
// past the bound; nothing is reserved from what the peer announces.
size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  ex->head_done = true;
  const size_t len = size * n;
  std::string& body = *ex->body;
  if (len > ex->max_body - body.size()) {
    ex->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Grow by doubling, but never past the bound (and the decoder's padding):
  // a body just under it must not hold twice the bound.
  const size_t need = body.size() + len + kAnswerPadding;
  if (body.capacity() < need)
    body.reserve(std::min(ex->max_body + kAnswerPadding, std::max(need, 2 * body.capacity())));
  body.append(data, len);
  return len;
}

size_t OnUpload(char* buf, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  ex->upload->read(buf, static_cast<std::streamsize>(size * n));
  if (ex->upload->bad()) return CURL_READFUNC_ABORT;
  return static_cast<size_t>(ex->upload->gcount());
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// "content-type" -> "Content-Type"; names that are not tokens stay as given.
std::string CanonicalHeaderKey(std::string_view k) {
  std::string out(k);
  if (!IsToken(k)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Error ContextError(const Context& ctx) {
  return Error(ctx.deadline_exceeded() ? "context deadline exceeded" : "context canceled");
}

// Runs the transfer on the slot's multi handle, polling so that a cancelled
// context is seen within kPollMillis even while nothing arrives.
Result<void> Run(const Slot& slot, const Context* ctx, const char* errbuf, CURLcode* code) {
  if (curl_multi_add_handle(slot.multi, slot.easy) != CURLM_OK)
    return Fail(Error("cannot start the transfer"));
  Result<void> result;
  for (;;) {
    if (ctx && ctx->done()) {
      result = Fail(ContextError(*ctx));
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot.multi, &running);
    if (mc != CURLM_OK) {
      result = Fail(Error(curl_multi_strerror(mc)));
      break;
    }
    if (!running) {
      int left = 0;
      CURLcode rc = CURLE_OK;
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left))
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      *code = rc;
      if (rc != CURLE_OK) result = Fail(Error(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
      break;
    }
    mc = curl_multi_poll(slot.multi, nullptr, 0, kPollMillis, nullptr);
    if (mc != CURLM_OK) {
      result = Fail(Error(curl_multi_strerror(mc)));
      break;
    }
  }
  // Removing an unfinished transfer closes its connection; a finished one
  // leaves it in the slot's cache.
  curl_multi_remove_handle(slot.multi, slot.easy);
  return result;
}

// Steps up to reading the whole answer into *answer.
Result<void> Send(const HttpRequest& req, const Context* ctx, std::string* answer) {
  auto url = BuildUrl(req.url, req.params.value_or(HttpParams{}));
  if (!url) return Fail(url.error());
  const RequestBody* body = nullptr;
  if (req.body) {
    if (!*req.body) return Fail(req.body->error());
    body = &**req.body;
  }
  const std::string method = req.method.empty() ? "GET" : req.method;
  if (!IsToken(method))
    return Fail(MakeError("创建HTTP请求失败: %w", MakeError("invalid method %s", method)));

  // Header set: our content type first, the caller's entries replace it.
  std::map<std::string, std::string> headers;
  if (body) headers["Content-Type"] = "application/json";
  if (req.headers) {
    for (const auto& [k, v] : *req.headers) {
      std::string name = CanonicalHeaderKey(k);
      if (!IsToken(name))
        return Fail(
            MakeError("发送HTTP请求失败: %w", MakeError("invalid header field name %s", k)));
      if (!ValidHeaderValue(v))
        return Fail(MakeError("发送HTTP请求失败: %w",
                              MakeError("invalid header field value for %s", name)));
      headers[name] = v;
    }
  }

  // Everything the handle points at is declared before the slot, so it is
  // still there when the slot goes back to the pool.
  Exchange ex;
  answer->clear();
  ex.body = answer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HttpClientSettings settings;
  {
    MutexLock lk(g_settings_mu);
    settings = g_settings;
  }
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  Slot* slot = SharedClient::Get().Acquire();
  if (!slot) return Fail(MakeError("创建HTTP请求失败: %w", Error("cannot create a curl handle")));
  std::unique_ptr<Slot, void (*)(Slot*)> release(slot,
                                                 [](Slot* s) { SharedClient::Get().Release(s); });
  CURL* h = slot->easy;
  ex.easy = h;
  ex.no_redirects = req.no_redirects;
  ex.max_body = static_cast<size_t>(settings.max_answer_bytes);

  curl_easy_setopt(h, CURLOPT_SHARE, SharedClient::Get().Share());
  curl_easy_setopt(h, CURLOPT_URL, url->c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // "" also overrides the *_proxy variables
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(g_timeout_millis.load()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!settings.ca_file.empty() &&
      (settings.ca_file_for.empty() || UrlOrigin(*url) == settings.ca_file_for)) {
    curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // the bundle alone, not the system's directory
  }
  curl_easy_setopt(h, CURLOPT_USERAGENT, "qos-agent");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &OnPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  // Refused at once when a Content-Length announces too much; OnBody bounds
  // the rest (no length, chunked, compressed).
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(settings.max_answer_bytes));

  static const std::string kEmpty;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (body || method != "GET") {
    // POST keeps curl's rule of turning into GET on a 301/302/303 redirect;
    // other methods are sent as named.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body && body->stream) {
      ex.upload = body->stream;
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnUpload);
      curl_easy_setopt(h, CURLOPT_READDATA, &ex);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));  // chunked
    } else {
      const std::string& bytes = body ? body->bytes : kEmpty;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes.data());
    }
  }

  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
  if (!headers.count("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  for (const auto& [k, v] : headers)
    list = curl_slist_append(list, (v.empty() ? k + ";" : k + ": " + v).c_str());
  header_list.reset(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLcode code = CURLE_OK;
  if (auto done = Run(*slot, ctx, errbuf, &code); !done) {
    if (!ex.refusal.empty()) return Fail(MakeError("发送HTTP请求失败: %w", Error(ex.refusal)));
    if (ex.too_large || code == CURLE_FILESIZE_EXCEEDED)
      return Fail(MakeError("读取响应体失败: %w", MakeError("answer body larger than %d bytes",
                                                            settings.max_answer_bytes)));
    if (ex.head_done) return Fail(MakeError("读取响应体失败: %w", done.error()));
    return Fail(MakeError("发送HTTP请求失败: %w", done.error()));
  }
  return Ok();
}

}  // namespace

Result<void> DoRequestEnvelope(const HttpRequest& req, const Context* ctx, ApiResponse* envelope,
                               nlohmann::json* answer) {
  std::string body;
  if (auto done = http_detail::Receive(req, ctx, &body); !done) return done;
  Result<void> answered = ParseAnswer(body, envelope, answer);
  http_detail::CountAnswer(req.url, answered.has_value());
  return answered;
}

namespace http_detail {

Result<void> Receive(const HttpRequest& req, const Context* ctx, std::string* body) {
  if (auto done = Send(req, ctx, body); !done) {
    metrics::CountHttpRequest(req.url, metrics::HttpResult::kSendError);
    return done;
  }
  return Ok();
}

void CountAnswer(const std::string& url, bool envelope_ok) {
  metrics::CountHttpRequest(
      url, envelope_ok ? metrics::HttpResult::kOk : metrics::HttpResult::kAnswerError);
}

}  // namespace http_detail

void ConfigureHttpClient(const HttpClientSettings& settings) {
  HttpClientSettings s = settings;
  if (s.max_answer_bytes <= 0) s.max_answer_bytes = HttpClientSettings{}.max_answer_bytes;
  if (!s.ca_file_for.empty()) {
    // Kept as its origin, which requests are compared with; a URL that does
    // not parse stays as text that no request's origin can equal.
    std::string origin = UrlOrigin(s.ca_file_for);
    s.ca_file_for = origin.empty() ? "unparsable " + s.ca_file_for : origin;
  }
  MutexLock lk(g_settings_mu);
  g_settings = std::move(s);
}

void SetHttpTimeoutForTesting(std::chrono::milliseconds timeout) {
  g_timeout_millis = timeout.count();
}

}  // namespace qos
