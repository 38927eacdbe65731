// SHA-256 from the system's own implementation (OpenSSL's libcrypto on Linux, which libcurl
// already loads; CNG on Windows): both use the processor's SHA instructions where it has them,
// which a portable implementation of ours would not.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace slv::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A running hash: feed it pieces, then take the digest once. Move-only; one thread at a time.
class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    void update(std::span<const char> bytes);
    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything fed so far; the object starts over afterwards.
    [[nodiscard]] Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);

// The digest of a file's bytes, read once from start to end.
[[nodiscard]] Result<Sha256Digest> sha256_of_file(const std::filesystem::path& path);

// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string to_hex(const Sha256Digest& digest);
// The digest that 64 hexadecimal digits (either case) spell, or an error.
[[nodiscard]] Result<Sha256Digest> sha256_from_hex(std::string_view hex);

} // namespace slv::platform
