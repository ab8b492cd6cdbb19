/*
 * Builds a P-256 authority key and a self-signed authority certificate in the constructor, then a
 * second key and a leaf certificate signed by that authority, and writes the authority out as PEM.
 * After construction only the const members read these objects. server_context presents the leaf,
 * with the authority as its chain, and hashed_dir copies the authority under its subject-name
 * hash. The unique_ptr deleters free every key, certificate and context, including a context that
 * fails halfway through setup.
 */
#pragma once
// Test support: a throw-away certificate authority and a server certificate for 127.0.0.1,
// made afresh for each test run, and the TLS context a loopback server needs to use them.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace kokoro_test {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

class TestCa {
 public:
  // Writes the authority's certificate as ca.pem into `dir`; `ca_pem()` is its path.
  explicit TestCa(const std::filesystem::path& dir) : dir_(dir) {
    // The authority must exist before the leaf, since the leaf takes the authority's subject as
    // its issuer name and is signed with the authority's key.
    ca_key_ = new_key();
    ca_ = make_cert(ca_key_.get(), "kokoro test CA", nullptr, ca_key_.get(), true);
    key_ = new_key();
    cert_ = make_cert(key_.get(), "127.0.0.1", ca_.get(), ca_key_.get(), false);
    write_pem(ca_pem(), ca_.get());
  }

  std::string ca_pem() const { return (dir_ / "ca.pem").string(); }

  // A directory in OpenSSL's hashed layout holding the authority alone.
  std::string hashed_dir() const {
    const auto d = dir_ / "hashed";
    std::filesystem::create_directories(d);
    char name[16];
    // The subject hash is printed as eight hex digits plus ".0", which is ten characters and the
    // terminator, so it fits in 16 bytes.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca_.get()));
    write_pem(d / name, ca_.get());
    return d.string();
  }

  SslCtx server_context() const {
    SslCtx ctx(SSL_CTX_new(TLS_server_method()));
    // Any failing step throws, and SslCtx then frees the partly configured context.
    if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert_.get()) != 1 ||
        SSL_CTX_add1_chain_cert(ctx.get(), ca_.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key_.get()) != 1)
      throw std::runtime_error("test TLS: server context failed");
    return ctx;
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* c) const noexcept { X509_free(c); }
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
  using Cert = std::unique_ptr<X509, CertFree>;

  static Key new_key() {
    Key k(EVP_EC_gen("P-256"));
    if (!k) throw std::runtime_error("test TLS: key generation failed");
    return k;
  }

  static void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // With a null issuer, the certificate stands as its own issuer, which is the self-signed
    // authority case.
    X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) throw std::runtime_error("test TLS: extension failed");
    // X509_add_ext stores a copy, so the local extension is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  // Signed by `issuer_key`; a null issuer makes it self-signed.
  static Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                        bool authority) {
    // The counter is shared by every TestCa in the process: the first instance gives its authority
    // serial 1 and its leaf serial 2, and the next instance gives 3 and 4.
    static long serial = 1;
    Cert c(X509_new());
    // The value 2 is zero-based and means X.509 v3, which the extensions below need.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
    // The certificate is valid from an hour ago until a day ahead, so small clock differences do
    // not reject it.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(c.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    if (authority) {
      add_ext(c.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(c.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
      add_ext(c.get(), issuer, NID_subject_key_identifier, "hash");
    } else {
      add_ext(c.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
      add_ext(c.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      add_ext(c.get(), issuer, NID_ext_key_usage, "serverAuth");
      add_ext(c.get(), issuer, NID_authority_key_identifier, "keyid");
    }
    if (X509_sign(c.get(), issuer_key, EVP_sha256()) == 0)
      throw std::runtime_error("test TLS: signing failed");
    return c;
  }

  static void write_pem(const std::filesystem::path& p, X509* cert) {
    FILE* f = std::fopen(p.c_str(), "w");
    if (f == nullptr || PEM_write_X509(f, cert) != 1)
      throw std::runtime_error("test TLS: cannot write " + p.string());
    std::fclose(f);
  }

  std::filesystem::path dir_;
  Key ca_key_, key_;
  Cert ca_, cert_;
};

}  // namespace kokoro_test
