/* A module that does nothing, for the anti-cheat tests: copied under a plugin's or a cheat's file
   name and loaded by a stand-in game, it shows in the game's module list as a plugin would. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
