// The launcher's own start-up (the same code as the program) that reports the page's load event
// on standard output and ends there, for startup_bench.
#include <cstdio>
#include <cstdlib>

#include "app/launcher_main.h"

int main()
{
    slv::LauncherHooks hooks;
    hooks.on_page_loaded = [] {
        std::fputs("loaded\n", stdout);
        std::fflush(stdout);
        std::_Exit(0);
    };
    slv::run_launcher(hooks);
}
