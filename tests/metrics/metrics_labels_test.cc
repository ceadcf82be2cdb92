// Label bounding: whatever URL, switch address or rpc text comes in, a label
// takes one of a known set of values or a bounded number of them.
#include <gtest/gtest.h>

#include "config/config.h"
#include "metrics/labels.h"

namespace qos::metrics {
namespace {

// Checks the functions that turn outside text into label values, and the parsing of the listen
// setting, mostly through tables of input and expected result. Endpoint and operation labels come
// from a fixed set with "other" as the fallback, so their cases are independent of each other.
// BoundedLabel instead remembers what it has seen, which makes the order of its calls part of the
// test. The last two tests cover the address parser and the config key separately.
TEST(MetricsLabels, EndpointIsAKnownPathTheRobotOrOther) {
  const EndpointLabels labels("http://127.0.0.1:18080",
                              {"/velmark/get_high_gb", "/velmark/report/switch_interface_info"},
                              "https://oapi.dingtalk.com/robot/send");
  struct Case {
    const char* url;
    const char* want;
  };
  // The query is ignored and the rest must match in full. Port 180800 and "send2" both begin with
  // a configured URL, so a plain prefix test would wrongly accept them.
  const Case cases[] = {
      {"http://127.0.0.1:18080/velmark/get_high_gb", "/velmark/get_high_gb"},
      {"http://127.0.0.1:18080/velmark/get_high_gb?kg_group=kg-1", "/velmark/get_high_gb"},
      {"http://127.0.0.1:18080/velmark/report/switch_interface_info",
       "/velmark/report/switch_interface_info"},
      {"http://127.0.0.1:18080/velmark/get_high_gb/extra", "other"},
      {"http://127.0.0.1:18080/velmark/unknown", "other"},
      {"http://127.0.0.2:18080/velmark/get_high_gb", "other"},  // same path, another server
      {"http://127.0.0.1:180800/velmark/get_high_gb", "other"},
      {"https://oapi.dingtalk.com/robot/send?access_token=secret-token&timestamp=1&sign=x",
       "robot"},
      {"https://oapi.dingtalk.com/robot/send", "robot"},
      {"https://oapi.dingtalk.com/robot/send2?access_token=x", "other"},
      {"", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(labels.Of(c.url), c.want) << c.url;

  // Nothing configured: nothing but "other".
  const EndpointLabels none("", {"/velmark/get_high_gb"}, "");
  // An empty base joined to the path would equal this very text, so an unset URL has to be treated
  // as matching nothing.
  EXPECT_EQ(none.Of("/velmark/get_high_gb"), "other");
}

TEST(MetricsLabels, OperationIsOneTheAgentSendsOrOther) {
  struct Case {
    const char* xml;
    const char* want;
  };
  // Only the first element's name counts, with leading blanks and a namespace prefix dropped. It
  // must match whole: "get-configuration" starts with "get-config" yet is "other".
  const Case cases[] = {
      {"<get><filter type=\"subtree\"><system/></filter></get>", "get"},
      {"<get-config><source><running/></source></get-config>", "get-config"},
      {"<edit-config>\n<target><running/></target></edit-config>", "edit-config"},
      {"<close-session/>", "close-session"},
      {"<nc:get-config xmlns:nc=\"urn:x\"/>", "get-config"},
      {"  <get>", "get"},
      {"<get-configuration/>", "other"},
      {"<kill-session><session-id>4</session-id></kill-session>", "other"},
      {"<GigabitEthernet1/0/1/>", "other"},
      {"no xml at all", "other"},
      {"", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(OperationLabel(c.xml), c.want) << c.xml;
}

TEST(MetricsLabels, BoundedLabelKeepsTheFirstValuesThenSaysOther) {
  BoundedLabel label(3);
  EXPECT_EQ(label.Of("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(label.Of("10.0.0.2"), "10.0.0.2");
  EXPECT_EQ(label.Of("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(label.Of("10.0.0.3"), "10.0.0.3");
  EXPECT_EQ(label.Of("10.0.0.4"), "other");
  EXPECT_EQ(label.Of("10.0.0.2"), "10.0.0.2") << "a value seen before the bound keeps its label";
}

TEST(MetricsLabels, ListenAddressIsAnIpv4AddressAndAPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  // Ports run from 0 to 65535 and are digits only; "+80" and " 80" are listed because common
  // number parsers accept a sign or leading blank. Rejected rows leave host null and port 0, so
  // those fields are read only when ok is true.
  const Case cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"10.1.2.3:65535", true, "10.1.2.3", 65535},
      {"9464", false},  // a bare port would bind every address
      {":9464", false},
      {"localhost:9464", false},
      {"[::1]:9464", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:+80", false},
      {"127.0.0.1: 80", false},
      {"127.0.0.1:9464,0.0.0.0:9465", false},  // one listener only
      {"127.0.0.1:9464s", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto addr = ParseListenAddress(c.text);
    // Fatal on a mismatch, since the lines below read either the address or the error, and only
    // one of them is there.
    ASSERT_EQ(addr.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(addr->host, c.host);
      EXPECT_EQ(addr->port, c.port);
    } else {
      EXPECT_EQ(addr.error().text(),
                std::string("want IPv4:PORT (for example 127.0.0.1:9464), not \"") + c.text + "\"");
    }
  }
}

TEST(MetricsLabels, ListenSettingIsReadFromTheMetricsKey) {
  auto on = DecodeConfig("metrics:\n  listen: 127.0.0.1:9464\n");
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(on->metrics.listen, "127.0.0.1:9464");
  // Empty text, a config without the key, a metrics key with no value and an explicit empty string
  // all decode without error to the same empty listen.
  for (const char* off :
       {"", "log:\n  maxLineBytes: 10\n", "metrics:\n", "metrics:\n  listen: \"\"\n"}) {
    auto cfg = DecodeConfig(off);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->metrics.listen, "") << off;
  }
}

}  // namespace
}  // namespace qos::metrics
