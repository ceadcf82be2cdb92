// Pure decisions of the rate-limit (QosLimit) and DS-trust (QosQueue) tasks:
// no I/O, no logging, so they are tested as tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/records.h"
#include "netconf/records.h"

namespace qos {

// Per-port CIR in kbit/s: high_gb * 1,000,000 / interface_count, truncated
// toward zero; 0 when interface_count is 0. Saturates at the int64 range
// instead of overflowing when the server sends an absurd bandwidth.
int64_t CalculateCirKbps(double high_gb, int64_t interface_count);

// True when a write is needed: some target port is missing from the switch's
// list or carries a CIR other than target_cir_kbps (exact, case-sensitive names;
// a later entry for the same name wins; non-target entries play no part).
bool NeedsQosLimitUpdate(const std::vector<QosIfLr>& current_interfaces,
                         const std::vector<std::string>& target_interfaces,
                         int64_t target_cir_kbps);

// The reference rate that decides between writing at once and the delayed
// lowering: the highest CIR among the uplink ports the switch reports, or 0
// when it reports none of them. Other interfaces never decide the direction.
int64_t UplinkReferenceCirKbps(const std::vector<QosIfLr>& current_interfaces,
                               const std::vector<std::string>& uplink_ports);

// The difference list between the wanted DS trust and the switch's:
// - empty when wanted is empty;
// - wanted exactly as given when the switch reports nothing;
// - otherwise, for wanted entries with a non-empty name and ds (a later entry
//   for a name wins): every switch entry whose DS differs (byte for byte),
//   in switch order, then every wanted name the switch does not list.
// Interfaces the server does not list are never in the result.
std::vector<InterfaceWithDs> NeedsQosQueueUpdate(
    const std::vector<InterfaceWithDs>& need_update_config,
    const std::vector<InterfaceDs>& current_queue_config);

// The items written for a wanted list: every entry with a non-empty ds, in
// order (an empty name is kept; an empty ds is never written).
std::vector<IfNameDsConfig> DsConfigsToWrite(const std::vector<InterfaceWithDs>& interfaces_ds);

// The items written for the uplink ports: one per port, in order, all at cir.
std::vector<IfNameLimitConfig> LimitConfigsToWrite(const std::vector<std::string>& interfaces,
                                                   int64_t cir_kbps);

}  // namespace qos
