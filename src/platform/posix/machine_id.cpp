#include "platform/machine_id.h"

#include <array>
#include <iterator>
#include <string_view>

#include "platform/open_file.h"

namespace slv::platform {

namespace {

// systemd's file first, then the D-Bus copy that older systems keep.
constexpr std::array<std::string_view, 2> machine_id_files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// A machine id is one line of 32 hex digits; anything much longer is not one.
constexpr std::size_t machine_id_read_limit = 4096;

} // namespace

MachineGuidRead read_machine_guid()
{
    bool opened = false;
    for (const std::string_view file : machine_id_files) {
        auto in = OpenFile::open(std::filesystem::path(file), OpenFile::Mode::read);
        if (!in) {
            continue;
        }
        opened = true;
        std::string value(machine_id_read_limit, '\0');
        auto got = in->read_at(0, value);
        if (!got) {
            continue;
        }
        value.resize(*got);
        if (value.find_first_not_of(" \t\r\n") == std::string::npos) {
            continue;
        }
        return {MachineGuidRead::Status::ok, std::move(value)};
    }
    return {opened ? MachineGuidRead::Status::missing : MachineGuidRead::Status::cannot_open, {}};
}

} // namespace slv::platform
