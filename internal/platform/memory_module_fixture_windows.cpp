// A DLL for the in-memory loader's tests. Each of its exports shows one piece of the
// loader's work: relocations, imports by ordinal, exports by ordinal and forwarded (in its
// .def file), the exception table, TLS callbacks and the entry point. Notifications are
// appended to the environment variable QN_MEMORY_MODULE_EVENTS, which outlives the module.
#include <winsock2.h>
#include <windows.h>

#include <cstring>

namespace {

void note(const char* what, DWORD reason) {
  char events[512] = "";
  DWORD n = GetEnvironmentVariableA("QN_MEMORY_MODULE_EVENTS", events, sizeof events);
  if (n >= sizeof events - 32) return;
  char entry[32];
  entry[0] = '\0';
  std::strcat(entry, what);
  std::strcat(entry, reason == DLL_PROCESS_ATTACH ? ":attach;" : reason == DLL_PROCESS_DETACH ? ":detach;" : ":other;");
  std::strcat(events, entry);
  SetEnvironmentVariableA("QN_MEMORY_MODULE_EVENTS", events);
}

void NTAPI tlsCallback(PVOID, DWORD reason, PVOID) { note("tls", reason); }

int target = 0;
// Holds an absolute address: only a base relocation keeps it right at another base.
int* volatile relocated = &target;

[[gnu::noinline]] void raise(int value) { throw value; }

}  // namespace

extern "C" {

// The C runtime's TLS directory lists the callbacks between .CRT$XLA and .CRT$XLZ.
[[gnu::section(".CRT$XLF"), gnu::used]] const PIMAGE_TLS_CALLBACK qnFixtureTlsCallback = tlsCallback;

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  note("main", reason);
  if (reason == DLL_PROCESS_ATTACH && GetEnvironmentVariableA("QN_MEMORY_MODULE_REFUSE", nullptr, 0) != 0) {
    return FALSE;
  }
  return TRUE;
}

int QnFixtureAdd(int a, int b) { return a + b; }
int QnFixtureSeven() { return 7; }
int QnFixtureRelocated() { return relocated == &target; }
// htons comes from ws2_32.dll by ordinal (the import library of ws2_32_ordinals.def).
unsigned short QnFixtureHtons(unsigned short v) { return htons(v); }

int QnFixtureCatch() {
  try {
    raise(42);
  } catch (int v) {
    return v;
  }
  return 0;
}

}  // extern "C"
