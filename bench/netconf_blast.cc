// A NETCONF subsystem for transfer-rate runs: it answers an rpc that asks for
// the ARP module (<arp/>, or the agent's ARP table filter) with one big
// chunked data reply read from a prepared file, so that
// the clients compared spend their time on moving and reading bytes, not on
// waiting for a switch to build the reply. Any other rpc but close-session
// gets an empty data reply: the same session with a small reply, whose time
// the big one's is measured against.
//
//   netconf_blast --gen FILE MB    write the framed body of a MB-megabyte reply
//   netconf_blast FILE             serve on stdin/stdout (sshd's Subsystem line)
//
// The client may frame its rpcs either way after the hello; the reply is
// always chunked (the hello announces base 1.1 only).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "switch-sim/tables.h"

namespace {

constexpr std::string_view kHello =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">"
    "<capabilities><capability>urn:ietf:params:netconf:base:1.1</capability></capabilities>"
    "<session-id>7</session-id></hello>]]>]]>";
constexpr size_t kChunk = 65536;

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool WriteAll(int fd, std::string_view s) { return WriteAll(fd, s.data(), s.size()); }

// The body after "<data>": the simulated switch's synthetic ARP table, flat,
// with as many entries as it takes to reach `mb` megabytes, then the closing
// tags, framed in chunks of kChunk bytes and ended with the end-of-chunks mark.
int Generate(const char* path, long mb) {
  const size_t want = static_cast<size_t>(mb) << 20;
  // Entries grow a little longer as their addresses do: from the first
  // thousand's size, scale the count by how far each try missed until the
  // text reaches the size, over it by no more than a thousandth (and 1 KiB).
  size_t entries = 1000;
  std::string body = qos::switchsim::GeneratedModuleText("arp", entries, false);
  while (body.size() < want || body.size() - want > want / 1000 + 1024) {
    entries = entries * want / body.size() + 1;
    body = qos::switchsim::GeneratedModuleText("arp", entries, false);
  }
  body += "</data></rpc-reply>";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  std::string framed;
  framed.reserve(body.size() + body.size() / kChunk * 16 + 16);
  for (size_t off = 0; off < body.size(); off += kChunk) {
    const size_t n = std::min(kChunk, body.size() - off);
    framed += "\n#" + std::to_string(n) + "\n";
    framed.append(body, off, n);
  }
  framed += "\n##\n";
  bool ok = WriteAll(fd, framed);
  return ::close(fd) == 0 && ok ? 0 : 1;
}

// The next whole message in `in` (end-of-message or chunked), removed from
// it; false when none is complete yet.
bool NextMessage(std::string& in, std::string& msg) {
  size_t eom = in.find("]]>]]>");
  size_t eoc = in.find("\n##\n");
  if (eom == std::string::npos && eoc == std::string::npos) return false;
  const bool chunked = eoc != std::string::npos && (eom == std::string::npos || eoc < eom);
  const size_t end = chunked ? eoc + 4 : eom + 6;
  msg = in.substr(0, end);
  in.erase(0, end);
  return true;
}

std::string MessageId(const std::string& msg) {
  size_t p = msg.find("message-id=\"");
  if (p == std::string::npos) return "";
  p += 12;
  return msg.substr(p, msg.find('"', p) - p);
}

std::string Chunk(std::string_view s) {
  return "\n#" + std::to_string(s.size()) + "\n" + std::string(s);
}

int Serve(const char* path) {
  int fd = ::open(path, O_RDONLY);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
  const size_t size = static_cast<size_t>(st.st_size);
  void* body = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (body == MAP_FAILED) return 1;
  if (!WriteAll(1, kHello)) return 1;
  std::string in, msg;
  bool hello = false;
  char buf[65536];
  for (;;) {
    while (NextMessage(in, msg)) {
      if (!hello) {
        hello = true;
        continue;
      }
      const std::string head = "<rpc-reply message-id=\"" + MessageId(msg) +
                               "\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">";
      if (msg.find("close-session") != std::string::npos) {
        WriteAll(1, Chunk(head + "<ok/></rpc-reply>") + "\n##\n");
        return 0;
      }
      if (msg.find("<arp/>") == std::string::npos && msg.find("<arp ") == std::string::npos) {
        if (!WriteAll(1, Chunk(head + "<data></data></rpc-reply>") + "\n##\n")) return 1;
      } else if (!WriteAll(1, Chunk(head + "<data>")) ||
                 !WriteAll(1, static_cast<const char*>(body), size)) {
        return 1;
      }
    }
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    in.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--gen")
    return Generate(argv[2], std::atol(argv[3]));
  if (argc == 2) return Serve(argv[1]);
  std::fputs("usage: netconf_blast --gen FILE MB | netconf_blast FILE\n", stderr);
  return 2;
}
