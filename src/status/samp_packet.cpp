/*
 * Builds the query datagram and takes the two player counts out of a reply. It works on bytes
 * alone; sending, waiting and checking the sender are the caller's part.
 */
#include "status/samp_packet.h"

#include <string>

namespace slv {

namespace {

// The caller must make sure that at + 1 lies inside the span. The bytes 0x2C 0x01 give 0x012C,
// which is 300.
std::uint16_t little_endian_16(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

} // namespace

std::array<std::uint8_t, 11> samp_query_request(const ServerEndpoint& endpoint)
{
    // The low byte of the port goes first: 7777 is 0x1E61 and is sent as 0x61, 0x1E.
    return {'S',
            'A',
            'M',
            'P',
            endpoint.address[0],
            endpoint.address[1],
            endpoint.address[2],
            endpoint.address[3],
            static_cast<std::uint8_t>(endpoint.port & 0xff),
            static_cast<std::uint8_t>(endpoint.port >> 8),
            'i'};
}

Result<SampServerPopulation> check_samp_reply(std::span<const std::uint8_t> reply)
{
    // The length comes first: a short reply is short even when its first bytes are right.
    if (reply.size() < 16) {
        return fail(std::string(short_reply_message));
    }
    if (reply[0] != 'S' || reply[1] != 'A' || reply[2] != 'M' || reply[3] != 'P' || reply[10] != 'i') {
        return fail(std::string(invalid_reply_message));
    }
    // The highest index read here is 15, which the length check above covers.
    return SampServerPopulation{little_endian_16(reply, 12), little_endian_16(reply, 14)};
}

} // namespace slv
