// The stack's own certificate authority and the server certificate its HTTPS servers present
// (for 127.0.0.1 and localhost), made with OpenSSL on first start and kept in the state folder.
// The launcher built for the stack trusts ca.pem; the web view accepts server.pem.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace slv::devstack {

struct CertificateFiles {
    std::filesystem::path ca_certificate;     // ca.pem
    std::filesystem::path ca_key;             // ca-key.pem
    std::filesystem::path server_certificate; // server.pem
    std::filesystem::path server_key;         // server-key.pem

    [[nodiscard]] static CertificateFiles in(const std::filesystem::path& state_dir);
};

enum class CertificateOutcome { reused, created };

// Keeps existing files while the server certificate is still valid for a week and was issued by
// the CA beside it; otherwise makes a new CA and server certificate.
[[nodiscard]] Result<CertificateOutcome> ensure_certificates(const std::filesystem::path& state_dir);

} // namespace slv::devstack
