// Arbitrary datagrams through the SA-MP reply check, compared with what the reply format says.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "status/samp_packet.h"

// Feeds each input to check_samp_reply as one datagram, works out the expected answer from the raw
// bytes alone and aborts when the two differ.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace slv;
    const std::span<const std::uint8_t> reply(data, size);
    const auto result = check_samp_reply(reply);

    bool right = false;
    if (size < 16) {
        right = !result && result.error() == short_reply_message;
    } else if (data[0] != 'S' || data[1] != 'A' || data[2] != 'M' || data[3] != 'P' || data[10] != 'i') {
        right = !result && result.error() == invalid_reply_message;
    } else {
        // Each count is two bytes, low byte first: 2C 01 is 300. The shift binds tighter than the
        // bitwise or.
        right = result && result->players == (data[12] | data[13] << 8)
                && result->max_players == (data[14] | data[15] << 8);
    }
    if (!right) {
        std::abort();
    }
    return 0;
}
