/* The local stack's stand-in for the SA-MP client (samp.exe), a small Windows program of our own.
   Like the real client it takes the server address on its command line and the game's path and
   the player's name from its registry key; it writes what it was started with to
   "samp-report.txt" beside itself, checks that "samp.dll" is the genuine library and starts the
   game with the address and the name, then ends. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#define SLV_GENUINE_MARK 0x534C5631u

static FILE* report;

static void line(const wchar_t* key, const wchar_t* value)
{
    char buffer[4096];
    int n = WideCharToMultiByte(CP_UTF8, 0, key, -1, buffer, sizeof buffer, NULL, NULL);
    if (n > 0) {
        fwrite(buffer, 1, (size_t)(n - 1), report);
    }
    fputc('=', report);
    n = WideCharToMultiByte(CP_UTF8, 0, value, -1, buffer, sizeof buffer, NULL, NULL);
    if (n > 0) {
        fwrite(buffer, 1, (size_t)(n - 1), report);
    }
    fputc('\n', report);
    fflush(report);
}

static BOOL setting(const wchar_t* name, wchar_t* value, DWORD size)
{
    return RegGetValueW(HKEY_CURRENT_USER, L"Software\\SAMP", name, RRF_RT_REG_SZ, NULL, value, &size) ==
           ERROR_SUCCESS;
}

int wmain(int argc, wchar_t** argv)
{
    wchar_t folder[MAX_PATH];
    DWORD length = GetModuleFileNameW(NULL, folder, MAX_PATH);
    wchar_t* slash = wcsrchr(folder, L'\\');
    if (length == 0 || slash == NULL) {
        return 2;
    }
    *slash = L'\0';
    wchar_t path[MAX_PATH + 32];
    swprintf(path, MAX_PATH + 32, L"%ls\\samp-report.txt", folder);
    report = _wfopen(path, L"wb");
    if (report == NULL) {
        return 3;
    }

    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    line(L"cwd", cwd);
    for (int i = 1; i < argc; ++i) {
        line(L"arg", argv[i]);
    }
    wchar_t game[2048] = L"";
    wchar_t name[512] = L"";
    line(L"gta_sa_exe", setting(L"gta_sa_exe", game, sizeof game) ? game : L"(missing)");
    line(L"PlayerName", setting(L"PlayerName", name, sizeof name) ? name : L"(missing)");

    swprintf(path, MAX_PATH + 32, L"%ls\\samp.dll", folder);
    HMODULE library = LoadLibraryW(path);
    FARPROC genuine = library != NULL ? GetProcAddress(library, "slv_samp_genuine") : NULL;
    if (genuine == NULL || ((unsigned int (*)(void))(void*)genuine)() != SLV_GENUINE_MARK) {
        line(L"samp.dll", L"not genuine");
        fclose(report);
        return 4;
    }
    line(L"samp.dll", L"genuine");
    if (argc < 2 || game[0] == L'\0') {
        line(L"game", L"not started: no address or no game path");
        fclose(report);
        return 5;
    }

    /* host:port becomes -h host -p port, as the game expects them. */
    wchar_t host[512];
    wcsncpy(host, argv[1], 511);
    host[511] = L'\0';
    wchar_t* colon = wcsrchr(host, L':');
    const wchar_t* port = L"7777";
    if (colon != NULL) {
        *colon = L'\0';
        port = colon + 1;
    }
    wchar_t command[4096];
    swprintf(command, 4096, L"\"%ls\" -c -n \"%ls\" -h %ls -p %ls", game, name, host, port);
    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    if (!CreateProcessW(game, command, NULL, NULL, FALSE, 0, NULL, folder, &startup, &process)) {
        line(L"game", L"not started");
        fclose(report);
        return 6;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    line(L"game", L"started");
    fclose(report);
    return 0;
}
