/* The stand-in machine's network, shared by the test stand-ins of the WireGuard adapter DLL
 * (wireguard_standin_windows.c) and of the IP helper (iphlpapi_standin_windows.c): the
 * adapters the one makes, with the addresses, MTUs and routes the other was given for them.
 * When QN_STANDIN_NETWORK names it, it lives in the named shared memory of that name, so
 * every process that loads a stand-in sees the same adapters (the manager reads the adapter
 * the tunnel service made); otherwise in the memory of the process. A named mutex of the same
 * name with "-lock" appended guards it. An adapter goes with the process that made it, as an
 * adapter of the driver goes with its handles. Plain C, header only. */
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <ifdef.h>
#include <netioapi.h>
#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

#include "internal/platform/wireguard_adapter_windows.h"

#define QN_NET_ENV L"QN_STANDIN_NETWORK"
#define QN_NET_MAX_ADAPTERS 16
#define QN_NET_MAX_PEERS 64
#define QN_NET_MAX_IPS 16
#define QN_NET_MAX_ADDRESSES 8
#define QN_NET_MAX_ROUTES 256
/* The adapters' interface indexes start here, above those of the machine's own interfaces. */
#define QN_NET_FIRST_INDEX 1000

typedef struct {
  WIREGUARD_PEER peer;
  WIREGUARD_ALLOWED_IP ips[QN_NET_MAX_IPS];
} QnNetPeer;

typedef struct {
  SOCKADDR_INET address;
  UINT8 prefixLength;
} QnNetAddress;

typedef struct {
  UINT32 used;
  UINT32 generation; /* counts the adapters made in this slot: a handle of an earlier one is stale */
  UINT32 refs;
  DWORD creator; /* the process id that made it */
  WCHAR name[128];
  WCHAR type[64]; /* the tunnel type it was made with: the interface's description */
  NET_LUID luid;
  NET_IFINDEX index;
  GUID guid;
  WIREGUARD_ADAPTER_STATE state;
  WIREGUARD_INTERFACE iface;
  QnNetPeer peers[QN_NET_MAX_PEERS];
  DWORD peerCount;
  /* What the IP helper was given for it; 0: not set. */
  QnNetAddress addresses[QN_NET_MAX_ADDRESSES];
  UINT32 addressCount;
  ULONG mtu4;
  ULONG mtu6;
} QnNetAdapter;

typedef struct {
  UINT32 used;
  MIB_IPFORWARD_ROW2 row;
} QnNetRoute;

typedef struct {
  QnNetAdapter adapters[QN_NET_MAX_ADAPTERS];
  QnNetRoute routes[QN_NET_MAX_ROUTES];
} QnNetwork;

/* The network and its lock, opened once per module; none when it cannot be had. */
typedef struct {
  QnNetwork* net;
  HANDLE lock;
  int shared;
} QnNetView;

static inline int qnNetOpen(QnNetView* v) {
  if (v->net != NULL) return 1;
  WCHAR name[200];
  DWORD n = GetEnvironmentVariableW(QN_NET_ENV, name, 180);
  if (n > 0 && n < 180) {
    WCHAR lockName[200];
    wcscpy(lockName, name);
    wcscat(lockName, L"-lock");
    HANDLE lock = CreateMutexW(NULL, FALSE, lockName);
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, sizeof(QnNetwork), name);
    if (lock == NULL || section == NULL) return 0;
    /* The section stays mapped for the life of the process. */
    v->net = (QnNetwork*)MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(QnNetwork));
    v->lock = lock;
    v->shared = 1;
  } else {
    v->lock = CreateMutexW(NULL, FALSE, NULL);
    v->net = (QnNetwork*)VirtualAlloc(NULL, sizeof(QnNetwork), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    v->shared = 0;
  }
  return v->net != NULL && v->lock != NULL;
}

static inline int qnNetAlive(DWORD pid) {
  if (pid == GetCurrentProcessId()) return 1;
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (p == NULL) return 0;
  int alive = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
  CloseHandle(p);
  return alive;
}

/* Takes the lock, and lets every adapter whose process ended go, with its routes. */
static inline void qnNetLock(QnNetView* v) {
  /* A holder that died left it consistent enough: each change is made whole under the lock. */
  (void)WaitForSingleObject(v->lock, INFINITE);
  QnNetwork* net = v->net;
  for (int i = 0; i < QN_NET_MAX_ADAPTERS; ++i) {
    QnNetAdapter* a = &net->adapters[i];
    if (a->used && !qnNetAlive(a->creator)) {
      for (int r = 0; r < QN_NET_MAX_ROUTES; ++r) {
        if (net->routes[r].used && net->routes[r].row.InterfaceLuid.Value == a->luid.Value) net->routes[r].used = 0;
      }
      a->used = 0;
    }
  }
}

static inline void qnNetUnlock(QnNetView* v) { ReleaseMutex(v->lock); }

static inline QnNetAdapter* qnNetByLuid(QnNetwork* net, const NET_LUID* luid) {
  for (int i = 0; i < QN_NET_MAX_ADAPTERS; ++i) {
    if (net->adapters[i].used && net->adapters[i].luid.Value == luid->Value) return &net->adapters[i];
  }
  return NULL;
}

static inline QnNetAdapter* qnNetByIndex(QnNetwork* net, NET_IFINDEX index) {
  for (int i = 0; i < QN_NET_MAX_ADAPTERS; ++i) {
    if (net->adapters[i].used && net->adapters[i].index == index) return &net->adapters[i];
  }
  return NULL;
}

/* A line for the file that the environment variable env names, if any: processes that share
 * the network append to one file, a line at a time. */
static inline void qnNetRecord(QnNetView* v, const char* env, const char* format, va_list args) {
  char path[MAX_PATH];
  DWORD n = GetEnvironmentVariableA(env, path, sizeof path);
  if (n == 0 || n >= sizeof path) return;
  qnNetLock(v);
  FILE* f = fopen(path, "a");
  if (f != NULL) {
    vfprintf(f, format, args);
    fputc('\n', f);
    fclose(f);
  }
  qnNetUnlock(v);
}
