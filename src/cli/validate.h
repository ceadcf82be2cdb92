// `qos-agent validate`: the configuration's problems, found without touching
// the network.
#pragma once

#include <string>
#include <vector>

namespace qos::cli {

// Every problem of the agent's configuration ("../conf/default.yaml" and the
// files it names, relative paths taken from the working directory), one line
// each: "KEY: what is wrong", in the order of the keys. Empty when there is
// none. A file that cannot be read or decoded is the only line: the daemon's
// own start-up text ("读取 default.yaml 失败: …", "解析 YAML 失败: …").
//
// The cronTask entries are held to what the start-up enforces: every entry
// needs a non-empty cronExpression; an enabled one also a known task name
// and an expression the scheduler accepts.
std::vector<std::string> ValidateConfig();

}  // namespace qos::cli
