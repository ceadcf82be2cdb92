/*
 * Turns a text exposition into samples, one per line, and filters or sums them by name and labels.
 * ParsePromText splits the text and leaves each line to ParseLine; Sum adds up what Matching
 * selects. PromtoolCheck does not use that parser: it hands the raw text to an installed promtool
 * through files in a temporary directory.
 */
#include "support/prom_text.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/temp_root.h"

namespace qos::testing {

namespace {

// name{a="x",b="y"} value  |  name value
std::optional<PromSample> ParseLine(const std::string& line) {
  PromSample s;
  size_t i = line.find_first_of("{ ");
  // With neither a brace nor a space there can be no value, so the line is no sample.
  if (i == std::string::npos) return std::nullopt;
  s.name = line.substr(0, i);
  if (line[i] == '{') {
    ++i;
    while (i < line.size() && line[i] != '}') {
      // On each round i stands at the start of a key. For a="x",b="y" the first round takes key a
      // and value x, then steps over the quote and the comma to b.
      size_t eq = line.find('=', i);
      if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"')
        return std::nullopt;
      std::string key = line.substr(i, eq - i), value;
      size_t j = eq + 2;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size()) {
          ++j;
          // An escaped n becomes a newline; after any other backslash the next character is kept
          // as it is, so an escaped quote does not end the value.
          value += line[j] == 'n' ? '\n' : line[j];
        } else {
          value += line[j];
        }
      }
      if (j >= line.size()) return std::nullopt;
      s.labels[key] = value;
      i = j + 1;
      if (i < line.size() && line[i] == ',') ++i;
    }
    ++i;
  }
  // Only the first word after the name and labels is read, so a trailing timestamp is ignored.
  std::istringstream rest(line.substr(i));
  std::string value;
  if (!(rest >> value)) return std::nullopt;
  // +Inf becomes a large finite number, which compares and adds like any other.
  s.value = value == "+Inf" ? 1e300 : std::strtod(value.c_str(), nullptr);
  return s;
}

}  // namespace

std::vector<PromSample> ParsePromText(const std::string& text) {
  std::vector<PromSample> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (auto s = ParseLine(line)) out.push_back(std::move(*s));
  }
  return out;
}

std::vector<PromSample> Matching(const std::vector<PromSample>& samples, const std::string& name,
                                 const std::map<std::string, std::string>& labels) {
  std::vector<PromSample> out;
  for (const PromSample& s : samples) {
    if (s.name != name) continue;
    // An empty labels map leaves this true, so the name alone decides. Labels the sample has
    // beyond those asked for do not matter.
    bool all = true;
    for (const auto& [k, v] : labels) {
      auto it = s.labels.find(k);
      all = all && it != s.labels.end() && it->second == v;
    }
    if (all) out.push_back(s);
  }
  return out;
}

double Sum(const std::vector<PromSample>& samples, const std::string& name,
           const std::map<std::string, std::string>& labels) {
  double sum = 0;
  for (const PromSample& s : Matching(samples, name, labels)) sum += s.value;
  return sum;
}

std::optional<std::string> PromtoolCheck(const std::string& text) {
  const char* candidates[] = {"/usr/bin/promtool", "/usr/local/bin/promtool"};
  std::string promtool;
  for (const char* c : candidates)
    if (::access(c, X_OK) == 0) promtool = c;
  if (promtool.empty()) return std::nullopt;
  TempDir dir;
  WriteFile(dir.Sub("scrape.txt"), text);
  const std::string out = dir.Sub("out.txt");
  const std::string cmd =
      promtool + " check metrics < " + dir.Sub("scrape.txt") + " > " + out + " 2>&1";
  const int status = std::system(cmd.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ReadFile(out);
  // The prefix keeps a failure from ever being an empty string; -1 means promtool did not exit
  // normally.
  return "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ": " +
         ReadFile(out);
}

}  // namespace qos::testing
