#include "platform/process_hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace slv::platform {

void harden_process()
{
    // Not dumpable: no core file, and /proc/self/mem, ptrace and process_vm_readv are closed to
    // other processes of the same user. Children get it back when they exec.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
}

} // namespace slv::platform
