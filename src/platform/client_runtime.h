// Getting the Windows client's runtime ready while the player is still on the page. On Linux
// the client runs through Wine, whose first start (and a prefix's creation) would otherwise fall
// on the first PLAY; on Windows there is nothing to prepare.
#pragma once

namespace slv::platform {

// Starts the preparation in the background and returns at once: on Linux it makes the player's
// Wine prefix when there is none (without a window) and keeps Wine's server running while the
// launcher runs. It shows nothing and reports nothing: without Wine it does nothing, and PLAY
// then says what is missing as it always did. When the launcher ends, Wine is left to stop by
// itself as soon as no Windows program needs it (a running game keeps it); a server that was
// already running stays. The launcher calls it once; any thread.
void prepare_client_runtime();

} // namespace slv::platform
