// A bcrypt.dll to plant beside tolvex.exe (tests/windows/run.sh): loaded into the process, it
// leaves a file named after itself with ".ran" added, so the test sees that it was. It exports
// what libcurl takes from the real one, so that being loaded is all it takes to run.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH + 8];
  const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  lstrcpyW(path + n, L".ran");
  const HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  return TRUE;
}

// Fails, as a system without the algorithm would; never reached unless the planted copy is used.
__declspec(dllexport) LONG WINAPI BCryptGenRandom(void* algorithm, unsigned char* buffer,
                                                  ULONG size, ULONG flags) {
  (void)algorithm;
  (void)buffer;
  (void)size;
  (void)flags;
  return (LONG)0xC00000BBL;  // STATUS_NOT_SUPPORTED
}
