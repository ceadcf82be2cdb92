// The known_hosts reader on its own: how a line splits, which hosts a line
// names, which verdict a shown key gets, and whole files as ssh reads them
// (long lines, big files, CRLF, lines that are not entries, a FIFO).
#include "netconf/known_hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_root.h"

namespace qos {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Keys from ssh-keygen.
const HostKey kEd1 = {"ssh-ed25519",
                      "AAAAC3NzaC1lZDI1NTE5AAAAIHJOFyJPZvKINPaJ99OXA4u4WMetIritGdoHgITkjUdw"};
// Same type as kEd1 but a different key, which is what separates a changed key from one of another
// type in the verdicts below.
const HostKey kEd2 = {"ssh-ed25519",
                      "AAAAC3NzaC1lZDI1NTE5AAAAICD+4ZDhEkQX69dH9v8I5eG5L9u5TNJTR4iJnYssXCTV"};
// The key of a second type. Found prints no "ed1" or "ed2" after it, so its lines end at the type
// name.
const HostKey kEcdsa = {"ecdsa-sha2-nistp256",
                        "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBA1CBwJZx7CznmGN5sTR/"
                        "MhTHxKM5orYkCP3tb4HSuYnykeJXwk3WtZbQWeaQImgWQrezxSw56B3qqoxpzeTZec="};
// ssh-keygen -H of "[127.0.0.1]:830" and of "127.0.0.1".
constexpr const char* kHashedPort830 =
    "|1|jg9NJDPRwj9jRI5QK0bWeDO1Quw=|mUoBh8tEzSi7rRlX2hsGxVtff4k=";
// Hashed from the bare address, the form in which ssh looks up a host on port 22. A hashed field
// hides one exact name, so this one and kHashedPort830 must not match each other's names.
constexpr const char* kHashedPort22 =
    "|1|IorX9uq97WHhl+Df6JUJKEGiBCQ=|ExjfWi4M9TAFaRiCjTZTCOXXedk=";

// Adds neither a marker nor a line end: callers put "@revoked " and the like in front and "\n"
// behind.
std::string Line(const std::string& hosts, const HostKey& k) {
  return hosts + " " + k.type + " " + k.base64;
}

// "skip", "error", or "MARKER|hosts|type|key" with MARKER "-", "revoked" or "ca".
std::string Split(std::string_view line) {
  // The parse result has two layers: a failed result is a malformed line, a successful but empty
  // one is a blank or comment line. The outer layer has to be tested first, as *e may be read only
  // on success.
  auto e = ParseKnownHostsLine(line);
  if (!e) return "error";
  if (!*e) return "skip";
  const char* marker = (*e)->marker == KnownHostsMarker::kRevoked         ? "revoked"
                       : (*e)->marker == KnownHostsMarker::kCertAuthority ? "ca"
                                                                          : "-";
  return std::string(marker) + "|" + std::string((*e)->hosts) + "|" + std::string((*e)->key_type) +
         "|" + std::string((*e)->key);
}

// Splitting judges the shape of a line and not its key: "AAAA" passes here as key text, and
// decoding has its own test below. The host list comes back whole, so "h,g" stays one field.
TEST(KnownHosts, LinesSplitAsSshSplitsThem) {
  struct Case {
    std::string line, want;
  };
  // "skip" and "error" are kept apart: blank and comment lines are skipped, while a line that
  // starts like an entry and breaks off is an error. A "#" opens a comment only as the first
  // non-blank character, so "h #ssh-ed25519 AAAA" is an error. Markers are case-sensitive and at
  // most one may stand on a line.
  const Case cases[] = {
      {"", "skip"},
      {" \t ", "skip"},
      {"\r", "skip"},
      {"# a comment", "skip"},
      {" \t# an indented comment", "skip"},
      {"h ssh-ed25519 AAAA", "-|h|ssh-ed25519|AAAA"},
      {"  h,g\tssh-ed25519 \t AAAA a comment, with words", "-|h,g|ssh-ed25519|AAAA"},
      {"h ssh-ed25519 AAAA\r", "-|h|ssh-ed25519|AAAA"},
      {"h ssh-ed25519 AAAA comment\r", "-|h|ssh-ed25519|AAAA"},
      {"@revoked h ssh-ed25519 AAAA", "revoked|h|ssh-ed25519|AAAA"},
      {"@revoked\t* ssh-ed25519 AAAA", "revoked|*|ssh-ed25519|AAAA"},
      {"@cert-authority *.dc1 ssh-ed25519 AAAA", "ca|*.dc1|ssh-ed25519|AAAA"},
      {std::string(kHashedPort830) + " ssh-ed25519 AAAA",
       std::string("-|") + kHashedPort830 + "|ssh-ed25519|AAAA"},
      // Not entries.
      {"@revoked", "error"},
      {"@revoked h ssh-ed25519", "error"},
      {"@revoked @revoked h ssh-ed25519 AAAA", "error"},
      {"@Revoked h ssh-ed25519 AAAA", "error"},
      {"@marker h ssh-ed25519 AAAA", "error"},
      {"h", "error"},
      {"h ssh-ed25519", "error"},
      {"h #ssh-ed25519 AAAA", "error"},
      {"|1|notbase64!|x ssh-ed25519 AAAA", "error"},
      {"|1|c2FsdA==|x ssh-ed25519 AAAA", "error"},  // a salt of 4 bytes, not 20
      {"|2|jg9NJDPRwj9jRI5QK0bWeDO1Quw=|x ssh-ed25519 AAAA", "error"},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.line), c.want) << "line: " << c.line;
}

