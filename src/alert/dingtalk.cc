/*
 * Posts alerts as signed markdown messages to a DingTalk robot and merges those beyond its rate
 * into summaries. SendDingTalkNotificationFormat asks the one Pacing object for a slot; with a
 * slot it posts on the caller's thread and reports the outcome through Done, without one the alert
 * waits for a background thread that posts the summary. Both paths build and send through
 * PostMarkdown. The pacer, the summary's target and the thread flag are shared under one mutex,
 * which is released before any HTTP exchange.
 */
#include "alert/dingtalk.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "alert/pacer.h"
#include "api/json_codec.h"
#include "base/metrics_hooks.h"
#include "base/thread_annotations.h"
#include "http/client.h"
#include "log/logger.h"

namespace qos {
namespace {

// The placeholders are positional: kg group, module, host name, switch IP, error text. Both Strf
// calls that use the template depend on this order.
constexpr char kMarkdownTemplate[] =
    "### 【%s 服务通知】\n\n**告警模块**: \n%s\n\n**故障节点**: \n<font color=\"#FF0000\">%s</font>\n\n"
    "**交换机 IP**: \n%s\n\n**故障原因**: \n%s";

struct Markdown {
  std::string title;
  std::string text;
  static constexpr auto fields() {
    return std::tuple{Field("Title", "title", &Markdown::title),
                      Field("Text", "text", &Markdown::text)};
  }
};

// Encodes as {"msgtype": "markdown", "markdown": {"title": ..., "text": ...}}, the shape the
// robot's API takes.
struct DingTalkMessage {
  std::string msg_type;
  Markdown markdown;
  static constexpr auto fields() {
    return std::tuple{Field("MsgType", "msgtype", &DingTalkMessage::msg_type),
                      Field("Markdown", "markdown", &DingTalkMessage::markdown)};
  }
};

// The robot's answer when more than its limit arrived within a minute.
constexpr int64_t kSendTooFast = 130101;
constexpr char kAgentTitle[] = "Qos任务中心";
constexpr char kSummaryModule[] = "alert summary";

// The robot answers every request with {"errcode": ..., "errmsg": ...}; a
// non-zero errcode is a refusal even though the envelope rules see success.
Result<void> RobotRefusal(const nlohmann::json& answer, int64_t* errcode) {
  auto code = answer.find("errcode");
  // A missing, non-numeric or zero errcode counts as acceptance. Reading it as a double makes 0.0
  // zero as well.
  if (code == answer.end() || !code->is_number() || code->get<double>() == 0) return Ok();
  // A fractional code is still a refusal but leaves *errcode alone, so it can't be mistaken for
  // kSendTooFast.
  if (code->is_number_integer()) *errcode = code->get<int64_t>();
  std::string msg;
  if (auto m = answer.find("errmsg"); m != answer.end() && m->is_string())
    msg = m->get<std::string>();
  return Fail(
      Error(Strf("dingtalk robot refused the message: errcode %s, errmsg %s", code->dump(), msg)));
}

// kTooFast is kept apart from kFailed because only a message refused for speed is kept for a later
// summary; one that failed otherwise is not sent again.
enum class Delivery { kSent, kFailed, kTooFast };

// Posts one signed markdown message. Failures to build it are logged here;
// the exchange's own failure is left in *send_error for the caller to log.
Delivery PostMarkdown(const DingTalk& dt, const std::string& title,
                      const std::string& markdown_content, std::optional<Error>* send_error) {
  auto payload = EncodeJson(DingTalkMessage{"markdown", Markdown{title, markdown_content}});
  if (!payload) {
    Std().Errorf("failed to marshal dingtalk message: %v", payload.error());
    return Delivery::kFailed;
  }
  // Wall-clock milliseconds, made once: the robot recomputes the signature from the timestamp in
  // the URL, so the signed string and the URL must carry the same one.
  const std::string timestamp =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  // The signature comes back already query-escaped and goes into the URL as it is; escaping it
  // again would turn %2B into %252B.
  auto sign = GenerateSign(timestamp, dt.ding_talk_sign);
  if (!sign) {
    Std().Errorf("failed to generate sign: %v", sign.error());
    return Delivery::kFailed;
  }
  // The token is escaped like any query value (real tokens are unchanged by it).
  const std::string webhook_url = Strf("%s%saccess_token=%s&timestamp=%s&sign=%s", dt.webhook_url,
                                       dt.webhook_url.find('?') == std::string::npos ? "?" : "&",
                                       QueryEscape(dt.ding_talk_access_token), timestamp, *sign);

  HttpRequest req{"POST", webhook_url, std::nullopt, std::nullopt,
                  RequestBody{std::move(*payload)}};
  req.no_redirects =
      true;  // the robot never moves; a redirect would carry the signed URL elsewhere
  ApiResponse envelope;
  nlohmann::json answer;
  // Only RobotRefusal sets this. An exchange that fails earlier leaves it 0 and so ends as
  // kFailed, not kTooFast.
  int64_t errcode = 0;
  Result<void> sent = DoRequestEnvelope(req, nullptr, &envelope, &answer);
  if (sent.has_value()) sent = RobotRefusal(answer, &errcode);
  if (sent) return Delivery::kSent;
  *send_error = sent.error();
  return errcode == kSendTooFast ? Delivery::kTooFast : Delivery::kFailed;
}

metrics::AlertResult ResultOf(Delivery d) {
  switch (d) {
    case Delivery::kSent:
      return metrics::AlertResult::kSent;
    case Delivery::kTooFast:
      return metrics::AlertResult::kThrottled;
    case Delivery::kFailed:
      break;
  }
  return metrics::AlertResult::kFailed;
}

// Where a summary goes and its heading: the robot and kg group of the latest
// merged alert.
struct SummaryTarget {
  DingTalk ding_talk;
  std::string kg_group;
  int max_per_minute = kDefaultAlertsPerMinute;
};

// The process's one pacer and the thread that sends its summaries. That
// thread starts with a merged alert and ends once no summary waits; detached,
// it neither holds a firing up nor the process's exit.
class Pacing {
 public:
  static Pacing& Instance() {
    static Pacing* const kPacing = new Pacing();  // never destroyed: its thread may run on
    return *kPacing;
  }

