/*
 * Compares what a switch reports after a write with what was planned, and words the first
 * difference as an error. Each kind of data has its own idea of equal: rate limits go by the last
 * entry for a name, ACL sources by value and number of copies, policies by presence or absence.
 * The functions share no state and leave the caller's lists as they were.
 */
#include "tasks/read_back.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string_view>

#include "base/strf.h"

namespace qos {
namespace {

// Name and direction must both match, so a policy held inbound does not stand for the same policy
// outbound.
bool Holds(const std::vector<QosGlobalPolicyApply>& list, const QosGlobalPolicyApply& p) {
  return std::any_of(list.begin(), list.end(), [&](const QosGlobalPolicyApply& q) {
    return q.policy_name == p.policy_name && q.direction == p.direction;
  });
}

}  // namespace

std::optional<Error> RateLimitsReadBackDiffer(const std::vector<IfNameLimitConfig>& written,
                                              const std::vector<QosIfLr>& read_back) {
  // The switch applies the entries in order: a port written twice holds its
  // later entry.
  std::map<std::string_view, size_t> last;
  // Written as A 100, B 200, A 300, last holds A=2 and B=1; the loop below then skips entry 0 and
  // compares A with 300. The keys are views into written, which must not change meanwhile.
  for (size_t i = 0; i < written.size(); ++i) last[written[i].if_name] = i;
  for (size_t i = 0; i < written.size(); ++i) {
    const IfNameLimitConfig& w = written[i];
    if (last[w.if_name] != i) continue;
    const QosIfLr* held = nullptr;
    for (const auto& r : read_back)
      if (r.if_name == w.if_name) held = &r;
    if (!held)
      return MakeError("read back without %s where CIR %d was written", w.if_name, w.cir_kbps);
    // The CIR is the one value compared; nothing else in the two records can make a difference.
    if (held->cir != w.cir_kbps)
      return MakeError("read back %s with CIR %d where %d was written", w.if_name, held->cir,
                       w.cir_kbps);
  }
  return std::nullopt;
}

std::optional<Error> AclReadBackDiffers(const char* family, const std::vector<std::string>& written,
                                        std::vector<std::string> read_back_sources) {
  std::vector<std::string> want;  // a rule without a source reads back as none
  std::copy_if(written.begin(), written.end(), std::back_inserter(want),
               [](const std::string& ip) { return !ip.empty(); });
  // Sorting makes the order of rules irrelevant but keeps duplicates: a source written twice and
  // read back once is a difference.
  std::sort(want.begin(), want.end());
  std::sort(read_back_sources.begin(), read_back_sources.end());
  if (want == read_back_sources) return std::nullopt;
  if (want.size() != read_back_sources.size())
    return MakeError("read back %d %s rules where %d were written", read_back_sources.size(),
                     family, want.size());
  // The sizes are equal here and the lists are not, so mismatch stays in range and both iterators
  // point at real elements. For a, a, b written and a, b, b read back, it reports b where a was
  // written.
  auto [w, r] = std::mismatch(want.begin(), want.end(), read_back_sources.begin());
  return MakeError("read back %s source %s where %s was written", family, *r, *w);
}

std::optional<Error> PoliciesReadBackDiffer(const GlobalPolicyDecision& decision,
                                            const std::vector<QosGlobalPolicyApply>& read_back) {
  for (const auto& p : decision.add_policies)
    if (!Holds(read_back, p))
      return MakeError("read back without policy %s %s where it was applied", p.policy_name,
                       p.direction);
  // A policy in both lists is withdrawn and applied again, so finding it on the switch is right;
  // the loop above has already required it.
  for (const auto& p : decision.undo_policies)
    if (!Holds(decision.add_policies, p) && Holds(read_back, p))
      return MakeError("read back policy %s %s where it was withdrawn", p.policy_name, p.direction);
  return std::nullopt;
}

}  // namespace qos
