/*
 * Looks up a host's keys in a known_hosts file and judges a presented key against them.
 * FindKnownHostKeys runs every non-comment line from ForEachKnownHostsLine through parsing, host
 * matching and key decoding, and copies what passes into a list; CheckHostKey then compares the
 * presented key with that list and needs no file. Parsed entries are views into the reader's line
 * buffer, so they hold only while the callback for that line runs. No state is kept between calls,
 * so each lookup reads the file again.
 */
#include "netconf/known_hosts.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/strf.h"

namespace qos {

namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kHashMagic = "|1|";
constexpr size_t kSha1Bytes = 20;
// ssh copies each host pattern into a buffer of this size; a longer pattern
// makes the whole list match nothing.
constexpr size_t kMaxPatternBytes = 1023;

// The next blank-separated field of `rest`, taken off its front.
std::string_view NextField(std::string_view& rest) {
  // A field that is found holds at least one character, so an empty result means that the line has
  // no more fields. ParseKnownHostsLine relies on this to detect missing ones.
  size_t start = rest.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  // The last field has no blank after it and the search gives npos; clamping to the size keeps
  // remove_prefix within the view.
  size_t end = std::min(rest.find_first_of(kBlanks), rest.size());
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64, padded or not; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Four characters carry three bytes, and a rest of two or three carries one or two. A rest of
  // one holds only 6 bits, too few for a byte, so such a length cannot be base64.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    // Each character adds 6 bits, and four make 24 bits, sent out high byte first: "TWFu" has the
    // values 19, 22, 5, 46, which join to 0x4D616E, the bytes "Man".
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Two left-over characters hold 12 bits, of which the low 4 are padding: "TQ" is 19 and 16,
  // together 1232, and 1232 >> 4 is 77, "M". Three hold 18 bits, of which the low 2 are padding.
  if (count == 2) out.push_back(static_cast<char>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte; the resize below takes it off
  // again. For 20 bytes the buffer is 4 * 7 + 1 = 29 and the result 28 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The salt of "|1|salt|hash": 20 bytes, as ssh-keygen -H writes it.
std::optional<std::string> HashSalt(std::string_view hosts) {
  // Only the salt is decoded and checked here. The part after the second bar is left to the
  // whole-field comparison in KnownHostsMatch.
  if (!hosts.starts_with(kHashMagic)) return std::nullopt;
  hosts.remove_prefix(kHashMagic.size());
  size_t bar = hosts.find('|');
  if (bar == std::string_view::npos || bar == 0) return std::nullopt;
  auto salt = DecodeBase64(hosts.substr(0, bar));
  if (!salt || salt->size() != kSha1Bytes) return std::nullopt;
  return salt;
}

// "|1|" base64(salt) "|" base64(HMAC-SHA1(salt, name)): the hashed form ssh
// compares, byte for byte, with the file's.
std::string HashedName(const std::string& salt, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The salt is the HMAC key and the name is the message. The digest buffer fits the largest
  // digest OpenSSL has; len tells how much of it SHA-1 filled, 20 bytes.
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
       reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &len);
  return std::string(kHashMagic) + EncodeBase64(salt) + "|" +
         EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Folds ASCII letters only, so the result does not depend on the process locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Glob match, `*` any run and `?` any one character; iterative, so no
// pattern can make it take exponential time.
bool Glob(std::string_view text, std::string_view pattern) {
  // `star` is the last `*` seen and `resume` the text offset where its run ends for now. On a
  // mismatch the run grows by one character and the pattern restarts just after the star. For
  // "abcb" and "*b", the first "b" leaves text over, so the run grows to "abc" and the last "b"
  // matches. Only the last star is ever retried, which bounds the work by text length times
  // pattern length.
  size_t t = 0, p = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up and trailing stars, which may match nothing, are skipped; any pattern left
  // over would still need a character.
  return p == pattern.size();
}

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// Null stands for both an unknown type name and base64 that does not import, so callers have one
// case to test. The copies give libssh the NUL-terminated strings it takes, which a view need not
// be.
KeyPtr ImportKey(std::string_view type, std::string_view base64) {
  enum ssh_keytypes_e t = ssh_key_type_from_name(std::string(type).c_str());
  if (t == SSH_KEYTYPE_UNKNOWN) return nullptr;
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(std::string(base64).c_str(), t, &key) != SSH_OK) return nullptr;
  return KeyPtr(key);
}

Error ErrnoError(const char* op, const std::string& path, int err) {
  return Error(Strf("%s %s: %s", op, path, std::string(std::strerror(err))));
}

}  // namespace

Result<std::optional<KnownHostsEntry>> ParseKnownHostsLine(std::string_view line) {
  // Stripped before the blank test, so that a line holding only "\r" counts as blank and the "\r"
  // does not end up in the last field.
  if (line.ends_with('\r')) line.remove_suffix(1);
  size_t first = line.find_first_not_of(kBlanks);
  if (first == std::string_view::npos || line[first] == '#') return std::nullopt;
  std::string_view rest = line.substr(first);

  KnownHostsEntry e;
  std::string_view field = NextField(rest);
  if (field.starts_with('@')) {
    if (field == "@revoked")
      e.marker = KnownHostsMarker::kRevoked;
    else if (field == "@cert-authority")
      e.marker = KnownHostsMarker::kCertAuthority;
    else
      return Fail(MakeError("unknown marker %s", field));
    field = NextField(rest);
  }
  e.hosts = field;
  e.key_type = NextField(rest);
  e.key = NextField(rest);
  // Only one marker is taken off above, so a second field with `@` lands in hosts and is refused
  // here.
  if (e.hosts.empty() || e.hosts.starts_with('@')) return Fail(Error("no host patterns"));
  // Keeps "host # note" from being read as an entry whose key type is "#".
  if (e.key_type.empty() || e.key_type.starts_with('#')) return Fail(Error("no key type"));
  if (e.key.empty()) return Fail(Error("no key"));
  if (e.hosts.starts_with('|') && !HashSalt(e.hosts)) return Fail(Error("malformed hashed name"));
  return e;
}

bool KnownHostsKeyDecodes(std::string_view key_type, std::string_view key) {
  return ImportKey(key_type, key) != nullptr;
}

bool KnownHostsMatch(std::string_view hosts, std::string_view name) {
  // A hash cannot be compared without regard to case, so the name is lowered before it is hashed
  // as well as before it is globbed.
  const std::string host = Lower(name);
  if (hosts.starts_with('|')) {
    auto salt = HashSalt(hosts);
    // The whole field is rebuilt from the file's own salt and compared, so a damaged hash part
    // simply does not match.
    return salt && HashedName(*salt, host) == hosts;
  }
  bool positive = false;
  while (!hosts.empty()) {
    size_t comma = std::min(hosts.find(','), hosts.size());
    std::string_view pattern = hosts.substr(0, comma);
    hosts.remove_prefix(std::min(comma + 1, hosts.size()));
    const bool negated = pattern.starts_with('!');
    if (negated) pattern.remove_prefix(1);
    // Measured after the `!` is taken off: 1022 bytes is the longest pattern accepted. The return
    // also discards a match found earlier in the list.
    if (pattern.size() >= kMaxPatternBytes) return false;
    // A bracketed pattern also names a host on port 22 by its "[host]:22".
    const bool bracketed = pattern.starts_with('[') && !host.starts_with('[');
    // Brackets are literal to Glob. The name "sw1" is tried as "[sw1]:22" against "[sw1]:22" and
    // matches, while "[sw1]:830" is tried as it stands.
    if (Glob(bracketed ? "[" + host + "]:22" : host, Lower(pattern))) {
      // One negated match settles the list whatever came before: "*,!sw1" matches sw2 but not sw1.
      // A list with only negated patterns matches no host, since nothing sets `positive`.
      if (negated) return false;
      positive = true;
    }
  }
  return positive;
}

Result<void> ForEachKnownHostsLine(const std::string& path,
                                   const std::function<void(int64_t, std::string_view)>& each) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  // A directory goes on to fail its first read ("Is a directory").
  struct stat st{};
  // Checks the open descriptor rather than the path, so the file examined is the one that is read.
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    ::close(fd);
    return Fail(Error(Strf("open %s: not a regular file", path)));
  }
  // Leading blanks are dropped as they come and a comment is recognised by
  // its first other character, so neither is held in memory.
  enum class Kind { kUndecided, kKept, kComment };
  // `line` and `kind` outlive a single read because a line may be cut anywhere by the buffer's
  // end. The callback gets a view of `line`, which is cleared right after, so it must copy what it
  // wants to keep.
  std::string line;
  Kind kind = Kind::kUndecided;
  bool started = false;  // bytes of the last line have been read
  int64_t number = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may set errno itself.
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, err));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
      started = true;
      if (kind != Kind::kComment) line.append(part);
      if (kind == Kind::kUndecided) {
        // While undecided, `line` holds just the current part, as earlier parts were all blanks
        // and were cleared. A line of blanks alone therefore reaches the callback as an empty
        // line.
        size_t first = line.find_first_not_of(kBlanks);
        if (first == std::string::npos) {
          line.clear();
        } else if (line[first] == '#') {
          kind = Kind::kComment;
          line.clear();
        } else {
          kind = Kind::kKept;
        }
      }
      // The line goes on in the next read, so its text and kind must be kept.
      if (nl == std::string_view::npos) break;
      // Comment lines are counted too, so that the numbers agree with the file's.
      ++number;
      if (kind != Kind::kComment) each(number, line);
      line.clear();
      kind = Kind::kUndecided;
      started = false;
    }
  }
  ::close(fd);
  // Covers a last line without a line end. After a final "\n" `started` is false, so no extra
  // empty line is reported.
  if (started) {
    ++number;
    if (kind != Kind::kComment) each(number, line);
  }
  return Ok();
}

