/* The stand-in for a game process: the process tests copy it under the game's file names and
   start it. It only waits, so it ends only when something ends it. With SLV_DUMMY_LOAD naming a
   module, it loads that first, as the game loads its plugins. */
#include <windows.h>

int main(void)
{
    wchar_t module[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"SLV_DUMMY_LOAD", module, MAX_PATH);
    if (length > 0 && length < MAX_PATH && LoadLibraryW(module) == NULL) {
        return 2;
    }
    Sleep(300000);
    return 0;
}
