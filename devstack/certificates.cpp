/*
 * Keeps a local certificate authority and a server certificate signed by it as four PEM files in
 * one state folder. ensure_certificates first checks whether the files on disk can still be used
 * and, if so, writes nothing. Otherwise it makes two new keys, a self-signed CA and then the
 * server certificate, which needs the finished CA for its issuer name, key identifier and
 * signature, and only then writes the files. OpenSSL objects are held by owning pointers, and
 * failures travel up as Result texts that carry OpenSSL's own reason where there is one.
 */
#include "devstack/certificates.h"

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/files.h"

namespace slv::devstack {

namespace {

namespace fs = std::filesystem;

// Makes a unique_ptr deleter out of an OpenSSL free function. The function is part of the type, so
// the pointers below need no deleter argument and store nothing extra.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

constexpr long seconds_per_day = 24L * 60 * 60;
constexpr long ca_lifetime_days = 3650;
constexpr long server_lifetime_days = 825;
// Counted against both certificates: a server certificate made for 825 days is replaced by the
// first run after about 818.
constexpr int renew_days_before_expiry = 7;

// Appends the oldest queued OpenSSL error to the text, then empties the queue so that a later
// failure does not report a leftover of this one.
std::string openssl_error(std::string_view what)
{
    std::string text(what);
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

Result<KeyPtr> make_key()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        return fail(openssl_error("cannot make a key"));
    }
    return key;
}

NamePtr make_name(const char* common_name)
{
    NamePtr name(X509_NAME_new());
    const auto add = [&](const char* field, const char* value) {
        // The first -1 lets OpenSSL measure the string, the second appends the entry at the end,
        // and 0 starts a new name component for it.
        X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    };
    add("O", "Solvane Roleplay local development stack");
    add("CN", common_name);
    return name;
}

// The CA may vouch for the stack's own names only: whoever trusts it (a development build, a
// browser told to) cannot be shown a certificate it made for any other host.
constexpr const char* ca_name_constraints =
    "critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost";

// Builds one extension from OpenSSL's configuration syntax. The context supplies what the value
// refers to: "hash" is computed from the public key of cert, and "keyid" is copied from the
// subject key identifier of issuer, so both must be in place before the call. X509_add_ext stores
// a copy, which is why ext is still freed here.
Result<void> add_extension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
        return fail(openssl_error(std::string("cannot add the certificate extension ") + value));
    }
    return {};
}

struct Extension {
    int nid;
    const char* value;
};

// A certificate for `key`, signed by `issuer_key` (itself when issuer is null).
Result<CertPtr> make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                                 long lifetime_days, std::initializer_list<Extension> extensions)
{
    CertPtr cert(X509_new());
    if (!cert) {
        return fail(openssl_error("cannot make a certificate"));
    }
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    BnPtr serial(BN_new());
    // At most 127 random bits keep the serial positive and within 16 bytes, and make a repeat
    // under the same issuer name practically impossible.
    BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
    // An hour of slack before now, for clocks that differ a little.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), lifetime_days * seconds_per_day);
    const NamePtr subject = make_name(common_name);
    X509_set_subject_name(cert.get(), subject.get());
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject.get());
    X509_set_pubkey(cert.get(), key);
    // A self-signed certificate is its own issuer, also when its extensions are worked out.
    X509* const signer = issuer != nullptr ? issuer : cert.get();
    for (const auto& extension : extensions) {
        if (auto added = add_extension(cert.get(), signer, extension.nid, extension.value); !added) {
            return fail(added.error());
        }
    }
    // Signing comes last because the signature covers every field set above; a change after it
    // would make the certificate fail verification. The call returns the signature's length, or 0
    // on failure.
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
        return fail(openssl_error("cannot sign a certificate"));
    }
    return cert;
}

