#include "platform/client_runtime.h"

namespace slv::platform {

void prepare_client_runtime()
{
    // The client runs natively; there is no runtime to start ahead of it.
}

} // namespace slv::platform