// An SSH key blob names its own type inside the base64. That is why kEd1's blob is refused under
// "ssh-rsa" although the same text decodes under "ssh-ed25519".
TEST(KnownHosts, KeysMustDecodeAsTheirType) {
  EXPECT_TRUE(KnownHostsKeyDecodes(kEd1.type, kEd1.base64));
  EXPECT_TRUE(KnownHostsKeyDecodes(kEcdsa.type, kEcdsa.base64));
  EXPECT_FALSE(KnownHostsKeyDecodes("ssh-ed25519", "AAAAnotakey"));
  EXPECT_FALSE(KnownHostsKeyDecodes("ssh-foo", kEd1.base64));
  EXPECT_FALSE(KnownHostsKeyDecodes("ssh-rsa", kEd1.base64));
}

TEST(KnownHosts, HostPatterns) {
  struct Case {
    std::string hosts, name;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.10", false},
      {"127.0.0.1", "[127.0.0.1]:830", false},
      {"[127.0.0.1]:830", "[127.0.0.1]:830", true},
      {"[127.0.0.1]:830", "[127.0.0.1]:831", false},
      {"[::1]:830", "[::1]:830", true},
      {"a,b,[127.0.0.1]:830", "[127.0.0.1]:830", true},
      {"a,,b,", "[127.0.0.1]:830", false},
      // Wildcards, case ignored.
      {"[127.0.0.*]:830", "[127.0.0.9]:830", true},
      {"[127.0.0.*]:*", "[127.0.0.9]:22830", true},
      {"127.0.0.?", "127.0.0.1", true},
      {"127.0.0.?", "127.0.0.10", false},
      {"*", "[127.0.0.1]:830", true},
      {"SW-*.DC1", "sw-7.dc1", true},
      {"sw-*.dc1", "SW-7.DC1", true},
      {"sw-*.dc1", "sw-7.dc2", false},
      // A matching negated pattern rules the line out wherever it stands.
      {"!127.0.0.1", "127.0.0.1", false},
      {"!127.0.0.1", "127.0.0.2", false},
      {"!127.0.0.1,*", "127.0.0.1", false},
      {"*,!127.0.0.1", "127.0.0.1", false},
      {"!127.0.0.1,*", "127.0.0.2", true},
      {"![127.0.0.*]:830,*", "[127.0.0.3]:830", false},
      // A bracketed pattern with port 22 names the plain host too.
      {"[127.0.0.1]:22", "127.0.0.1", true},
      {"[127.0.0.1]:830", "127.0.0.1", false},
      // Hashed names, of the name with or without its port.
      {kHashedPort830, "[127.0.0.1]:830", true},
      {kHashedPort830, "[127.0.0.1]:831", false},
      {kHashedPort830, "127.0.0.1", false},
      {kHashedPort22, "127.0.0.1", true},
      {kHashedPort22, "127.0.0.2", false},
      // A pattern longer than ssh takes makes the whole list match nothing.
      {"127.0.0.1," + std::string(1100, 'x'), "127.0.0.1", false},
      // Many stars against a long name end quickly.
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a'),
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KnownHostsMatch(c.hosts, c.name), c.want) << c.hosts << " vs " << c.name;
}

