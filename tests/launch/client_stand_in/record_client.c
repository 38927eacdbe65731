/* A stand-in for the SA-MP client, a small Windows program of our own: it writes what it was
   started with (working folder, arguments) and the two settings it reads from its registry key
   to "client-report.txt" beside itself, as UTF-8, one "key=value" line each. The report is
   written under another name and renamed when complete, so a reader never sees half of it. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

static void write_line(FILE* out, const wchar_t* key, const wchar_t* value)
{
    char buffer[4096];
    int n = WideCharToMultiByte(CP_UTF8, 0, key, -1, buffer, sizeof buffer, NULL, NULL);
    if (n > 0) {
        fwrite(buffer, 1, (size_t)(n - 1), out);
    }
    fputc('=', out);
    n = WideCharToMultiByte(CP_UTF8, 0, value, -1, buffer, sizeof buffer, NULL, NULL);
    if (n > 0) {
        fwrite(buffer, 1, (size_t)(n - 1), out);
    }
    fputc('\n', out);
}

static void write_setting(FILE* out, const wchar_t* name)
{
    wchar_t value[2048];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\SAMP", name, RRF_RT_REG_SZ, NULL, value, &size) != ERROR_SUCCESS) {
        wcscpy(value, L"(missing)");
    }
    write_line(out, name, value);
}

int wmain(int argc, wchar_t** argv)
{
    wchar_t report[MAX_PATH];
    wchar_t partial[MAX_PATH];
    DWORD length = GetModuleFileNameW(NULL, report, MAX_PATH);
    wchar_t* slash = wcsrchr(report, L'\\');
    if (length == 0 || slash == NULL || (size_t)(slash - report) + 30 >= MAX_PATH) {
        return 2;
    }
    wcscpy(slash + 1, L"client-report.txt");
    wcscpy(partial, report);
    wcscat(partial, L".partial");
    FILE* out = _wfopen(partial, L"wb");
    if (out == NULL) {
        return 3;
    }
    wchar_t folder[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, folder);
    write_line(out, L"cwd", folder);
    for (int i = 1; i < argc; ++i) {
        write_line(out, L"arg", argv[i]);
    }
    write_setting(out, L"gta_sa_exe");
    write_setting(out, L"PlayerName");
    if (fclose(out) != 0 || !MoveFileExW(partial, report, MOVEFILE_REPLACE_EXISTING)) {
        return 4;
    }
    return 0;
}
