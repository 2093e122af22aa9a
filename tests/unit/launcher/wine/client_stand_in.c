/* A Windows program that stands in for the game client in the Wine tests.
 *
 * It reads "stand-in.txt" in its working folder ("<exit code> <milliseconds>"),
 * writes "record.txt" there (its working folder, its command line and the
 * arguments the system's reader makes of it, UTF-8, one per line), then runs
 * until the time is up or a file "stop" appears, and exits with the code. */
#include <windows.h>

#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>

static void put(FILE* out, const char* key, const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
  char* utf8 = malloc(size > 0 ? size : 1);
  utf8[0] = '\0';
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, size, NULL, NULL);
  fprintf(out, "%s=%s\n", key, utf8);
  free(utf8);
}

int main(void) {
  int code = 0;
  int milliseconds = 0;
  FILE* control = fopen("stand-in.txt", "r");
  if (control != NULL) {
    if (fscanf(control, "%d %d", &code, &milliseconds) != 2) code = milliseconds = 0;
    fclose(control);
  }

  wchar_t folder[4096];
  GetCurrentDirectoryW(4096, folder);
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  /* Written aside and moved into place, so a reader never sees half of it. */
  char aside[64];
  snprintf(aside, sizeof aside, "record.%lu.tmp", (unsigned long)GetCurrentProcessId());
  FILE* record = fopen(aside, "wb");
  if (record == NULL) return 100;
  put(record, "folder", folder);
  put(record, "command_line", GetCommandLineW());
  for (int i = 0; i < count; ++i) put(record, "arg", args[i]);
  fclose(record);
  MoveFileExA(aside, "record.txt", MOVEFILE_REPLACE_EXISTING);

  for (int waited = 0; waited < milliseconds; waited += 20) {
    if (GetFileAttributesA("stop") != INVALID_FILE_ATTRIBUTES) break;
    Sleep(20);
  }
  printf("stand-in ends with code %d\n", code);
  return code;
}
