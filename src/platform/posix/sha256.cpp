/*
 * Computes SHA-256 digests piece by piece through OpenSSL's EVP interface. The constructor
 * prepares a context, update feeds it any number of pieces, and finish returns the digest and
 * prepares the context again, so one object can hash several messages in turn.
 */
#include "platform/sha256.h"

#include <cstdlib>

#include <openssl/evp.h>

namespace slv::platform {

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
};

namespace {

void start(EVP_MD_CTX* context)
{
    // Fails only when memory runs out; a hash that silently went wrong would be worse than a stop.
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        std::abort();
    }
}

} // namespace

Sha256::Sha256()
    : m_state(std::make_unique<State>())
{
    m_state->context = EVP_MD_CTX_new();
    if (m_state->context == nullptr) {
        std::abort();
    }
    start(m_state->context);
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256::~Sha256()
{
    // An object that was moved from holds no state and has nothing to free.
    if (m_state) {
        EVP_MD_CTX_free(m_state->context);
    }
}

void Sha256::update(std::span<const char> bytes)
{
    if (!bytes.empty()) {
        EVP_DigestUpdate(m_state->context, bytes.data(), bytes.size());
    }
}

void Sha256::update(std::span<const std::uint8_t> bytes)
{
    if (!bytes.empty()) {
        EVP_DigestUpdate(m_state->context, bytes.data(), bytes.size());
    }
}

Sha256Digest Sha256::finish()
{
    Sha256Digest digest{};
    unsigned int length = 0;
    // The length check makes sure that the digest array was filled exactly.
    if (EVP_DigestFinal_ex(m_state->context, digest.data(), &length) != 1 || length != digest.size()) {
        std::abort();
    }
    // A finalised context takes no more data until it is initialised again.
    start(m_state->context);
    return digest;
}

} // namespace slv::platform
