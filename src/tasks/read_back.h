// Whether what a switch holds after a write is what the write planned: the
// comparisons a confirmed commit makes before it is confirmed. Pure, so they
// are tested as tables. Each gives the first difference as an error, or
// nullopt when the switch holds the plan (entries the plan does not name
// play no part; a later entry for a name wins, as on every read).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "netconf/records.h"
#include "tasks/policy_logic.h"

namespace qos {

std::optional<Error> RateLimitsReadBackDiffer(const std::vector<IfNameLimitConfig>& written,
                                              const std::vector<QosIfLr>& read_back);

// The ACL's rules of one family as written: the non-empty sources, as many
// times each as the plan writes it, and nothing else.
std::optional<Error> AclReadBackDiffers(const char* family, const std::vector<std::string>& written,
                                        std::vector<std::string> read_back_sources);

// The applied policies hold every policy the decision adds and none it
// withdraws without adding it again.
std::optional<Error> PoliciesReadBackDiffer(const GlobalPolicyDecision& decision,
                                            const std::vector<QosGlobalPolicyApply>& read_back);

}  // namespace qos
