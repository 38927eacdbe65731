/* The local stack's stand-in for the game (gta_sa.exe), a small Windows program of our own. It
   asks the game server named on its command line (-h host -p port, -n name) for its information
   with the SA-MP query, writes what it learnt to "game-report.txt" beside itself, and shows a
   small window that says who is connected where, until it is ended. */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

/* Written by wWinMain before the window exists and read by window_procedure on the same thread, so
   it needs no lock. */
static wchar_t status_text[1024] = L"Connecting...";

/* Lowest byte first: 2C 01 00 00 gives 300. Each byte is widened to unsigned before the shift,
   since a high byte of 0x80 or more would overflow a signed int. */
static unsigned int read_u32(const unsigned char* p)
{
    return (unsigned int)p[0] | ((unsigned int)p[1] << 8) | ((unsigned int)p[2] << 16) | ((unsigned int)p[3] << 24);
}

/* Fills `host_name`, `players` and `slots` from the server's 'i' reply; 0 on success. */
static int query_server(const char* host, unsigned short port, char* host_name, size_t host_name_size,
                        unsigned int* players, unsigned int* slots)
{
    WSADATA wsa;
    /* Winsock requires this before any socket call. */
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        return 1;
    }
    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    /* Accepts a dotted IPv4 address only; a host name or empty text ends here with 2. */
    if (inet_pton(AF_INET, host, &server.sin_addr) != 1) {
        return 2;
    }
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        return 3;
    }
    /* Milliseconds. Without the limit, recv would block for good when no server answers. */
    DWORD limit = 3000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&limit, sizeof limit);
    unsigned char request[11] = {'S', 'A', 'M', 'P'};
    /* The address is copied in network order, but the port goes low byte first, unlike sin_port:
       7777 (0x1E61) becomes 61 1E. */
    memcpy(request + 4, &server.sin_addr, 4);
    request[8] = (unsigned char)(port & 0xFF);
    request[9] = (unsigned char)(port >> 8);
    request[10] = 'i';
    unsigned char reply[2048];
    int got = -1;
    /* UDP may lose the request or the reply, so each attempt sends again. Three silent attempts
       take about nine seconds. */
    for (int attempt = 0; attempt < 3 && got < 0; ++attempt) {
        sendto(s, (const char*)request, sizeof request, 0, (struct sockaddr*)&server, sizeof server);
        got = recv(s, (char*)reply, sizeof reply, 0);
    }
    closesocket(s);
    /* Eleven header bytes, one password byte, two counts of two bytes and the name's length: 20 in
       all. A timeout leaves got at -1 and fails here too. */
    if (got < 11 + 1 + 2 + 2 + 4) {
        return 4;
    }
    *players = (unsigned int)reply[12] | ((unsigned int)reply[13] << 8);
    *slots = (unsigned int)reply[14] | ((unsigned int)reply[15] << 8);
    unsigned int length = read_u32(reply + 16);
    /* got is at least 20 here, so the subtraction cannot wrap: a reply of 60 bytes allows a name
       of up to 40. The second test leaves room for the terminator. */
    if (length > (unsigned int)got - 20 || length >= host_name_size) {
        return 5;
    }
    memcpy(host_name, reply + 20, length);
    host_name[length] = '\0';
    return 0;
}

static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l)
{
    if (message == WM_PAINT) {
        /* BeginPaint also marks the area as painted; without it Windows would keep sending
           WM_PAINT. */
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        RECT area;
        GetClientRect(window, &area);
        FillRect(dc, &area, (HBRUSH)GetStockObject(BLACK_BRUSH));
        SetTextColor(dc, RGB(240, 200, 90));
        SetBkMode(dc, TRANSPARENT);
        DrawTextW(dc, status_text, -1, &area, DT_CENTER | DT_VCENTER | DT_WORDBREAK);
        EndPaint(window, &paint);
        return 0;
    }
    if (message == WM_DESTROY) {
        /* Makes GetMessageW return 0, which ends the loop in wWinMain. */
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

/* Runs in a fixed order: arguments, query, report file, window. The window appears only once the
   query has finished or given up, and the report is written whether or not a window can be made. */
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show)
{
    (void)previous;
    (void)command_line;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const wchar_t* name = L"";
    const wchar_t* host = L"";
    const wchar_t* port = L"7777";
    /* The bound guarantees a value after each option. Unknown arguments are passed over, and if
       the split failed the defaults stay. */
    for (int i = 1; argv != NULL && i + 1 < argc; ++i) {
        if (wcscmp(argv[i], L"-n") == 0) {
            name = argv[++i];
        } else if (wcscmp(argv[i], L"-h") == 0) {
            host = argv[++i];
        } else if (wcscmp(argv[i], L"-p") == 0) {
            port = argv[++i];
        }
    }

    char host_ascii[256];
    WideCharToMultiByte(CP_UTF8, 0, host, -1, host_ascii, sizeof host_ascii, NULL, NULL);
    char server_name[512] = "";
    unsigned int players = 0;
    unsigned int slots = 0;
    const int failed = query_server(host_ascii, (unsigned short)_wtoi(port), server_name, sizeof server_name,
                                    &players, &slots);
    wchar_t server_wide[512];
    MultiByteToWideChar(CP_UTF8, 0, server_name, -1, server_wide, 512);
    if (failed) {
        swprintf(status_text, 1024, L"%ls could not reach %ls:%ls", name, host, port);
    } else {
        swprintf(status_text, 1024, L"%ls connected to %ls (%ls:%ls), %u/%u players", name, server_wide, host, port,
                 players, slots);
    }

    /* The extra 32 characters leave room for the report's name after a folder path of nearly
       MAX_PATH. */
    wchar_t path[MAX_PATH + 32];
    DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
    wchar_t* slash = wcsrchr(path, L'\\');
    if (length != 0 && slash != NULL) {
        wcscpy(slash + 1, L"game-report.txt");
        FILE* report = _wfopen(path, L"wb");
        if (report != NULL) {
            char text[2048];
            int n = WideCharToMultiByte(CP_UTF8, 0, status_text, -1, text, sizeof text, NULL, NULL);
            if (n > 0) {
                /* The converted length includes the terminator, which is left out of the file. */
                fwrite(text, 1, (size_t)(n - 1), report);
            }
            fputc('\n', report);
            fclose(report);
        }
    }

    WNDCLASSW window_class;
    ZeroMemory(&window_class, sizeof window_class);
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = L"SlvGameStandIn";
    window_class.hCursor = LoadCursor(NULL, IDC_ARROW);
    RegisterClassW(&window_class);
    HWND window = CreateWindowW(L"SlvGameStandIn", L"GTA: San Andreas (stand-in)", WS_OVERLAPPEDWINDOW, 40, 40, 640,
                                360, NULL, NULL, instance, NULL);
    if (window == NULL) {
        return 1;
    }
    /* 0 is SW_HIDE: even when started hidden, the program shows its window. */
    ShowWindow(window, show == 0 ? SW_SHOW : show);
    UpdateWindow(window);
    MSG message;
    /* GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop. */
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
