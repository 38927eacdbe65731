/* The stand-in for a game process: the process tests copy it under the game's file names and
   start it. It only waits, so it ends only when something ends it. */
#include <windows.h>

int main(void)
{
    Sleep(300000);
    return 0;
}
