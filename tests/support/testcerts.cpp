/*
 * Creates a short-lived certificate authority and a server certificate signed by it, and writes
 * them as PEM for a test server and its clients. Both keys are new on each call, and the
 * authority's key is never written, so nothing more can be issued under it later. Each certificate
 * is built in the same order: subject and key, issuer, extensions, and the signature last, because
 * it covers all the rest.
 */
#include "testcerts.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace nctest {

namespace {

// These deleters let every early return below release the OpenSSL objects.
struct freeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct freeCert {
  void operator()(X509* c) const { X509_free(c); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, freeKey>;
using certPtr = std::unique_ptr<X509, freeCert>;

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid:always" from the issuer's key identifier. The key, and for the
// latter the issuer's identifier, must therefore already be in place.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// Leaves issuer, extensions and signature to the caller. The certificate takes its own reference
// to `key`, which the caller goes on owning.
certPtr newCert(long serial, const char* commonName, EVP_PKEY* key) {
  certPtr cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until seven days ahead, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                             0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

// Writes the certificate if there is one, otherwise the private key, unencrypted.
bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first so that the file is closed even after a failed write; its result counts
  // because buffered data may fail only when flushed.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// `dir` must already exist. On failure the result is empty, though files written before it stay
// there.
std::optional<testCerts> makeTestCerts(const std::string& dir) {
  keyPtr caKey(EVP_EC_gen("P-256"));
  keyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return std::nullopt;

  certPtr ca = newCert(1, "namecheap-dns test authority", caKey.get());
  if (!ca) return std::nullopt;
  // Issuer and subject are the same name, which makes this a self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  if (!addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0)
    return std::nullopt;

  certPtr server = newCert(2, "127.0.0.1", serverKey.get());
  if (!server) return std::nullopt;
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  // The alternative names cover loopback and the service host names, so a client that checks names
  // accepts the certificate under any of them. The signature uses the authority's key, not the
  // server's own.
  if (!addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      !addExtension(server.get(), ca.get(), NID_subject_alt_name,
                    "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:api.namecheap.com,DNS:api.sandbox.namecheap.com,"
                    "DNS:api.ipify.org") ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0)
    return std::nullopt;

  testCerts files{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  if (!writePem(files.caFile, ca.get(), nullptr) || !writePem(files.certFile, server.get(), nullptr) ||
      !writePem(files.keyFile, nullptr, serverKey.get()))
    return std::nullopt;
  return files;
}

}  // namespace nctest