Result<std::vector<ListedHostKey>> FindKnownHostKeys(const std::string& path,
                                                     std::string_view name) {
  std::vector<ListedHostKey> out;
  auto read = ForEachKnownHostsLine(path, [&](int64_t number, std::string_view text) {
    auto entry = ParseKnownHostsLine(text);
    // A line that does not parse is passed over, so one bad line does not hide the entries after
    // it.
    if (!entry || !*entry || (*entry)->marker == KnownHostsMarker::kCertAuthority) return;
    const KnownHostsEntry& e = **entry;
    if (!KnownHostsMatch(e.hosts, name) || !KnownHostsKeyDecodes(e.key_type, e.key)) return;
    // The type and key are copied because the views point into a buffer that the next line
    // overwrites.
    out.push_back({.line = number,
                   .marker = e.marker,
                   .key = {.type = std::string(e.key_type), .base64 = std::string(e.key)}});
  });
  if (!read) return Fail(read.error());
  return out;
}

HostKeyVerdict CheckHostKey(std::span<const ListedHostKey> listed, const HostKey& presented) {
  KeyPtr shown = ImportKey(presented.type, presented.base64);
  if (!shown) return {};
  // Revocations take a full pass of their own, so that a plain entry for the same key earlier in
  // the file cannot answer first.
  for (const ListedHostKey& l : listed) {
    if (l.marker != KnownHostsMarker::kRevoked) continue;
    KeyPtr k = ImportKey(l.key.type, l.key.base64);
    if (k && ssh_key_cmp(shown.get(), k.get(), SSH_KEY_CMP_PUBLIC) == 0)
      return {.status = HostKeyStatus::kRevoked, .line = l.line};
  }
  // An equal key ends the search; otherwise the strongest finding stands, and kChanged is not
  // lowered again by a later key of another type. With an RSA key and a different Ed25519 key
  // listed, a presented Ed25519 key gives kChanged in either order. Revoked entries for other keys
  // do not count, so a host with only those stays kUnknown.
  HostKeyStatus status = HostKeyStatus::kUnknown;
  for (const ListedHostKey& l : listed) {
    if (l.marker != KnownHostsMarker::kNone) continue;
    KeyPtr k = ImportKey(l.key.type, l.key.base64);
    if (!k) continue;
    if (ssh_key_cmp(shown.get(), k.get(), SSH_KEY_CMP_PUBLIC) == 0)
      return {.status = HostKeyStatus::kKnown};
    if (ssh_key_type(shown.get()) == ssh_key_type(k.get()))
      status = HostKeyStatus::kChanged;
    else if (status != HostKeyStatus::kChanged)
      status = HostKeyStatus::kOtherType;
  }
  return {.status = status};
}

}  // namespace qos
