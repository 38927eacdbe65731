// Keeps the launcher's own memory, which holds the unmasked keys and the bot token, away from
// other processes of the same user and out of crash dumps.
#pragma once

namespace slv::platform {

// Makes the calling process not dumpable (no core file, no memory reads or tracing by other
// processes of the same user) and sets its core file limit to zero. Best effort; call it first
// thing at start, before any secret is unmasked.
void harden_process();

} // namespace slv::platform
