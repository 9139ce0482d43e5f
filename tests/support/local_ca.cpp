/*
 * Builds a small certificate chain in memory and writes it as PEM files into a temporary folder.
 * The first call of local_certificates() makes a self-signed authority, then a server certificate
 * signed with the authority's key; later calls return the same paths. OpenSSL objects sit in
 * owning pointers, and a failed check throws, so a caller gets either the full set of files or an
 * exception.
 */
#include "support/local_ca.h"

#include "support/test_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvane::testing {

namespace {

// The certificates are made with the OpenSSL library in this process, so the
// test programs need no openssl program (there is none on Windows).
template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate authority: ") + what + " failed");
}

// Elliptic-curve keys: made in microseconds where RSA keys take most of a
// second, and many test programs run each test as a process of its own that
// makes the authority again.
Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// The context hands OpenSSL both certificates, because the key identifier extensions are computed
// from them: "hash" from the subject's public key, "keyid" from the issuer's own identifier.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so ext is freed here either way, and before the check, which may
    // throw.
    X509_EXTENSION_free(ext);
    check(added, "X509_add_ext");
}

// A null issuer makes a self-signed authority, for which issuer_key must be the private half of
// key; otherwise the result is a server certificate signed by issuer.
Cert make_certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // A minute back, for a clock that the server and the client read apart.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
    check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                               -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "X509_set_issuer_name");
    if (issuer == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // Needs the public key set above, and must be present on the authority before a server
        // certificate can refer to it through "keyid".
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        // Clients match the address they connect to against these names, so a test server reached
        // under another name would fail host verification.
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    // The signature covers all the fields and extensions, so signing comes last; a later change
    // would invalidate it.
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the text is copied out before BIO_free.
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted, so a server can load it without
    // a prompt.
    check(bio != nullptr && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

// The folder is a member beside the paths, so it lives as long as they do.
struct Made {
    TempDir dir;
    LocalCertificates files;
    Made() {
        Key ca_key = make_key();
        Cert ca = make_certificate(ca_key.get(), "Local Test CA", 1, nullptr, ca_key.get());
        Key server_key = make_key();
        Cert server = make_certificate(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());
        files = {dir / "ca.pem", dir / "srv.pem", dir / "srv.key"};
        write_text(files.ca, pem_of(ca.get()));
        write_text(files.cert, pem_of(server.get()));
        write_text(files.key, pem_of(server_key.get()));
    }
};

}  // namespace

const LocalCertificates& local_certificates() {
    // Initialised once even when threads race here; if the constructor throws, the next call tries
    // again.
    static Made made;
    return made.files;
}

}  // namespace orvane::testing
