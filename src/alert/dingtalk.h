// Markdown alerts to a DingTalk group robot. Fire-and-forget: the outcome is
// logged to the main log and never reaches the caller.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace qos {

// Posts one alert; returns after the HTTP exchange (at most the client's 30 s).
// Safe to call from any thread.
void SendDingTalkNotificationFormat(const Config& conf, const std::string& title,
                                    const std::string& module, const std::string& kg_name,
                                    const std::string& switch_ip, const std::string& errs);

// HMAC-SHA256 of "timestamp\nsecret" keyed by secret, base64, query-escaped.
Result<std::string> GenerateSign(const std::string& timestamp, const std::string& secret);

// The machine's host name, or "" when it cannot be read.
std::string GetHostName();

}  // namespace qos
