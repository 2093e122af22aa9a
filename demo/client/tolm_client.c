// The demo world's stand-in game client: a small window that shows the
// command line it was given and the server that Tolm.cfg names, and ends when
// the window is closed. "--close-after=N" closes it by itself after N seconds
// (the scripted tour has nobody to close it).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static wchar_t g_text[2048];

// The value of `key` in Tolm.cfg of the working folder ("key = value" lines).
static void config_value(const char* key, char* out, size_t size) {
  // "?" is what the caller shows when the file cannot be opened or no line carries the key, since
  // out is only overwritten by a match.
  snprintf(out, size, "?");
  FILE* file = fopen("Tolm.cfg", "rb");
  if (!file) return;
  char line[512];
  const size_t key_length = strlen(key);
  while (fgets(line, sizeof line, file)) {
    // A line is a candidate when it starts with the key; the '=' check below drops longer keys
    // that merely share the prefix, e.g. "videocardx = 1" for key "videocard".
    if (strncmp(line, key, key_length) != 0) continue;
    const char* at = line + key_length;
    while (*at == ' ') ++at;
    if (*at != '=') continue;
    ++at;
    while (*at == ' ') ++at;
    // The loop does not stop at a match, so when several lines carry the key the last one wins; a
    // value longer than size is cut by snprintf.
    snprintf(out, size, "%s", at);
    // Removes the line ending kept by fgets, including the '\r' of CRLF lines, which binary mode
    // leaves in place.
    out[strcspn(out, "\r\n")] = '\0';
  }
  fclose(file);
}

static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      RECT area;
      GetClientRect(window, &area);
      // The brush is created and deleted within each paint, so none is held between messages.
      HBRUSH background = CreateSolidBrush(RGB(0x16, 0x1a, 0x22));
      FillRect(dc, &area, background);
      DeleteObject(background);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, RGB(0xf0, 0xc8, 0x78));
      // Leaves a 16-pixel margin on every side of the text.
      InflateRect(&area, -16, -16);
      DrawTextW(dc, g_text, -1, &area, DT_LEFT | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
      EndPaint(window, &paint);
      return 0;
    }
    // Only the close-after timer is ever set, so any tick ends the window; DestroyWindow leads to
    // the WM_DESTROY case below.
    case WM_TIMER:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      // Posting quit makes GetMessageW return 0, which ends the message loop in wWinMain.
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show) {
  (void)previous;
  char server_ip[128], server_port[32], videocard[128];
  config_value("channelserverip", server_ip, sizeof server_ip);
  config_value("channelserverport", server_port, sizeof server_port);
  config_value("videocard", videocard, sizeof videocard);
  // g_text is filled before the window exists, so the first WM_PAINT already has it; the count
  // passed is in wide characters, not bytes.
  swprintf(g_text, sizeof g_text / sizeof g_text[0],
           L"Демонстрационный клиент Tolm\n\n"
           L"Сервер из Tolm.cfg: %hs:%hs\nВидеокарта: %hs\nАргументы: %ls\n\n"
           L"Закройте это окно, чтобы завершить игру.",
           server_ip, server_port, videocard, command_line[0] ? command_line : L"(нет)");

  WNDCLASSW window_class = {0};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursor(NULL, IDC_ARROW);
  window_class.lpszClassName = L"TolmDemoClient";
  // Exit codes: 2 when the class cannot be registered, 3 when the window cannot be created, 0
  // after a normal close.
  if (!RegisterClassW(&window_class)) return 2;
  HWND window = CreateWindowW(L"TolmDemoClient", L"Tolm — демонстрационный клиент",
                              WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                              CW_USEDEFAULT, CW_USEDEFAULT, 520, 240, NULL, NULL, instance, NULL);
  if (!window) return 3;

  const wchar_t* close_after = wcsstr(command_line, L"--close-after=");
  if (close_after) {
    // _wtoi reads the digits after the option up to the first non-digit, so "--close-after=5 x"
    // gives 5 and "--close-after=abc" gives 0.
    const int seconds = _wtoi(close_after + wcslen(L"--close-after="));
    // Zero or a negative count sets no timer, so the window stays until closed by hand.
    if (seconds > 0) SetTimer(window, 1, (UINT)seconds * 1000u, NULL);
  }

  ShowWindow(window, show);
  UpdateWindow(window);
  MSG message;
  // GetMessageW returns -1 on error, which the "> 0" test also treats as the end of the loop.
  while (GetMessageW(&message, NULL, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