// Runs a PEM writer against a memory buffer. The buffer belongs to the BIO, so its bytes are
// copied into the string before the BIO is freed.
Result<std::string> pem_of(const std::function<int(BIO*)>& write)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) {
        return fail(openssl_error("cannot write PEM"));
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

Result<void> write_pem(const fs::path& path, const std::function<int(BIO*)>& write, platform::FileReaders readers)
{
    auto pem = pem_of(write);
    if (!pem) {
        return fail(pem.error());
    }
    if (auto written = platform::write_file_atomic(path, *pem, readers); !written) {
        return fail("cannot write " + path.string() + ": " + written.error());
    }
    return {};
}

// Gives null both for a file that cannot be read and for one that holds no certificate; the caller
// treats the two alike. The BIO reads straight from the bytes of pem, which therefore has to
// outlive it.
CertPtr read_certificate(const fs::path& path)
{
    auto pem = platform::read_file(path);
    if (!pem) {
        return nullptr;
    }
    BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The existing pair is kept while the server certificate verifies against the CA, is valid for
// another week, and the keys are there.
bool existing_files_usable(const CertificateFiles& files)
{
    for (const auto& path : {files.ca_key, files.server_key}) {
        if (!platform::is_regular_file(path)) {
            return false;
        }
    }
    const CertPtr ca = read_certificate(files.ca_certificate);
    const CertPtr server = read_certificate(files.server_certificate);
    if (!ca || !server) {
        return false;
    }
    // A CA made before it was bound to the loopback names is replaced.
    if (X509_get_ext_by_NID(ca.get(), NID_name_constraints, -1) < 0) {
        return false;
    }
    // X509_verify checks the signature only, so the dates need the separate test below.
    KeyPtr ca_public(X509_get_pubkey(ca.get()));
    if (!ca_public || X509_verify(server.get(), ca_public.get()) != 1) {
        return false;
    }
    // Both certificates must outlast now plus 7 * 86400 = 604800 seconds. X509_cmp_time returns 0
    // for a time it cannot parse, so the > 0 test rejects that too.
    time_t soon = time(nullptr) + renew_days_before_expiry * seconds_per_day;
    return X509_cmp_time(X509_get0_notAfter(server.get()), &soon) > 0 &&
           X509_cmp_time(X509_get0_notAfter(ca.get()), &soon) > 0;
}

} // namespace

// The values are matched to the fields by position, so this order has to follow the declaration of
// CertificateFiles.
CertificateFiles CertificateFiles::in(const fs::path& state_dir)
{
    return {state_dir / "ca.pem", state_dir / "ca-key.pem", state_dir / "server.pem", state_dir / "server-key.pem"};
}

// Returns reused when the files on disk pass the check, otherwise created once all four are
// written. Renewal is never partial: an expiring server certificate also brings a new CA, which
// clients then have to trust in place of the old one. Keys and certificates are complete in memory
// before the first write, so a failure while making them leaves the existing files as they were.
Result<CertificateOutcome> ensure_certificates(const fs::path& state_dir)
{
    const CertificateFiles files = CertificateFiles::in(state_dir);
    if (existing_files_usable(files)) {
        return CertificateOutcome::reused;
    }
    if (auto made = platform::create_directories(state_dir); !made) {
        return fail("cannot create " + state_dir.string() + ": " + made.error());
    }

    auto ca_key = make_key();
    auto server_key = make_key();
    if (!ca_key || !server_key) {
        return fail(!ca_key ? ca_key.error() : server_key.error());
    }
    // With no issuer given the CA signs itself with its own key. pathlen:0 lets it sign end
    // certificates but no further CA. Its subject key identifier is needed below, where the server
    // certificate's "keyid:always" fails without one to copy.
    auto ca = make_certificate(ca_key->get(), "Solvane Roleplay devstack CA", nullptr, ca_key->get(),
                               ca_lifetime_days,
                               {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_name_constraints, ca_name_constraints},
                                {NID_subject_key_identifier, "hash"}});
    if (!ca) {
        return fail(ca.error());
    }
    // Clients match the host against the alternative names, so these are the addresses the server
    // can be reached by. Each must also lie within ca_name_constraints, or verification against
    // the CA fails.
    auto server = make_certificate(server_key->get(), "127.0.0.1", ca->get(), ca_key->get(), server_lifetime_days,
                                   {{NID_basic_constraints, "critical,CA:FALSE"},
                                    {NID_key_usage, "critical,digitalSignature"},
                                    {NID_ext_key_usage, "serverAuth"},
                                    {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                    {NID_subject_key_identifier, "hash"},
                                    {NID_authority_key_identifier, "keyid:always"}});
    if (!server) {
        return fail(server.error());
    }

    // Keys are never readable by others, not even between being written and being renamed.
    constexpr auto key_perms = platform::FileReaders::owner_only;
    constexpr auto cert_perms = platform::FileReaders::everyone;
    // These writers hold bare pointers, so they may run only while ca_key, server_key, ca and
    // server are alive, as they are for the calls below.
    const auto write_key = [](EVP_PKEY* key) {
        return [key](BIO* bio) {
            // No cipher or passphrase is passed, so the key is stored unencrypted and the file's
            // permissions alone limit who can read it.
            return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        };
    };
    const auto write_cert = [](X509* cert) { return [cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); }; };
    if (auto r = write_pem(files.ca_key, write_key(ca_key->get()), key_perms); !r) {
        return fail(r.error());
    }
    if (auto r = write_pem(files.server_key, write_key(server_key->get()), key_perms); !r) {
        return fail(r.error());
    }
    if (auto r = write_pem(files.ca_certificate, write_cert(ca->get()), cert_perms); !r) {
        return fail(r.error());
    }
    if (auto r = write_pem(files.server_certificate, write_cert(server->get()), cert_perms); !r) {
        return fail(r.error());
    }
    return CertificateOutcome::created;
}

} // namespace slv::devstack