  // An empty result means the alert is left to the summary: the caller must neither send it nor
  // call Done. A returned slot must be handed to Done once the send is over, since the summary
  // thread may be waiting for it.
  std::optional<AlertPacer::Slot> Offer(const Config& conf, const std::string& kg_name,
                                        const PacedAlert& alert) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    const int max = MaxPerMinute(conf.ding_talk);
    auto slot = pacer_->Offer(now_(), max, alert);
    if (!slot) Merged(conf, kg_name, max);
    return slot;
  }

  // slot's alert is done; one refused as sent too fast joins the summary.
  void Done(AlertPacer::Slot slot, Delivery d, const Config& conf, const std::string& kg_name,
            const PacedAlert& alert) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    const auto now = now_();
    if (d == Delivery::kTooFast) {
      pacer_->Refused(slot, now);
      pacer_->Merge(now, alert);
      Merged(conf, kg_name, MaxPerMinute(conf.ding_talk));
      LogHold();
    } else {
      pacer_->Settle(slot, now);
    }
    // Run may be in its untimed wait for this very message, so settling a slot has to wake it.
    cv_.notify_all();
  }

  void Reset(AlertPacer::Limits limits, std::function<AlertPacer::Clock::time_point()> now)
      EXCLUDES(mu_) {
    MutexLock lk(mu_);
    limits_ = limits;
    pacer_ = std::make_unique<AlertPacer>(limits);
    // Tells a summary thread that is sending right now that its slot came from the pacer just
    // replaced.
    ++generation_;
    now_ = std::move(now);
    cv_.notify_all();
  }

  void Wake() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    cv_.notify_all();
  }

 private:
  // limits_ is declared before pacer_ and so is already initialised when read here; keep that
  // order.
  Pacing() : pacer_(std::make_unique<AlertPacer>(limits_)) {}

  static int MaxPerMinute(const DingTalk& dt) {
    // The clamp comes before the narrowing: 5000000000 becomes 2147483647 instead of wrapping to
    // 705032704.
    return static_cast<int>(
        std::min<int64_t>(PositiveOr(dt.max_per_minute, kDefaultAlertsPerMinute), INT_MAX));
  }

  void Merged(const Config& conf, const std::string& kg_name, int max) REQUIRES(mu_) {
    target_ = {conf.ding_talk, kg_name, max};
    // running_ is set here and cleared in Run under the same mutex, so a merged alert either finds
    // a thread that will look at the pacer again or starts a new one.
    if (!running_) {
      running_ = true;
      std::thread summaries([this] { Run(); });
      // Must precede detach(), after which the native handle is no longer valid. Linux allows 15
      // characters for the name.
      pthread_setname_np(summaries.native_handle(), "qos-alerts");
      summaries.detach();
    }
    cv_.notify_all();
  }

  void LogHold() REQUIRES(mu_) {
    Std().Errorf(
        "dingtalk robot refuses messages sent too fast; alerts are held for %d s, then sent as "
        "one summary",
        std::chrono::duration_cast<std::chrono::seconds>(limits_.hold).count());
  }

  // Each round sends a summary that is due, sleeps until the next may go, waits for a message in
  // flight, or ends the thread. Every wake-up just starts another round, so spurious ones do no
  // harm.
  void Run() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    for (;;) {
      const auto now = now_();
      if (auto taken = pacer_->TakeSummary(now)) {
        auto [summary, slot] = std::move(*taken);
        // Copied under the lock, because a merge during the send may overwrite target_.
        const SummaryTarget target = target_;
        const uint64_t generation = generation_;
        lk.unlock();
        const Delivery d = Send(target, summary, now);
        lk.lock();
        if (generation != generation_) continue;  // reset meanwhile (tests)
        if (d == Delivery::kTooFast) {
          pacer_->Refused(slot, now_());
          // The refused summary returns to the pacer with its alerts, to be tried again after the
          // hold. After another failure it is dropped.
          pacer_->PutBack(std::move(summary));
          LogHold();
        } else {
          pacer_->Settle(slot, now_());
        }
        continue;
      }
      if (auto at = pacer_->NextSummaryAt(now)) {
        // A relative wait, because now_ may be a substituted clock whose time points mean nothing
        // to the condition variable.
        cv_.wait_for(lk, *at - now);
      } else if (pacer_->Pending()) {
        cv_.wait(lk);  // for a message in flight to settle
      } else {
        running_ = false;
        return;
      }
    }
  }

  // Static, so it can't touch the guarded members while running without the mutex. The switch IP
  // is left empty in the heading.
  static Delivery Send(const SummaryTarget& t, const AlertSummary& summary,
                       AlertPacer::Clock::time_point now) {
    const std::string text = SummaryText(summary, t.max_per_minute, now);
    const std::string markdown =
        Strf(kMarkdownTemplate, t.kg_group, kSummaryModule, GetHostName(), "", text);
    std::optional<Error> err;
    const Delivery d = PostMarkdown(t.ding_talk, kAgentTitle, markdown, &err);
    metrics::CountAlert(ResultOf(d));
    if (err)
      Std().Errorf("failed to send dingtalk summary of %d alerts: %v", summary.alerts, *err);
    else if (d == Delivery::kSent)
      Std().Infof("send dingtalk summary of %d alerts successfully", summary.alerts);
    return d;
  }

  Mutex mu_;
  // The _any variant is needed to wait on MutexLock, which is not a std::unique_lock<std::mutex>.
  std::condition_variable_any cv_;
  AlertPacer::Limits limits_ GUARDED_BY(mu_);
  std::unique_ptr<AlertPacer> pacer_ GUARDED_BY(mu_);
  std::function<AlertPacer::Clock::time_point()> now_ GUARDED_BY(mu_) = [] {
    return AlertPacer::Clock::now();
  };
  SummaryTarget target_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;     // a summary thread
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // pacers made so far
};

}  // namespace

