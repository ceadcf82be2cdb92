// Markdown alerts to a DingTalk group robot. Fire-and-forget: the outcome is
// logged to the main log and never reaches the caller.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "alert/pacer.h"
#include "base/error.h"
#include "config/config.h"

namespace qos {

// Posts one alert; returns after the HTTP exchange (at most the client's 30 s).
// Safe to call from any thread.
//
// Paced: past dingTalk.maxPerMinute messages in a minute, or for ten minutes
// after the robot answered "send too fast" (errcode 130101), the alert is not
// sent but merged (one INFO line, at once) into a summary titled "Qos任务中心"
// that a thread of its own sends as soon as the robot may take a message.
void SendDingTalkNotificationFormat(const Config& conf, const std::string& title,
                                    const std::string& module, const std::string& kg_name,
                                    const std::string& switch_ip, const std::string& errs);

// Tests: the pacing's window, hold and clock in place of the robot's minute,
// its ten minutes and the steady clock, with nothing merged or sent before;
// call before the alerts it is for. Wake makes the summary thread read the
// clock again, after a test moved it.
void SetAlertPacingForTesting(AlertPacer::Limits limits,
                              std::function<std::chrono::steady_clock::time_point()> now);
void WakeAlertPacingForTesting();

// HMAC-SHA256 of "timestamp\nsecret" keyed by secret, base64, query-escaped.
Result<std::string> GenerateSign(const std::string& timestamp, const std::string& secret);

// The machine's host name, or "" when it cannot be read.
std::string GetHostName();

}  // namespace qos
