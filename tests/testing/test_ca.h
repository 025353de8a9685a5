// A certificate authority made at test time, and server certificates it
// signs, so TLS clients can be tested against a local server without any
// certificate on disk beforehand.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace korvane::testing {

using x509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using keyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Either pointer may be null after a failure in issue(), so check both before use. The deleters
// are plain function pointers and have to be named even for an empty pointer.
struct serverCertificate {
  x509Ptr cert{nullptr, X509_free};
  keyPtr key{nullptr, EVP_PKEY_free};
};

class TestCA {
 public:
  // Self-signed: the same key is both subject and signer, and the null issuer selects the
  // authority's extensions. If key generation fails, make() returns null and valid() is false.
  explicit TestCA(const std::string& name) : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {
    cert_ = make(key_.get(), name, nullptr, key_.get(), "");
  }

  bool valid() const { return cert_ != nullptr && key_ != nullptr; }

  // Writes the authority's certificate as PEM, for a client to trust.
  bool writePem(const std::filesystem::path& path) const {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return false;
    const bool written = PEM_write_X509(out, cert_.get()) == 1;
    // fclose comes first so that the file is closed even after a failed write; an error while
    // flushing at close also counts as failure.
    return std::fclose(out) == 0 && written;
  }

  // A server certificate for `dnsName`, signed by this authority.
  serverCertificate issue(const std::string& dnsName) {
    serverCertificate leaf;
    leaf.key.reset(EVP_EC_gen("P-256"));
    if (!leaf.key) return leaf;
    leaf.cert = make(leaf.key.get(), dnsName, cert_.get(), key_.get(), dnsName);
    return leaf;
  }

 private:
  static void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (ext == nullptr) return;
    // X509_add_ext stores its own copy, so `ext` is still freed here; -1 appends it at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  // The authority itself when `issuer` is null, else a server certificate.
  x509Ptr make(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer,
               EVP_PKEY* signingKey, const std::string& dnsName) {
    x509Ptr cert(X509_new(), X509_free);
    if (!cert || subjectKey == nullptr) return x509Ptr(nullptr, X509_free);
    X509* c = cert.get();
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(c, 2);
    // Numbers are unique within one authority: its own certificate takes 1, the first one issued
    // takes 2.
    ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial_);
    // Valid from an hour ago until 24 hours from now, so a small clock difference does not make it
    // "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
    X509_set_pubkey(c, subjectKey);
    X509_NAME* subject = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // The name is copied, so the subject's CN must be filled in before a self-signed certificate
    // takes it as issuer.
    X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells the extension builder which certificates to read: "hash" is computed from
    // the subject's public key, which is why the key is set earlier, and "keyid" is taken from the
    // issuer's subject key identifier.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : c, c, nullptr, nullptr, 0);
    if (issuer == nullptr) {
      addExtension(c, &ctx, NID_basic_constraints, "critical,CA:TRUE");
      addExtension(c, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
      addExtension(c, &ctx, NID_subject_key_identifier, "hash");
    } else {
      addExtension(c, &ctx, NID_basic_constraints, "CA:FALSE");
      addExtension(c, &ctx, NID_ext_key_usage, "serverAuth");
      // Host name checks use the alternative name when one is present, so the DNS name goes here
      // and not just into the CN.
      addExtension(c, &ctx, NID_subject_alt_name, ("DNS:" + dnsName).c_str());
      addExtension(c, &ctx, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers everything set above; a later change would
    // invalidate it.
    if (X509_sign(c, signingKey, EVP_sha256()) == 0) return x509Ptr(nullptr, X509_free);
    return cert;
  }

  keyPtr key_;
  x509Ptr cert_{nullptr, X509_free};
  long serial_ = 0;
};

}  // namespace korvane::testing
