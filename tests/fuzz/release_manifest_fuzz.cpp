// The signed release's readers, which take bytes from the update server: the manifest, the
// signature file and a public key. A manifest that is accepted is written back and read again
// to the same manifest; a signature that parses is checked (and refused) against a fixed key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "install/minisign.h"
#include "install/release_manifest.h"

namespace {

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace slv;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (const auto manifest = parse_release_manifest(bytes)) {
        const auto again = parse_release_manifest(release_manifest_text(*manifest));
        require(again.has_value() && *again == *manifest);
    }
    static const MinisignPublicKey key
        = parse_minisign_public_key("RWSVg/s9MmHnOqVqMdZxJ1ujDqgz8vJdTxnOd6IdozfTNkLYP7cQoMdG").value();
    if (const auto signature = parse_minisign_signature(bytes)) {
        // Nothing made by a fuzzer is signed by this key's (discarded) secret half.
        require(!verify_minisign(key, bytes, *signature));
    }
    (void)parse_minisign_public_key(bytes);
    return 0;
}
