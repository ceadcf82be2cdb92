/*
 * Creates a throwaway certificate authority and server certificates signed by it, written as PEM
 * files for TLS tests. Create makes the CA key and a self-signed certificate, and Issue later
 * signs with that key and writes its files beside ca.pem. Both build on MakeCert, which returns an
 * unsigned certificate; extensions are added next and the signature comes last because it covers
 * them.
 */
#include "central-sim/test_pki.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace centralsim {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Takes the oldest entry off the thread's OpenSSL error queue. When the queue is empty, the text
// is what alone.
std::string OpenSslError(const std::string& what) {
  char buf[256] = {0};
  unsigned long e = ERR_get_error();
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return what + (e ? std::string(": ") + buf : std::string());
}

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies what some values are computed from: "hash" reads the subject's public
  // key, and "keyid:always" reads the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key with common name cn, issued by issuer (itself when
// issuer is null), valid from an hour ago for two days.
Cert MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit cleared, the positive serial needs no extra leading zero byte when encoded: a
  // first byte of 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qos-agent tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Verifiers find the issuer by name, so this must equal the CA's subject exactly. Without an
  // issuer the certificate names itself.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Writes the certificate if one is given, otherwise the private key, unencrypted because no cipher
// is passed.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closing comes first in the expression so that the file is closed even after a failed write.
  // Its result counts because buffered data may fail to reach the disk only then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// Holds the CA's private key in memory; Create writes just the certificate to disk.
struct TestCa::Impl {
  Key key;
  Cert cert;
};

TestCa::TestCa(std::unique_ptr<Impl> impl, std::string ca_file)
    : impl_(std::move(impl)), ca_file_(std::move(ca_file)) {}
TestCa::~TestCa() = default;

std::unique_ptr<TestCa> TestCa::Create(const std::string& dir, std::string* err) {
  auto impl = std::make_unique<Impl>();
  impl->key.reset(EVP_EC_gen("P-256"));
  if (!impl->key) {
    *err = OpenSslError("CA key");
    return nullptr;
  }
  impl->cert = MakeCert(impl->key.get(), "qos-agent test CA", nullptr);
  X509* c = impl->cert.get();
  // The subject key identifier has to be on the CA certificate, because Issue copies it into each
  // server certificate's authority key identifier.
  if (!c || !AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(c, c, NID_subject_key_identifier, "hash") ||
      X509_sign(c, impl->key.get(), EVP_sha256()) == 0) {
    *err = OpenSslError("CA certificate");
    return nullptr;
  }
  std::string ca_file = dir + "/ca.pem";
  if (!WritePem(ca_file, c, nullptr)) {
    *err = "cannot write " + ca_file;
    return nullptr;
  }
  return std::unique_ptr<TestCa>(new TestCa(std::move(impl), ca_file));
}

// name serves as both common name and file name, so issuing the same name again overwrites the
// earlier pair. The output paths are set before the files are written.
bool TestCa::Issue(const std::string& name, const std::vector<std::string>& sans,
                   std::string* cert_file, std::string* key_file, std::string* err) const {
  Key key(EVP_EC_gen("P-256"));
  if (!key) {
    *err = OpenSslError("server key");
    return false;
  }
  std::string san;
  // The list becomes one comma-separated value, such as DNS:localhost,IP:127.0.0.1. An empty list
  // leaves the extension out.
  for (const auto& s : sans) san += (san.empty() ? "" : ",") + s;
  Cert cert = MakeCert(key.get(), name, impl_->cert.get());
  X509* c = cert.get();
  X509* ca = impl_->cert.get();
  if (!c || !AddExt(c, ca, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(c, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExt(c, ca, NID_ext_key_usage, "serverAuth") ||
      (!san.empty() && !AddExt(c, ca, NID_subject_alt_name, san)) ||
      !AddExt(c, ca, NID_authority_key_identifier, "keyid:always") ||
      X509_sign(c, impl_->key.get(), EVP_sha256()) == 0) {
    *err = OpenSslError("server certificate");
    return false;
  }
  // Create appended /ca.pem, so a slash is always found: /tmp/x/ca.pem gives /tmp/x.
  const std::string dir = ca_file_.substr(0, ca_file_.rfind('/'));
  *cert_file = dir + "/" + name + ".pem";
  *key_file = dir + "/" + name + ".key";
  if (!WritePem(*cert_file, c, nullptr) || !WritePem(*key_file, nullptr, key.get())) {
    *err = "cannot write " + *cert_file;
    return false;
  }
  return true;
}

}  // namespace centralsim
