// Certificates for network tests, made fresh for every run: a test certificate authority and a
// server certificate it signs for 127.0.0.1 and localhost, written as PEM files into a temporary
// folder. Clients trust `ca_file()`; servers present `certificate_file()` with `key_file()`.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/temp_folder.h"

namespace slv::test {

// Immutable once made; safe to read from any thread.
class TestPki {
public:
    // Makes a new CA (with a name of its own, so two of them never trust each other's
    // certificates) and a server certificate for `server_names`, written as a subjectAltName
    // value. Throws std::runtime_error when OpenSSL fails.
    explicit TestPki(const std::string& server_names = "DNS:localhost,IP:127.0.0.1");
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    [[nodiscard]] const std::filesystem::path& ca_file() const { return m_ca_file; }
    [[nodiscard]] const std::filesystem::path& certificate_file() const { return m_certificate_file; }
    [[nodiscard]] const std::filesystem::path& key_file() const { return m_key_file; }

private:
    TempFolder m_folder;
    std::filesystem::path m_ca_file;
    std::filesystem::path m_certificate_file;
    std::filesystem::path m_key_file;
};

// The run's shared PKI, made on first use and removed when the test program ends. Every fixture
// server uses it unless given another; a test that needs an unknown CA makes its own TestPki.
[[nodiscard]] const TestPki& test_pki();

} // namespace slv::test
