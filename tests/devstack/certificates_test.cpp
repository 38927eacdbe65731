/*
 * Has the stack make its certificates in a temporary folder, reads them back with OpenSSL and
 * checks what the CA can vouch for. The test first verifies the stack's own server certificate,
 * then signs further ones with the real CA key and verifies those against the same CA. As their
 * signatures are good, a refusal shows the limits written into the CA certificate itself.
 */
#include "devstack/certificates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tests/support/temp_folder.h"

namespace slv::devstack {
namespace {

namespace fs = std::filesystem;

// Turns an OpenSSL or C free function into a deleter type without state, so a smart pointer stays
// as small as a plain one. unique_ptr does not call it for null.
template <auto Free> struct Deleter {
    template <class T> void operator()(T* p) const { Free(p); }
};
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;

Cert read_cert(const fs::path& path)
{
    // A file that cannot be opened gives a null certificate instead of a crash, and the test's
    // ASSERT catches it.
    std::unique_ptr<FILE, Deleter<fclose>> file(fopen(path.c_str(), "r"));
    return Cert(file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key read_key(const fs::path& path)
{
    std::unique_ptr<FILE, Deleter<fclose>> file(fopen(path.c_str(), "r"));
    return Key(file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

// A server certificate for `alt_name` ("DNS:..." or "IP:..."), signed with the stack's CA key.
Cert signed_by_ca(X509* ca, EVP_PKEY* ca_key, EVP_PKEY* key, const std::string& alt_name)
{
    Cert cert(X509_new());
    // The stored value counts from zero, so 2 means version 3, the one that allows extensions such
    // as the alternative name.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
    // The start lies a minute back, so that the certificate is already valid when it is verified
    // at once.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
    X509V3_CTX context;
    X509V3_set_ctx(&context, ca, cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alt_name.c_str());
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers the fields and the extension set above.
    X509_sign(cert.get(), ca_key, EVP_sha256());
    return cert;
}

int verify_error(X509* ca, X509* leaf)
{
    Store store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), ca);
    StoreContext context(X509_STORE_CTX_new());
    // No intermediate certificates are passed, so the leaf has to be signed by this CA directly.
    X509_STORE_CTX_init(context.get(), store.get(), leaf, nullptr);
    X509_verify_cert(context.get());
    return X509_STORE_CTX_get_error(context.get());
}

TEST(StackCertificates, TheCaVouchesForTheLoopbackNamesOnlyAndKeysAreTheOwners)
{
    test::TempFolder folder;
    const auto made = ensure_certificates(folder.path());
    ASSERT_TRUE(made) << made.error();
    const CertificateFiles files = CertificateFiles::in(folder.path());
    for (const auto& key : {files.ca_key, files.server_key}) {
        EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write) << key;
    }

    const Cert ca = read_cert(files.ca_certificate);
    const Cert server = read_cert(files.server_certificate);
    const Key ca_key = read_key(files.ca_key);
    // The server's key is borrowed for the new certificates; the name check does not depend on
    // which key they hold.
    const Key other_key = read_key(files.server_key);
    ASSERT_TRUE(ca && server && ca_key && other_key);
    EXPECT_EQ(verify_error(ca.get(), server.get()), X509_V_OK);

    struct Case {
        const char* alt_name;
        int error;
    };
    for (const Case& c : {Case{"DNS:localhost", X509_V_OK}, Case{"IP:127.0.0.1", X509_V_OK},
             Case{"DNS:update.example.org", X509_V_ERR_PERMITTED_VIOLATION},
             Case{"IP:10.0.0.1", X509_V_ERR_PERMITTED_VIOLATION}}) {
        const Cert leaf = signed_by_ca(ca.get(), ca_key.get(), other_key.get(), c.alt_name);
        EXPECT_EQ(verify_error(ca.get(), leaf.get()), c.error) << c.alt_name;
    }
}

} // namespace
} // namespace slv::devstack
