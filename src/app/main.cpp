// Solvane Roleplay Launcher: takes no arguments and reads no environment of its own.
#include "app/launcher_main.h"

int main()
{
    slv::run_launcher();
}
