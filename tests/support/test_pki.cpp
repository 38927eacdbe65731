/*
 * Generates P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files. The
 * constructor makes the CA first, since the server certificate takes its issuer name, key
 * identifier and signature from it. One function builds both kinds, and a null issuer selects the
 * self-signed CA. OpenSSL failures become exceptions through two small helpers, while owning
 * pointers free the keys and certificates on the way out.
 */
#include "tests/support/test_pki.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace slv::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void openssl_failed(const char* what)
{
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string("test PKI: ") + what + ": " + text);
}

// For OpenSSL calls that return exactly 1 on success; 0 and negative results both throw. Calls
// that return a count or length must be converted or tested separately.
void check(int ok, const char* what)
{
    if (ok != 1) {
        openssl_failed(what);
    }
}

Key make_key()
{
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) {
        openssl_failed("key generation");
    }
    return key;
}

// `bytes` may be at most 16, the size of `raw`. Each byte gives two digits, high half first: 0xa7
// becomes "a7", so 6 bytes make 12 characters.
std::string random_hex(int bytes)
{
    unsigned char raw[16] = {};
    check(RAND_bytes(raw, bytes), "random bytes");
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < bytes; ++i) {
        hex += digits[raw[i] >> 4];
        hex += digits[raw[i] & 0x0f];
    }
    return hex;
}

void add_extension(X509* cert, X509V3_CTX* context, int nid, const char* value)
{
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    if (extension == nullptr) {
        openssl_failed("certificate extension");
    }
    const int ok = X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so this one is freed whatever the result, and before the check
    // can throw.
    X509_EXTENSION_free(extension);
    check(ok, "adding an extension");
}

// A certificate for `key` named `common_name`, signed by `issuer`; without an issuer, a
// self-signed CA certificate.
Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                      const std::string& server_names)
{
    Cert cert(X509_new());
    if (!cert) {
        openssl_failed("X509_new");
    }
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2), "version");
    BIGNUM* serial = BN_new();
    // BN_hex2bn returns the number of digits read, here 16 for 8 bytes, so success is mapped to
    // the 1 that check expects.
    check(BN_hex2bn(&serial, random_hex(8).c_str()) > 0 ? 1 : 0, "serial");
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    // Valid from an hour ago, so clocks a little apart do not matter, for two days.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // Counted from now, not from the start time: 172,800 seconds ahead, 49 hours of validity in
    // total.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
    check(X509_set_pubkey(cert.get(), key), "public key");

    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>("Solvane launcher tests"), -1, -1, 0),
          "organisation");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0),
          "common name");
    // A self-signed certificate is its own issuer, so its subject name must be complete before it
    // is copied below.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // "hash" is computed from the subject's public key, set earlier, and "keyid" is read from the
    // signer's own key identifier, which is why the CA gets one too.
    X509V3_set_ctx(&context, signer, cert.get(), nullptr, nullptr, 0);
    if (issuer == nullptr) {
        add_extension(cert.get(), &context, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), &context, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), &context, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), &context, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), &context, NID_subject_alt_name, server_names.c_str());
        add_extension(cert.get(), &context, NID_subject_key_identifier, "hash");
        add_extension(cert.get(), &context, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers every field above. X509_sign returns the
    // signature's length, so check does not fit here.
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) {
        openssl_failed("signing");
    }
    return cert;
}

std::unique_ptr<BIO, BioFree> open_for_writing(const std::filesystem::path& path)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
    if (!bio) {
        openssl_failed("opening a PEM file");
    }
    return bio;
}

void write_certificate(const std::filesystem::path& path, X509* cert)
{
    check(PEM_write_bio_X509(open_for_writing(path).get(), cert), "writing a certificate");
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key)
{
    // With no cipher given, the key is written unencrypted and can be loaded without a passphrase.
    check(PEM_write_bio_PrivateKey(open_for_writing(path).get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "writing a key");
}

} // namespace

TestPki::TestPki(const std::string& server_names)
    : m_ca_file(m_folder / "ca.pem"), m_certificate_file(m_folder / "server.pem"), m_key_file(m_folder / "server.key")
{
    const Key ca_key = make_key();
    // The CA's key is never written out and is freed when the constructor ends, so this CA can
    // sign nothing afterwards.
    const Cert ca = make_certificate(ca_key.get(), "Solvane Test CA " + random_hex(6), nullptr, nullptr, {});
    const Key server_key = make_key();
    const Cert server = make_certificate(server_key.get(), "Solvane test server", ca.get(), ca_key.get(), server_names);
    write_certificate(m_ca_file, ca.get());
    write_certificate(m_certificate_file, server.get());
    write_key(m_key_file, server_key.get());
}

const TestPki& test_pki()
{
    // Initialisation of a local static is thread-safe; if the constructor throws, the next call
    // tries again.
    static const TestPki pki;
    return pki;
}

} // namespace slv::test
