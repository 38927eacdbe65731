/* Keeps one program running in the test prefix for the whole run. Wine stops its own services
   once the last program ends and starts them again for the next, which costs each test program
   seconds; with this one waiting, they start in a fraction of one. Ended by `wineserver -k`. */
#include <windows.h>

int main(void)
{
    Sleep(INFINITE);
    return 0;
}
