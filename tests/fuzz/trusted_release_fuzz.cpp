// The accepted release's record, read back from the launcher's data folder, which a crash, a
// full disk or a curious player may have left in any state. A record that reads is written back
// and read again to the same texts; what it holds never verifies against a fixed key whose
// secret half was thrown away.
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

    static const MinisignPublicKey key
        = parse_minisign_public_key("RWSVg/s9MmHnOqVqMdZxJ1ujDqgz8vJdTxnOd6IdozfTNkLYP7cQoMdG").value();
    if (const auto texts = parse_trusted_release_record(bytes)) {
        const auto again = parse_trusted_release_record(trusted_release_record_text(*texts));
        require(again.has_value() && *again == *texts);
        require(!verify_release(key, texts->manifest, texts->signature));
    }
    return 0;
}
