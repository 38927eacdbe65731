/*
 * Turns the platform's stored machine id into the HWID. read_machine_hwid makes the read, gives
 * each failure its own message, and sends a good value through derive_hwid.
 */
#include "launch/machine_identity.h"

#include <optional>

#include "core/text.h"
#include "platform/machine_id.h"

namespace slv {

// "12AB-cd 34" gives "12ABcd34". The work is done on code points, so white space outside ASCII
// goes too. A value of nothing but hyphens and white space gives an empty string.
std::string derive_hwid(std::string_view stored)
{
    const std::string_view trimmed = trim_unicode(stored);
    const std::optional<std::u32string> decoded = decode_utf8(trimmed);
    if (!decoded) {
        // Not text at all: keep the bytes, dropping only ASCII white space and hyphens.
        std::string kept;
        for (const char c : trimmed) {
            if (c != '-' && !is_unicode_white_space(static_cast<unsigned char>(c))) {
                kept += c;
            }
        }
        return kept;
    }
    std::string hwid;
    for (const char32_t c : *decoded) {
        if (c != U'-' && !is_unicode_white_space(c)) {
            append_utf8(hwid, c);
        }
    }
    return hwid;
}

Result<std::string> read_machine_hwid()
{
    const platform::MachineGuidRead read = platform::read_machine_guid();
    switch (read.status) {
    case platform::MachineGuidRead::Status::ok:
        return derive_hwid(read.value);
    case platform::MachineGuidRead::Status::missing:
        return fail(std::string(hwid_missing_message));
    // Leaves the switch, so the last return also answers for a status outside the listed ones.
    case platform::MachineGuidRead::Status::cannot_open:
        break;
    }
    return fail(std::string(hwid_cannot_open_message));
}

} // namespace slv