std::string GetHostName() {
  char buf[HOST_NAME_MAX + 1] = {0};
  // The last byte stays zero, so a truncated name is still terminated. On failure the alert goes
  // out with an empty host name.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The secret is both the HMAC key and the second line of the signed text. The digest is
// base64-encoded, then escaped, since "+", "/" and "=" would not survive raw in a query.
Result<std::string> GenerateSign(const std::string& timestamp, const std::string& secret) {
  const std::string string_to_sign = Strf("%s\n%s", timestamp, secret);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(string_to_sign.data()), string_to_sign.size(),
            digest, &len)) {
    const Error cause("HMAC-SHA256 failed");
    return Fail(Error(Strf("写入待签名字符串失败: %w", cause), cause));
  }
  // Room for the longest digest plus the terminator: 64 bytes give 4 * 22 + 1 = 89. SHA-256's 32
  // bytes use 44 characters.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return QueryEscape(std::string_view(reinterpret_cast<const char*>(b64), static_cast<size_t>(n)));
}

void SendDingTalkNotificationFormat(const Config& conf, const std::string& title,
                                    const std::string& module, const std::string& kg_name,
                                    const std::string& switch_ip, const std::string& errs) {
  const DingTalk& dt = conf.ding_talk;
  // Checked before pacing, so an unconfigured robot takes no slot and starts no summary thread.
  if (dt.ding_talk_access_token.empty() || dt.ding_talk_sign.empty()) {
    Std().Errorf("DingTalk access_token is not configured, skip notification");
    metrics::CountAlert(metrics::AlertResult::kSkipped);
    return;
  }
  const PacedAlert alert{module, switch_ip, errs};
  auto slot = Pacing::Instance().Offer(conf, kg_name, alert);
  if (!slot) {
    Std().Infof("dingtalk notification merged into the next summary");
    metrics::CountAlert(metrics::AlertResult::kMerged);
    return;
  }
  const std::string host_name = GetHostName();
  const std::string markdown_content =
      Strf(kMarkdownTemplate, kg_name, module, host_name, switch_ip, errs);
  std::optional<Error> err;
  const Delivery d = PostMarkdown(dt, title, markdown_content, &err);
  metrics::CountAlert(ResultOf(d));
  if (err) Std().Errorf("failed to send dingtalk notification: %v", *err);
  if (d == Delivery::kSent) Std().Infof("send dingtalk notification successfully");
  // Runs after failures too: the slot must be given back whatever the outcome, and a kTooFast
  // alert is merged here.
  Pacing::Instance().Done(*slot, d, conf, kg_name, alert);
}

void SetAlertPacingForTesting(AlertPacer::Limits limits,
                              std::function<std::chrono::steady_clock::time_point()> now) {
  Pacing::Instance().Reset(limits, std::move(now));
}

// For a test that has moved its own clock: Run sleeps in real time and reads the new time only
// once woken.
void WakeAlertPacingForTesting() { Pacing::Instance().Wake(); }

}  // namespace qos
