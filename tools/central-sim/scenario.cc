// Scenario files: the program's way to say what central-sim answers.
#include <fstream>
#include <sstream>

#include "central-sim/central_sim.h"

namespace centralsim {
namespace {

// The first of "redirect", "envelope" and "body" that is present wins. A value of the wrong type
// makes the JSON library throw, and LoadScenario's catch turns that into its error text.
bool ReadAnswer(const std::string& path, const nlohmann::json& j, Answer* a, std::string* err) {
  if (!j.is_object()) {
    *err = "answer for " + path + " is not an object";
    return false;
  }
  if (j.contains("redirect")) {
    *a = Answer::Redirect(j["redirect"].get<std::string>(), j.value("status", 307));
  } else if (j.contains("envelope")) {
    // This branch fills in the caller's Answer instead of replacing it, so fields not set here
    // keep what was passed in. LoadScenario passes a new Answer for each path.
    a->envelope = j["envelope"];
    a->status = j.value("status", 200);
  } else if (j.contains("body")) {
    *a = Answer::Raw(j.value("status", 200), j["body"].get<std::string>(),
                     j.value("contentType", std::string("text/html; charset=utf-8")));
  } else {
    *err = "answer for " + path + " needs \"envelope\", \"body\" or \"redirect\"";
    return false;
  }
  // These come after the branches because two of them assign a whole new Answer, which would wipe
  // out options stored earlier.
  a->gzip = j.value("gzip", false);
  a->pad_to = j.value("padTo", uint64_t{0});
  a->stall = j.value("stall", false);
  a->delay = std::chrono::milliseconds(j.value("delayMs", 0));
  return true;
}

}  // namespace

bool LoadScenario(const std::string& path, Options* options, std::map<std::string, Answer>* answers,
                  std::string* err) {
  std::ifstream in(path);
  if (!in) {
    *err = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    auto j = nlohmann::json::parse(ss.str());
    if (!j.is_object()) {
      *err = path + ": not a JSON object";
      return false;
    }
    // The current value is the default, so a file that gives only "port" leaves the host as it
    // was.
    options->host = j.value("host", options->host);
    options->port = j.value("port", options->port);
    options->print_requests = j.value("printRequests", options->print_requests);
    // Unlike the host and port, a key missing inside "tls" becomes an empty string and does not
    // keep the earlier value.
    if (j.contains("tls")) {
      options->cert_file = j["tls"].value("cert", std::string());
      options->key_file = j["tls"].value("key", std::string());
    }
    if (j.contains("robot")) {
      options->robot_token = j["robot"].value("accessToken", std::string());
      options->robot_secret = j["robot"].value("secret", std::string());
      options->robot_rate_limit.max_per_window = j["robot"].value("maxPerMinute", 0);
    }
    // Cleared only after the settings above were read, so a file that cannot be read or parsed
    // leaves the caller's old answers alone.
    answers->clear();
    if (j.contains("answers")) {
      for (const auto& [p, a] : j["answers"].items()) {
        Answer answer;
        if (!ReadAnswer(p, a, &answer, err)) return false;
        (*answers)[p] = std::move(answer);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    *err = path + ": " + e.what();
    return false;
  }
  return true;
}

}  // namespace centralsim
