#include "platform/machine_id.h"

#include <array>
#include <fstream>
#include <iterator>
#include <string_view>

namespace slv::platform {

namespace {

// systemd's file first, then the D-Bus copy that older systems keep.
constexpr std::array<std::string_view, 2> machine_id_files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// A machine id is one line of 32 hex digits; anything much longer is not one.
constexpr std::streamsize machine_id_read_limit = 4096;

} // namespace

MachineGuidRead read_machine_guid()
{
    bool opened = false;
    for (const std::string_view file : machine_id_files) {
        std::ifstream in{std::string(file), std::ios::binary};
        if (!in) {
            continue;
        }
        opened = true;
        std::string value(static_cast<std::size_t>(machine_id_read_limit), '\0');
        in.read(value.data(), machine_id_read_limit);
        if (in.bad()) {
            continue;
        }
        value.resize(static_cast<std::size_t>(in.gcount()));
        if (value.find_first_not_of(" \t\r\n") == std::string::npos) {
            continue;
        }
        return {MachineGuidRead::Status::ok, std::move(value)};
    }
    return {opened ? MachineGuidRead::Status::missing : MachineGuidRead::Status::cannot_open, {}};
}

} // namespace slv::platform
