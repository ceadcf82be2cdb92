// OpenSSH known_hosts files, read the way ssh reads them: lines of any length,
// files of any size, space or tab between fields, CRLF line ends, host
// patterns with `*`, `?` and `!` (a matching negated pattern rules the line
// out), hashed `|1|salt|hash` names, and the `@revoked` and
// `@cert-authority` markers. A line that is not an entry is skipped when a
// host is looked up (`validate` reports it).
//
// Host certificates are never accepted, so `@cert-authority` lines vouch for
// no key.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qos {

enum class KnownHostsMarker { kNone, kRevoked, kCertAuthority };

// One entry, as views into its line: [@marker] hosts key-type base64 [comment].
struct KnownHostsEntry {
  KnownHostsMarker marker = KnownHostsMarker::kNone;
  std::string_view hosts;  // comma-separated patterns, or one hashed name
  std::string_view key_type;
  std::string_view key;  // base64, not yet decoded
};

// nullopt for a blank or comment line; an error for a line that is not an
// entry (unknown or repeated marker, a field missing, a malformed hashed name).
// The key is not decoded here: see KnownHostsKeyDecodes.
Result<std::optional<KnownHostsEntry>> ParseKnownHostsLine(std::string_view line);

// True when the key decodes as a public key of that type.
bool KnownHostsKeyDecodes(std::string_view key_type, std::string_view key);

// True when the hosts field of an entry names `name` ("host", or
// "[host]:port" off port 22), ignoring case.
bool KnownHostsMatch(std::string_view hosts, std::string_view name);

// Calls `each` with every line of the file that is not a comment, numbered
// from 1, without its line end. Comment lines are passed over without being
// held in memory. Errors: "open PATH: …" (a file that is not a regular file
// or a directory is refused there, so a FIFO cannot block), "read PATH: …".
Result<void> ForEachKnownHostsLine(const std::string& path,
                                   const std::function<void(int64_t, std::string_view)>& each);

struct HostKey {
  std::string type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", ...
  std::string base64;
};

// A key the file lists for a host, with the line it is on.
struct ListedHostKey {
  int64_t line = 0;
  KnownHostsMarker marker = KnownHostsMarker::kNone;
  HostKey key;
};

// The keys the file lists for `name`, in file order: plain and @revoked
// entries whose hosts match and whose key decodes.
Result<std::vector<ListedHostKey>> FindKnownHostKeys(const std::string& path,
                                                     std::string_view name);

enum class HostKeyStatus {
  kKnown,      // listed
  kRevoked,    // listed under @revoked, whether or not also listed plainly
  kChanged,    // another key of the same type is listed
  kOtherType,  // only keys of other types are listed
  kUnknown,    // nothing listed for the host
};

struct HostKeyVerdict {
  HostKeyStatus status = HostKeyStatus::kUnknown;
  int64_t line = 0;  // kRevoked: the first line that revokes the key
};

HostKeyVerdict CheckHostKey(std::span<const ListedHostKey> listed, const HostKey& presented);

}  // namespace qos
