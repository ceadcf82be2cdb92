// A throw-away certificate authority for HTTPS tests and the demo: a fresh
// P-256 CA, and server certificates it signs for given subject alternative
// names. Files are written as PEM into one directory; nothing is shared with
// the system's trust store.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace centralsim {

class TestCa {
 public:
  // Writes dir/ca.pem (the certificate) and keeps the key in memory.
  static std::unique_ptr<TestCa> Create(const std::string& dir, std::string* err);
  ~TestCa();

  // NOLINTNEXTLINE(readability-identifier-naming): accessor style
  const std::string& ca_file() const { return ca_file_; }

  // Writes dir/<name>.pem and dir/<name>.key for a server certificate valid
  // for sans ("DNS:localhost", "IP:127.0.0.1", ...), signed by this CA.
  bool Issue(const std::string& name, const std::vector<std::string>& sans, std::string* cert_file,
             std::string* key_file, std::string* err) const;

 private:
  struct Impl;
  explicit TestCa(std::unique_ptr<Impl> impl, std::string ca_file);
  std::unique_ptr<Impl> impl_;
  std::string ca_file_;
};

}  // namespace centralsim
