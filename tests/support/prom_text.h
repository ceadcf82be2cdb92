// Reading a Prometheus text exposition in tests, and promtool's verdict on it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qos::testing {

struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Every sample line (comments skipped), label values unescaped.
std::vector<PromSample> ParsePromText(const std::string& text);

// Samples named `name` whose labels include every pair of `labels`.
std::vector<PromSample> Matching(const std::vector<PromSample>& samples, const std::string& name,
                                 const std::map<std::string, std::string>& labels = {});
// The sum of their values (0 when none match).
double Sum(const std::vector<PromSample>& samples, const std::string& name,
           const std::map<std::string, std::string>& labels = {});

// `promtool check metrics` on text: "" when it finds nothing, its output
// otherwise; nullopt when promtool is not installed.
std::optional<std::string> PromtoolCheck(const std::string& text);

}  // namespace qos::testing
