// The texts the launcher reads back from its data folder (the install and download records,
// which a crash, a full disk or a curious player may have left in any state) and from the
// launcher service and the update server (the registration reply, modloader.txt).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "install/install_record.h"
#include "launch/registration.h"
#include "net/http_client.h"
#include "validate/modloader_pack.h"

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

    if (const auto record = parse_download_record(bytes)) {
        // The validator goes back into a request header.
        require(usable_header_field(record->validator));
    }
    (void)parse_install_record(bytes);
    if (const auto reply = parse_register_response(bytes)) {
        require(!reply->error || reply->error->size() <= bytes.size());
    }
    (void)parse_modloader_size(bytes);
    return 0;
}
