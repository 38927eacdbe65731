/* The local stack's stand-in for the SA-MP client library: a real Windows DLL whose one export
   tells the client stand-in that it found the genuine library. The padding makes the file as
   large as the real library, which the launcher's readiness test asks for. */
#include <windows.h>

#define SLV_GENUINE_MARK 0x534C5631u /* "SLV1" */

/* Initialised data is stored in the file, so this array alone makes the DLL large enough. */
__attribute__((used)) const unsigned char slv_library_padding[2200000] = {1};

__declspec(dllexport) unsigned int slv_samp_genuine(void)
{
    return SLV_GENUINE_MARK + slv_library_padding[0] - 1u;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
