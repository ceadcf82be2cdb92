/*
 * Builds one Markdown alert, signs the request URL and posts it to the robot's webhook.
 * SendDingTalkNotificationFormat drives the rest: GetHostName and the template give the text,
 * EncodeJson the body and GenerateSign the signature. The answer must pass two checks, the HTTP
 * client's envelope rules and then RobotRefusal on the raw JSON. Whichever way the call ends, it
 * counts one alert result and logs one line.
 */
#include "alert/dingtalk.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "api/json_codec.h"
#include "base/metrics_hooks.h"
#include "http/client.h"
#include "log/logger.h"

namespace qos {
namespace {

// The five %s are filled in the order kg_name, module, host name, switch IP, error text; the Strf
// call below has to keep that order.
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

// Encodes as {"msgtype":"markdown","markdown":{"title":...,"text":...}}; the value of msgtype
// names the member that holds the content.
struct DingTalkMessage {
  std::string msg_type;
  Markdown markdown;
  static constexpr auto fields() {
    return std::tuple{Field("MsgType", "msgtype", &DingTalkMessage::msg_type),
                      Field("Markdown", "markdown", &DingTalkMessage::markdown)};
  }
};

// The robot answers every request with {"errcode": ..., "errmsg": ...}; a
// non-zero errcode is a refusal even though the envelope rules see success.
Result<void> RobotRefusal(const nlohmann::json& answer) {
  auto code = answer.find("errcode");
  // Only a numeric, non-zero errcode is a refusal: an answer without one, or with one of another
  // type, passes as success.
  if (code == answer.end() || !code->is_number() || code->get<double>() == 0) return Ok();
  std::string msg;
  // A missing or non-text errmsg leaves msg empty, and the refusal is still reported with its
  // code.
  if (auto m = answer.find("errmsg"); m != answer.end() && m->is_string())
    msg = m->get<std::string>();
  return Fail(
      Error(Strf("dingtalk robot refused the message: errcode %s, errmsg %s", code->dump(), msg)));
}

}  // namespace

std::string GetHostName() {
  // gethostname need not terminate a name it cuts short; the zeroed buffer and the byte held back
  // from it keep buf a valid C string.
  char buf[HOST_NAME_MAX + 1] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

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
  // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a NUL.
  // The 32 bytes of SHA-256 give 44 characters, well inside a buffer sized for the largest digest.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  // n leaves out the NUL. Base64 text may hold "+", "/" and "=", and a bare "+" in a query is
  // commonly read as a space, hence the escaping.
  return QueryEscape(std::string_view(reinterpret_cast<const char*>(b64), static_cast<size_t>(n)));
}

void SendDingTalkNotificationFormat(const Config& conf, const std::string& title,
                                    const std::string& module, const std::string& kg_name,
                                    const std::string& switch_ip, const std::string& errs) {
  const DingTalk& dt = conf.ding_talk;
  // One empty setting is enough to skip the alert, and it counts as skipped rather than failed.
  if (dt.ding_talk_access_token.empty() || dt.ding_talk_sign.empty()) {
    Std().Errorf("DingTalk access_token is not configured, skip notification");
    metrics::CountAlert(metrics::AlertResult::kSkipped);
    return;
  }
  const std::string host_name = GetHostName();
  const std::string markdown_content =
      Strf(kMarkdownTemplate, kg_name, module, host_name, switch_ip, errs);
  auto payload = EncodeJson(DingTalkMessage{"markdown", Markdown{title, markdown_content}});
  if (!payload) {
    Std().Errorf("failed to marshal dingtalk message: %v", payload.error());
    metrics::CountAlert(metrics::AlertResult::kFailed);
    return;
  }
  const std::string timestamp =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  // The signature covers this exact timestamp string, and the same string goes into the URL below.
  // Reading the clock again for the URL would make the two disagree.
  auto sign = GenerateSign(timestamp, dt.ding_talk_sign);
  if (!sign) {
    Std().Errorf("failed to generate sign: %v", sign.error());
    metrics::CountAlert(metrics::AlertResult::kFailed);
    return;
  }
  // The token is escaped like any query value (real tokens are unchanged by it).
  const std::string webhook_url = Strf("%s%saccess_token=%s&timestamp=%s&sign=%s", dt.webhook_url,
                                       dt.webhook_url.find('?') == std::string::npos ? "?" : "&",
                                       QueryEscape(dt.ding_talk_access_token), timestamp, *sign);

  HTTPRequest req{"POST", webhook_url, std::nullopt, std::nullopt,
                  RequestBody{std::move(*payload)}};
  req.no_redirects =
      true;  // the robot never moves; a redirect would carry the signed URL elsewhere
  APIResponse envelope;
  nlohmann::json answer;
  Result<void> sent = DoRequestEnvelope(req, nullptr, &envelope, &answer);
  // The errcode is looked at only after a successful exchange, so an HTTP failure keeps its own
  // error. From here on sent stands for both checks.
  if (sent.has_value()) sent = RobotRefusal(answer);
  metrics::CountAlert(!sent ? metrics::AlertResult::kFailed : metrics::AlertResult::kSent);
  if (!sent) {
    Std().Errorf("failed to send dingtalk notification: %v", sent.error());
    return;
  }
  Std().Infof("send dingtalk notification successfully");
}

}  // namespace qos
