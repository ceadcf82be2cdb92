// Scenario files (YAML): the switches of a fleet with their state and faults.
// The format is described in README.md beside this file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "switch-sim/faults.h"
#include "switch-sim/switch.h"
#include "switch-sim/switch_sim.h"

namespace qos::switchsim {

struct SwitchScenario {
  SwitchConfig config;
  std::vector<std::pair<std::string, std::string>> module_xml;  // module -> its whole tree as XML
  std::vector<std::pair<std::string, std::vector<Leaves>>> lists;  // datastore path -> entries
  size_t generate_arp = 0;
  size_t generate_mac = 0;
  std::vector<Fault> faults;
};

struct Scenario {
  int port = 0;
  std::string host_key_file;
  std::string known_hosts_file;
  std::vector<SwitchScenario> switches;
};

Result<Scenario> ParseScenario(const std::string& yaml_text);
Result<Scenario> LoadScenario(const std::string& path);

// Loads a switch's state and faults from its scenario entry.
Result<void> Populate(Switch& sw, const SwitchScenario& sc);

// Starts a fleet for a scenario (port and host key from the scenario unless
// opts sets them) and writes its known_hosts file when the scenario names one.
Result<std::unique_ptr<SwitchSim>> StartScenario(const Scenario& sc, FleetOptions opts = {});

}  // namespace qos::switchsim