// The line number is free to choose, since CheckHostKey gets a ready list and no file; it matters
// only where a verdict has to name the line.
ListedHostKey Listed(int64_t line, const HostKey& k,
                     KnownHostsMarker marker = KnownHostsMarker::kNone) {
  return {.line = line, .marker = marker, .key = k};
}

TEST(KnownHosts, VerdictOnTheKeyShown) {
  constexpr auto kRevoked = KnownHostsMarker::kRevoked;
  // The line stays 0 in every row but the revoked ones: only a revocation is expected to report
  // where it was found.
  struct Case {
    const char* name;
    std::vector<ListedHostKey> listed;
    HostKeyStatus status;
    int64_t line = 0;
  };
  const Case cases[] = {
      {"nothing listed", {}, HostKeyStatus::kUnknown},
      {"listed", {Listed(1, kEd1)}, HostKeyStatus::kKnown},
      {"listed among others",
       {Listed(1, kEcdsa), Listed(2, kEd2), Listed(3, kEd1)},
       HostKeyStatus::kKnown},
      {"another key of its type", {Listed(1, kEd2)}, HostKeyStatus::kChanged},
      {"only another type", {Listed(1, kEcdsa)}, HostKeyStatus::kOtherType},
      {"a changed key outweighs another type",
       {Listed(1, kEd2), Listed(2, kEcdsa)},
       HostKeyStatus::kChanged},
      {"whatever the order", {Listed(1, kEcdsa), Listed(2, kEd2)}, HostKeyStatus::kChanged},
      {"revoked", {Listed(4, kEd1, kRevoked)}, HostKeyStatus::kRevoked, 4},
      {"revoked before it is listed",
       {Listed(3, kEd1, kRevoked), Listed(5, kEd1)},
       HostKeyStatus::kRevoked,
       3},
      {"revoked after it is listed",
       {Listed(1, kEd1), Listed(7, kEd1, kRevoked), Listed(9, kEd1, kRevoked)},
       HostKeyStatus::kRevoked,
       7},
      {"another key revoked", {Listed(1, kEd2, kRevoked), Listed(2, kEd1)}, HostKeyStatus::kKnown},
      {"another key revoked, nothing listed", {Listed(1, kEd2, kRevoked)}, HostKeyStatus::kUnknown},
  };
  for (const Case& c : cases) {
    // The key shown is kEd1 in each row, so the rows differ only in what is listed.
    HostKeyVerdict v = CheckHostKey(c.listed, kEd1);
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_EQ(v.line, c.line) << c.name;
  }
}

// "LINE MARKER TYPE" of each key found, MARKER "-" or "revoked".
std::vector<std::string> Found(const std::string& path, std::string_view name) {
  // A read that fails is recorded here and then treated as an empty list, so a test expecting no
  // keys still fails on an unreadable file.
  auto keys = FindKnownHostKeys(path, name);
  EXPECT_TRUE(keys) << keys.error().text();
  std::vector<std::string> out;
  for (const ListedHostKey& k : keys.value_or(std::vector<ListedHostKey>{}))
    out.push_back(std::to_string(k.line) +
                  (k.marker == KnownHostsMarker::kRevoked ? " revoked " : " - ") + k.key.type +
                  (k.key.base64 == kEd1.base64   ? " ed1"
                   : k.key.base64 == kEd2.base64 ? " ed2"
                                                 : ""));
  return out;
}

