#include "log/line_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// Bytes allocated on this thread while counting is on: how much building a
// line costs, whatever the machine's speed.
namespace {
thread_local bool t_counting = false;
thread_local size_t t_allocated = 0;
}  // namespace

void* operator new(size_t n) {
  if (t_counting) t_allocated += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace qos {
namespace {

TEST(EscapeControls, OnlyControlBytesOtherThanTabChange) {
  struct Case {
    std::string in, want;
  };
  // Backslashes are not doubled, so the escaping cannot be undone: a typed \n and an escaped
  // newline look the same afterwards.
  const Case cases[] = {
      {"", ""},
      {"GE1/0/1", "GE1/0/1"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"\n[2099-01-01 00:00:00] [INFO] forged", "\\n[2099-01-01 00:00:00] [INFO] forged"},
      {"tab\tstays", "tab\tstays"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x01\x1f\x7f", "\\x01\\x1f\x7f"},  // DEL is no control byte here
      {"back\\slash \\n", "back\\slash \\n"},
      {"接口 十GE1/0/1 限速", "接口 十GE1/0/1 限速"},
      {"\xff\xfe bytes", "\xff\xfe bytes"},  // not UTF-8, still not control bytes
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;

  // Offset 11 is the "a" after the bar. The newline at index 4 lies before it and stays; the one
  // at index 12 is escaped.
  std::string partly = "kept\nas is|a\nb";
  EscapeControlsFrom(partly, 11);
  EXPECT_EQ(partly, "kept\nas is|a\\nb");
}

struct Port {
  std::string if_name;
  int64_t cir;
  static constexpr auto fields() {
    return std::tuple{Field("IfName", "ifName", &Port::if_name), Field("Cir", "cir", &Port::cir)};
  }
};

TEST(FormatLogMessage, EscapesEveryValueButNotTheFormat) {
  EXPECT_EQ(FormatLogMessage("ends in its own newline\n"), "ends in its own newline\n");
  EXPECT_EQ(FormatLogMessage("name: %s\n", "x\n[2099-01-01 00:00:00] [INFO] forged"),
            "name: x\\n[2099-01-01 00:00:00] [INFO] forged\n");
  // Escaping must also reach strings nested in records within a list, not just direct arguments.
  EXPECT_EQ(FormatLogMessage("%+v", std::vector<Port>{{"GE1/0/1\r\n", 1000}, {"GE\x1b", 5}}),
            "[{IfName:GE1/0/1\\r\\n Cir:1000} {IfName:GE\\x1b Cir:5}]");
  EXPECT_EQ(FormatLogMessage("failed: %v", Error("line one\nline two")),
            "failed: line one\\nline two");
  // Ordinary values render exactly as strf renders them.
  EXPECT_EQ(
      FormatLogMessage("%s|%d|%02d|%v|%v|%%|%s", "接口\t\\", 7, 3, 2.5, true, std::string("a b")),
      Strf("%s|%d|%02d|%v|%v|%%|%s", "接口\t\\", 7, 3, 2.5, true, std::string("a b")));
  EXPECT_EQ(FormatLogMessage("%s %s", "one"), "one %!s(MISSING)");
}

// The marker counts against the bound, and its own length depends on the number it shows.
TEST(CutMessage, KeepsTheStartAndSaysHowMuchWasLeftOut) {
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  };
  const std::string zhong = "中";  // three bytes
  const Case cases[] = {
      {"within the bound", "hello", 5, "hello"},
      {"empty", "", 0, ""},
      // Bound 30: the marker for a two-digit count takes 17 bytes ("…" is 3)...
      {"ascii", std::string(40, 'a'), 30, std::string(13, 'a') + "…[27 bytes cut]"},
      // ...so 13 are kept; here byte 13 falls inside the fifth 中 (bytes 12-14).
      {"no half character", zhong + zhong + zhong + zhong + zhong + zhong + "tail-of-it-all", 30,
       zhong + zhong + zhong + zhong + "…[20 bytes cut]"},
      {"bound below the marker", std::string(100, 'x'), 3, "…[100 bytes cut]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string m = c.in;
    CutMessage(m, c.max);
    EXPECT_EQ(m, c.want);
    // 17 bytes hold the marker with a two-digit count. When the bound is smaller than the marker,
    // the marker is still written whole, so the result may exceed the bound.
    if (c.in.size() > c.max && c.max >= 17) {
      EXPECT_LE(m.size(), c.max);
    }
  }

  // A large message: the result fills the bound up to the digits' slack.
  std::string big(10'000'000, 'y');
  CutMessage(big, 1 << 20);
  EXPECT_LE(big.size(), size_t{1} << 20);
  EXPECT_GE(big.size(), (size_t{1} << 20) - 1);
  // 1048553 bytes are kept, and 10000000 - 1048553 = 8951447. With the 22-byte marker that makes
  // 1048575, one below the bound.
  EXPECT_EQ(big.substr(big.size() - 22), "…[8951447 bytes cut]");
}

// The bounded build gives exactly what formatting the whole message and then
// cutting it gives: the same kept bytes, the same marker, escapes and UTF-8
// near the bound included.
TEST(FormatBoundedLogMessage, EqualsFormattingWholeThenCutting) {
  const std::vector<Port> ports = {{"GE1/0/1\r\n", 1000}, {"中文接口", 5}, {"GE\x1b[31m", 7}};
  const std::string long_text(300, 'z');
  for (size_t max : {0, 3, 17, 18, 20, 25, 30, 31, 33, 40, 60, 100, 1000}) {
    SCOPED_TRACE(max);
    auto whole = [&](auto... args) {
      std::string m = FormatLogMessage(args...);
      CutMessage(m, max);
      return m;
    };
    EXPECT_EQ(FormatBoundedLogMessage(max, "ports %+v end", ports), whole("ports %+v end", ports));
    EXPECT_EQ(FormatBoundedLogMessage(max, "%s|%d|%5d|%v", "a\nb", 42, 7, 2.5),
              whole("%s|%d|%5d|%v", "a\nb", 42, 7, 2.5));
    EXPECT_EQ(FormatBoundedLogMessage(max, "x: %s", long_text), whole("x: %s", long_text));
    EXPECT_EQ(FormatBoundedLogMessage(max, "中中中中中中 %s", "\x01\x02\x03"),
              whole("中中中中中中 %s", "\x01\x02\x03"));
  }
}

// A 100 MB value behind %+v costs about the bound to build, not its size.
TEST(FormatBoundedLogMessage, HugeValueCostsTheBoundNotItsSize) {
  std::vector<Port> ports(1'000'000, Port{std::string(90, 'p'), 1000});
  constexpr size_t kBound = 1 << 20;
  t_allocated = 0;
  t_counting = true;
  const std::string line = FormatBoundedLogMessage(kBound, "ports %+v", ports);
  t_counting = false;
  EXPECT_LE(line.size(), kBound);
  EXPECT_TRUE(line.ends_with(" bytes cut]")) << line.substr(line.size() - 40);
  // The marker counts every byte left out of the ~106 MB rendering.
  EXPECT_NE(line.find("…[10"), std::string::npos) << line.substr(line.size() - 40);
  // The kept text grows by doubling: about twice the bound, never the value.
  EXPECT_LT(t_allocated, 4 * kBound) << "bytes allocated to build one line";
}

}  // namespace
}  // namespace qos
