/* A stand-in for the WireGuard adapter DLL, for tests: it exports the same entry points,
 * keeps its adapters and their configuration in memory with the semantics of the real
 * one, and records each call as a line in the file that QN_WIREGUARD_STANDIN_LOG names. */
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "internal/platform/wireguard_adapter_windows.h"

#define EXPORT __declspec(dllexport)
#define MAX_ADAPTERS 16
#define MAX_PEERS 64
#define MAX_IPS 16

typedef struct {
  WIREGUARD_PEER peer;
  WIREGUARD_ALLOWED_IP ips[MAX_IPS];
} Peer;

typedef struct {
  int used;
  int refs;
  WCHAR name[128];
  NET_LUID luid;
  WIREGUARD_ADAPTER_STATE state;
  WIREGUARD_INTERFACE iface;
  Peer peers[MAX_PEERS];
  DWORD peerCount;
} Adapter;

static Adapter adapters[MAX_ADAPTERS];
static CRITICAL_SECTION lock;
static WIREGUARD_LOGGER_CALLBACK logger;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&lock);
  return TRUE;
}

static void record(const char* format, ...) {
  char path[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("QN_WIREGUARD_STANDIN_LOG", path, sizeof path);
  if (n == 0 || n >= sizeof path) return;
  FILE* f = fopen(path, "a");
  if (f == NULL) return;
  va_list args;
  va_start(args, format);
  vfprintf(f, format, args);
  va_end(args);
  fputc('\n', f);
  fclose(f);
}

static Adapter* find(LPCWSTR name) {
  for (int i = 0; i < MAX_ADAPTERS; ++i) {
    if (adapters[i].used && _wcsicmp(adapters[i].name, name) == 0) return &adapters[i];
  }
  return NULL;
}

EXPORT WIREGUARD_ADAPTER_HANDLE WINAPI WireGuardCreateAdapter(LPCWSTR Name, LPCWSTR TunnelType,
                                                               const GUID* RequestedGUID) {
  record("WireGuardCreateAdapter %ls %ls %s", Name, TunnelType, RequestedGUID ? "fixed-guid" : "any-guid");
  EnterCriticalSection(&lock);
  Adapter* a = NULL;
  if (find(Name) != NULL) {
    LeaveCriticalSection(&lock);
    SetLastError(ERROR_ALREADY_EXISTS);
    return NULL;
  }
  for (int i = 0; i < MAX_ADAPTERS && a == NULL; ++i) {
    if (!adapters[i].used) {
      a = &adapters[i];
      memset(a, 0, sizeof *a);
      a->used = 1;
      a->refs = 1;
      wcsncpy(a->name, Name, 127);
      a->luid.Value = ((ULONG64)53 << 48) | ((ULONG64)(i + 1) << 24);
    }
  }
  LeaveCriticalSection(&lock);
  if (a == NULL) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  if (a != NULL && logger != NULL) logger(WIREGUARD_LOG_INFO, 0, L"adapter created");
  return a;
}

EXPORT WIREGUARD_ADAPTER_HANDLE WINAPI WireGuardOpenAdapter(LPCWSTR Name) {
  record("WireGuardOpenAdapter %ls", Name);
  EnterCriticalSection(&lock);
  Adapter* a = find(Name);
  if (a != NULL) a->refs++;
  LeaveCriticalSection(&lock);
  if (a == NULL) SetLastError(ERROR_FILE_NOT_FOUND);
  return a;
}

EXPORT VOID WINAPI WireGuardCloseAdapter(WIREGUARD_ADAPTER_HANDLE Adapter_) {
  Adapter* a = (Adapter*)Adapter_;
  record("WireGuardCloseAdapter %ls", a->name);
  EnterCriticalSection(&lock);
  if (--a->refs == 0) a->used = 0;
  LeaveCriticalSection(&lock);
}

EXPORT BOOL WINAPI WireGuardDeleteDriver(VOID) {
  record("WireGuardDeleteDriver");
  return TRUE;
}

EXPORT VOID WINAPI WireGuardGetAdapterLUID(WIREGUARD_ADAPTER_HANDLE Adapter_, NET_LUID* Luid) {
  *Luid = ((Adapter*)Adapter_)->luid;
}

EXPORT DWORD WINAPI WireGuardGetRunningDriverVersion(VOID) { return (1u << 16) | 0; }

EXPORT VOID WINAPI WireGuardSetLogger(WIREGUARD_LOGGER_CALLBACK NewLogger) {
  record("WireGuardSetLogger");
  logger = NewLogger;
}

EXPORT BOOL WINAPI WireGuardSetAdapterLogging(WIREGUARD_ADAPTER_HANDLE Adapter_, WIREGUARD_ADAPTER_LOG_STATE LogState) {
  record("WireGuardSetAdapterLogging %ls %d", ((Adapter*)Adapter_)->name, (int)LogState);
  return TRUE;
}

EXPORT BOOL WINAPI WireGuardGetAdapterState(WIREGUARD_ADAPTER_HANDLE Adapter_, WIREGUARD_ADAPTER_STATE* State) {
  *State = ((Adapter*)Adapter_)->state;
  return TRUE;
}

EXPORT BOOL WINAPI WireGuardSetAdapterState(WIREGUARD_ADAPTER_HANDLE Adapter_, WIREGUARD_ADAPTER_STATE State) {
  record("WireGuardSetAdapterState %ls %d", ((Adapter*)Adapter_)->name, (int)State);
  ((Adapter*)Adapter_)->state = State;
  return TRUE;
}

static int sameIp(const WIREGUARD_ALLOWED_IP* a, const WIREGUARD_ALLOWED_IP* b) {
  return a->AddressFamily == b->AddressFamily && a->Cidr == b->Cidr &&
         memcmp(&a->Address, &b->Address, a->AddressFamily == AF_INET ? 4 : 16) == 0;
}

/* An allowed IP belongs to one peer only: adding it elsewhere moves it. */
static void dropIp(Adapter* a, const WIREGUARD_ALLOWED_IP* ip) {
  for (DWORD i = 0; i < a->peerCount; ++i) {
    Peer* p = &a->peers[i];
    for (DWORD j = 0; j < p->peer.AllowedIPsCount;) {
      if (sameIp(&p->ips[j], ip)) {
        p->ips[j] = p->ips[--p->peer.AllowedIPsCount];
      } else {
        ++j;
      }
    }
  }
}

EXPORT BOOL WINAPI WireGuardSetConfiguration(WIREGUARD_ADAPTER_HANDLE Adapter_, const WIREGUARD_INTERFACE* Config,
                                             DWORD Bytes) {
  Adapter* a = (Adapter*)Adapter_;
  record("WireGuardSetConfiguration %ls flags=%d port=%u peers=%lu bytes=%lu", a->name, (int)Config->Flags,
         Config->ListenPort, (unsigned long)Config->PeersCount, (unsigned long)Bytes);
  if (Bytes < sizeof(WIREGUARD_INTERFACE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  EnterCriticalSection(&lock);
  if (Config->Flags & WIREGUARD_INTERFACE_HAS_PRIVATE_KEY) {
    memcpy(a->iface.PrivateKey, Config->PrivateKey, 32);
    a->iface.Flags |= WIREGUARD_INTERFACE_HAS_PRIVATE_KEY;
  }
  if (Config->Flags & WIREGUARD_INTERFACE_HAS_LISTEN_PORT) a->iface.ListenPort = Config->ListenPort;
  if (Config->Flags & WIREGUARD_INTERFACE_REPLACE_PEERS) a->peerCount = 0;
  const BYTE* at = (const BYTE*)Config + sizeof(WIREGUARD_INTERFACE);
  const BYTE* end = (const BYTE*)Config + Bytes;
  BOOL ok = TRUE;
  for (DWORD i = 0; i < Config->PeersCount && ok; ++i) {
    if (end - at < (ptrdiff_t)sizeof(WIREGUARD_PEER)) {
      ok = FALSE;
      break;
    }
    const WIREGUARD_PEER* in = (const WIREGUARD_PEER*)at;
    at += sizeof(WIREGUARD_PEER);
    if (end - at < (ptrdiff_t)(in->AllowedIPsCount * sizeof(WIREGUARD_ALLOWED_IP))) {
      ok = FALSE;
      break;
    }
    const WIREGUARD_ALLOWED_IP* ips = (const WIREGUARD_ALLOWED_IP*)at;
    at += in->AllowedIPsCount * sizeof(WIREGUARD_ALLOWED_IP);
    record("  peer flags=%d keepalive=%u ips=%lu", (int)in->Flags, in->PersistentKeepalive,
           (unsigned long)in->AllowedIPsCount);
    Peer* p = NULL;
    DWORD index = 0;
    for (; index < a->peerCount; ++index) {
      if (memcmp(a->peers[index].peer.PublicKey, in->PublicKey, 32) == 0) {
        p = &a->peers[index];
        break;
      }
    }
    if (in->Flags & WIREGUARD_PEER_REMOVE) {
      if (p != NULL) a->peers[index] = a->peers[--a->peerCount];
      continue;
    }
    if (p == NULL) {
      if (in->Flags & WIREGUARD_PEER_UPDATE) continue;
      if (a->peerCount == MAX_PEERS) {
        ok = FALSE;
        break;
      }
      p = &a->peers[a->peerCount++];
      memset(p, 0, sizeof *p);
      memcpy(p->peer.PublicKey, in->PublicKey, 32);
      p->peer.Flags = WIREGUARD_PEER_HAS_PUBLIC_KEY;
    }
    if (in->Flags & WIREGUARD_PEER_HAS_ENDPOINT) p->peer.Endpoint = in->Endpoint;
    if (in->Flags & WIREGUARD_PEER_HAS_PERSISTENT_KEEPALIVE) p->peer.PersistentKeepalive = in->PersistentKeepalive;
    if (in->Flags & WIREGUARD_PEER_REPLACE_ALLOWED_IPS) p->peer.AllowedIPsCount = 0;
    for (DWORD j = 0; j < in->AllowedIPsCount; ++j) {
      dropIp(a, &ips[j]);
      if (p->peer.AllowedIPsCount == MAX_IPS) {
        ok = FALSE;
        break;
      }
      p->ips[p->peer.AllowedIPsCount++] = ips[j];
    }
  }
  LeaveCriticalSection(&lock);
  if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
  return ok;
}

EXPORT BOOL WINAPI WireGuardGetConfiguration(WIREGUARD_ADAPTER_HANDLE Adapter_, WIREGUARD_INTERFACE* Config,
                                             DWORD* Bytes) {
  Adapter* a = (Adapter*)Adapter_;
  EnterCriticalSection(&lock);
  DWORD need = sizeof(WIREGUARD_INTERFACE);
  for (DWORD i = 0; i < a->peerCount; ++i) {
    need += sizeof(WIREGUARD_PEER) + a->peers[i].peer.AllowedIPsCount * sizeof(WIREGUARD_ALLOWED_IP);
  }
  if (*Bytes < need) {
    *Bytes = need;
    LeaveCriticalSection(&lock);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  BYTE* at = (BYTE*)Config;
  WIREGUARD_INTERFACE iface = a->iface;
  iface.PeersCount = a->peerCount;
  if (a->iface.Flags & WIREGUARD_INTERFACE_HAS_PRIVATE_KEY) iface.Flags |= WIREGUARD_INTERFACE_HAS_PUBLIC_KEY;
  iface.Flags |= WIREGUARD_INTERFACE_HAS_LISTEN_PORT;
  memcpy(at, &iface, sizeof iface);
  at += sizeof iface;
  for (DWORD i = 0; i < a->peerCount; ++i) {
    memcpy(at, &a->peers[i].peer, sizeof(WIREGUARD_PEER));
    at += sizeof(WIREGUARD_PEER);
    memcpy(at, a->peers[i].ips, a->peers[i].peer.AllowedIPsCount * sizeof(WIREGUARD_ALLOWED_IP));
    at += a->peers[i].peer.AllowedIPsCount * sizeof(WIREGUARD_ALLOWED_IP);
  }
  *Bytes = need;
  LeaveCriticalSection(&lock);
  return TRUE;
}
