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

constexpr char kMarkdownTemplate[] =
    "### 【%s 服务通知】\n\n**告警模块**: \n%s\n\n**故障节点**: \n<font color=\"#FF0000\">%s</font>\n\n"
    "**交换机 IP**: \n%s\n\n**故障原因**: \n%s";

struct Markdown {
  std::string Title;
  std::string Text;
  static constexpr auto fields() {
    return std::tuple{Field("Title", "title", &Markdown::Title),
                      Field("Text", "text", &Markdown::Text)};
  }
};

struct DingTalkMessage {
  std::string MsgType;
  Markdown Markdown_;
  static constexpr auto fields() {
    return std::tuple{Field("MsgType", "msgtype", &DingTalkMessage::MsgType),
                      Field("Markdown", "markdown", &DingTalkMessage::Markdown_)};
  }
};

// The robot answers every request with {"errcode": ..., "errmsg": ...}; a
// non-zero errcode is a refusal even though the envelope rules see success.
Result<void> RobotRefusal(const nlohmann::json& answer) {
  auto code = answer.find("errcode");
  if (code == answer.end() || !code->is_number() || code->get<double>() == 0) return Ok();
  std::string msg;
  if (auto m = answer.find("errmsg"); m != answer.end() && m->is_string())
    msg = m->get<std::string>();
  return Fail(
      Error(strf("dingtalk robot refused the message: errcode %s, errmsg %s", code->dump(), msg)));
}

}  // namespace

std::string getHostName() {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<std::string> generateSign(const std::string& timestamp, const std::string& secret) {
  const std::string stringToSign = strf("%s\n%s", timestamp, secret);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(stringToSign.data()), stringToSign.size(),
            digest, &len)) {
    const Error cause("HMAC-SHA256 failed");
    return Fail(Error(strf("写入待签名字符串失败: %w", cause), cause));
  }
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return QueryEscape(std::string_view(reinterpret_cast<const char*>(b64), static_cast<size_t>(n)));
}

void SendDingTalkNotificationFormat(const Config& conf, const std::string& title,
                                    const std::string& module, const std::string& kgName,
                                    const std::string& switchIp, const std::string& errs) {
  const DingTalk& dt = conf.DingTalk_;
  if (dt.DingTalkAccessToken.empty() || dt.DingTalkSign.empty()) {
    Std().Errorf("DingTalk access_token is not configured, skip notification");
    metrics::CountAlert(metrics::AlertResult::kSkipped);
    return;
  }
  const std::string hostName = getHostName();
  const std::string markdownContent =
      strf(kMarkdownTemplate, kgName, module, hostName, switchIp, errs);
  auto payload = EncodeJson(DingTalkMessage{"markdown", Markdown{title, markdownContent}});
  if (!payload) {
    Std().Errorf("failed to marshal dingtalk message: %v", payload.error());
    metrics::CountAlert(metrics::AlertResult::kFailed);
    return;
  }
  const std::string timestamp =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  auto sign = generateSign(timestamp, dt.DingTalkSign);
  if (!sign) {
    Std().Errorf("failed to generate sign: %v", sign.error());
    metrics::CountAlert(metrics::AlertResult::kFailed);
    return;
  }
  // The token is escaped like any query value (real tokens are unchanged by it).
  const std::string webhookURL = strf("%s%saccess_token=%s&timestamp=%s&sign=%s", dt.WebhookUrl,
                                      dt.WebhookUrl.find('?') == std::string::npos ? "?" : "&",
                                      QueryEscape(dt.DingTalkAccessToken), timestamp, *sign);

  HTTPRequest req{"POST", webhookURL, std::nullopt, std::nullopt, RequestBody{std::move(*payload)}};
  req.NoRedirects = true;  // the robot never moves; a redirect would carry the signed URL elsewhere
  APIResponse envelope;
  nlohmann::json answer;
  Result<void> sent = DoRequestEnvelope(req, nullptr, &envelope, &answer);
  if (sent.has_value()) sent = RobotRefusal(answer);
  metrics::CountAlert(!sent ? metrics::AlertResult::kFailed : metrics::AlertResult::kSent);
  if (!sent) {
    Std().Errorf("failed to send dingtalk notification: %v", sent.error());
    return;
  }
  Std().Infof("send dingtalk notification successfully");
}

}  // namespace qos
