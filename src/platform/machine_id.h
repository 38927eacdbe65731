// The machine's own identity as the system keeps it: MachineGuid in the registry on Windows, the
// machine id (/etc/machine-id, then /var/lib/dbus/machine-id) on Linux.
#pragma once

#include <string>

namespace slv::platform {

struct MachineGuidRead {
    enum class Status {
        ok,
        cannot_open, // the key (or every machine-id file) cannot be opened
        missing, // opened, but no readable text value is there
    };
    Status status = Status::cannot_open;
    std::string value; // as stored, when status is ok
};

// Read-only, no state; any thread.
[[nodiscard]] MachineGuidRead read_machine_guid();

} // namespace slv::platform
