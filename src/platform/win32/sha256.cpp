/*
 * Computes SHA-256 digests through Windows CNG. Input of either span type goes through one helper
 * into the hash handle that the object holds; finishing reads the digest and puts a fresh handle
 * in place, so the same object can hash the next message. A CNG failure while opening, feeding or
 * finishing aborts the process instead of reaching the caller.
 */
#include "platform/sha256.h"

#include <cstdlib>

#include <windows.h>

#include <bcrypt.h>

namespace slv::platform {

namespace {

// One provider for the process: opening it loads the algorithm, which costs more than a hash.
BCRYPT_ALG_HANDLE sha256_provider()
{
    // Opened on first use, once even if several threads arrive together, and kept open until the
    // process ends.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            std::abort();
        }
        return handle;
    }();
    return provider;
}

BCRYPT_HASH_HANDLE new_hash()
{
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Fails only when memory runs out; a hash that silently went wrong would be worse than a stop.
    if (!BCRYPT_SUCCESS(BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
        std::abort();
    }
    return hash;
}

void feed(BCRYPT_HASH_HANDLE hash, const void* data, std::size_t size)
{
    auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
    // BCryptHashData takes a 32-bit length, so large input goes in pieces of at most 1 GiB: 2.5
    // GiB is fed as 1, 1 and 0.5. Empty input makes no call and leaves the hash unchanged.
    while (size > 0) {
        const ULONG piece = size > 0x40000000 ? 0x40000000UL : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(BCryptHashData(hash, bytes, piece, 0))) {
            std::abort();
        }
        bytes += piece;
        size -= piece;
    }
}

} // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256()
    : m_state(std::make_unique<State>())
{
    m_state->hash = new_hash();
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256::~Sha256()
{
    // A moved-from object has no state left, hence the null test.
    if (m_state && m_state->hash != nullptr) {
        BCryptDestroyHash(m_state->hash);
    }
}

void Sha256::update(std::span<const char> bytes)
{
    feed(m_state->hash, bytes.data(), bytes.size());
}

void Sha256::update(std::span<const std::uint8_t> bytes)
{
    feed(m_state->hash, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish()
{
    Sha256Digest digest{};
    if (!BCRYPT_SUCCESS(BCryptFinishHash(m_state->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
        std::abort();
    }
    // A finished hash accepts no more data, so it is replaced; the next update starts a new
    // message.
    BCryptDestroyHash(m_state->hash);
    m_state->hash = new_hash();
    return digest;
}

} // namespace slv::platform