// "10.2.0.0,10.2.0.1,...," : n patterns, a line of several hundred KiB.
std::string ManyHosts(int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += "10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ",";
  return out;
}

TEST(KnownHosts, FilesAreReadAsSshReadsThem) {
  TempDir dir;
  const std::string name = "[127.0.0.1]:830";
  const std::string path = dir.Sub("known_hosts");
  const std::vector<std::string> lines = {
      "# switches",
      "#" + std::string(1 << 20, 'x'),  // a comment of 1 MiB
      Line("[127.0.0.2]:830", kEd2),
      Line(name, {"ssh-ed25519", "AAAAnotakey"}),
      Line(name, {"ssh-foo", kEd2.base64}),
      "@cert-authority " + Line("*", kEd2),
      "@marker " + Line(name, kEd2),
      Line("!" + name + ",[127.0.0.*]:830", kEd2),
      "",
      "  " + Line(name, kEcdsa) + "\r",                  // 10
      "@revoked " + Line("[127.0.0.*]:*", kEd2),         // 11
      Line(ManyHosts(20000) + name, kEd1) + " comment",  // 12, of several hundred KiB
      Line(kHashedPort830, kEd2) + " no line end",       // 13
  };
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  text.pop_back();
  WriteFile(path, text);
  EXPECT_EQ(Found(path, name),
            (std::vector<std::string>{"10 - ecdsa-sha2-nistp256", "11 revoked ssh-ed25519 ed2",
                                      "12 - ssh-ed25519 ed1", "13 - ssh-ed25519 ed2"}));
  EXPECT_EQ(Found(path, "[127.0.0.2]:830"),
            (std::vector<std::string>{"3 - ssh-ed25519 ed2", "8 - ssh-ed25519 ed2",
                                      "11 revoked ssh-ed25519 ed2"}));
  EXPECT_EQ(Found(path, "10.0.0.1"), (std::vector<std::string>{}));
}

TEST(KnownHosts, AFileOfAnySizeIsReadToItsEnd) {
  TempDir dir;
  const std::string path = dir.Sub("known_hosts");
  // 24 MiB of other switches' entries and comments, then the one looked for.
  std::string text;
  // Counts the lines written so far, two per pass: an entry and a comment. The entry added after
  // the loop is therefore on line lines + 1.
  int64_t lines = 0;
  while (text.size() < (24u << 20)) {
    // The addresses repeat after a while, which does no harm: none is the host looked for, and all
    // carry kEd2, so a wrong match would show as "ed2".
    text += Line("[10.1." + std::to_string(lines % 250) + "." + std::to_string(lines / 250 % 250) +
                     "]:830",
                 kEd2) +
            "\n# rack " + std::to_string(lines) + "\n";
    lines += 2;
  }
  text += Line("[127.0.0.1]:830", kEd1) + "\n";
  WriteFile(path, text);
  EXPECT_EQ(Found(path, "[127.0.0.1]:830"),
            (std::vector<std::string>{std::to_string(lines + 1) + " - ssh-ed25519 ed1"}));
}

TEST(KnownHosts, WhatIsNotAReadableFileIsAnError) {
  TempDir dir;
  const std::string fifo = dir.Sub("fifo");
  // Has to succeed before the table is used, or the FIFO row would meet a missing file instead.
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, error;
  };
  // The first word tells which step failed. A directory can be opened for reading and only the
  // read itself fails, hence "read" in the last row and "open" in the others.
  const Case cases[] = {
      {dir.Sub("missing"), "open " + dir.Sub("missing") + ": No such file or directory"},
      {fifo, "open " + fifo + ": not a regular file"},  // without waiting for a writer
      {"/dev/null", "open /dev/null: not a regular file"},
      {dir.path(), "read " + dir.path() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    auto keys = FindKnownHostKeys(c.path, "127.0.0.1");
    // Stops the test on an unexpected success, because error() below is meaningful only for a
    // failed result.
    ASSERT_FALSE(keys) << c.path;
    EXPECT_EQ(keys.error().text(), c.error);
  }
}

}  // namespace
}  // namespace qos
