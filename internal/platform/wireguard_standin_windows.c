/* A stand-in for the WireGuard adapter DLL, for tests: it exports the same entry points,
 * keeps its adapters and their configuration with the semantics of the real one (in the
 * process, or shared by the processes of a test machine: standin_network_windows.h), and
 * records each call as a line in the file that QN_WIREGUARD_STANDIN_LOG names. */
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "internal/platform/standin_network_windows.h"

#define EXPORT __declspec(dllexport)
#define MAX_PEERS QN_NET_MAX_PEERS
#define MAX_IPS QN_NET_MAX_IPS

typedef QnNetPeer Peer;
typedef QnNetAdapter Adapter;

/* A handle of this process to an adapter of the (perhaps shared) network. */
typedef struct {
  /* The slot in the network's adapter table that this handle was opened on. */
  Adapter* adapter;
  /* The slot's generation when the handle was made. A slot that is later freed and reused gets a
     higher generation, which marks this handle as stale. */
  UINT32 generation;
} Handle;

/* Opened once when the DLL loads. Every adapter, route and the lock are reached through it. */
static QnNetView view;
/* One logger per process; each WireGuardSetLogger call replaces it. */
static WIREGUARD_LOGGER_CALLBACK logger;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  /* A failed open makes DllMain return FALSE on attach, so the DLL fails to load instead of
     running without a network. */
  if (reason == DLL_PROCESS_ATTACH) return qnNetOpen(&view);
  return TRUE;
}

static void record(const char* format, ...) {
  va_list args;
  va_start(args, format);
  /* The variable name is passed on, and qnNetRecord writes the line to the file that variable
     names. */
  qnNetRecord(&view, "QN_WIREGUARD_STANDIN_LOG", format, args);
  va_end(args);
}

/* Names match without regard to case, and only used slots are searched. Callers must hold the
   lock, since slots change under it. */
static Adapter* find(LPCWSTR name) {
  for (int i = 0; i < QN_NET_MAX_ADAPTERS; ++i) {
    if (view.net->adapters[i].used && _wcsicmp(view.net->adapters[i].name, name) == 0) return &view.net->adapters[i];
  }
  return NULL;
}

/* The handle lives on the process heap and is freed in WireGuardCloseAdapter. The caller holds the
   lock while the generation is copied. */
static WIREGUARD_ADAPTER_HANDLE newHandle(Adapter* a) {
  Handle* h = (Handle*)HeapAlloc(GetProcessHeap(), 0, sizeof(Handle));
  if (h == NULL) return NULL;
  h->adapter = a;
  h->generation = a->generation;
  return h;
}

/* The adapter of a handle, under the lock; none (and the lock released) when the adapter went
 * with the process that made it. */
static Adapter* lockAdapter(WIREGUARD_ADAPTER_HANDLE handle) {
  Handle* h = (Handle*)handle;
  qnNetLock(&view);
  /* On success the lock stays held, and every caller must unlock. For example, a handle of
     generation 3 on a slot that now holds generation 4 fails with ERROR_DEVICE_NOT_AVAILABLE. */
  if (h->adapter->used && h->adapter->generation == h->generation) return h->adapter;
  qnNetUnlock(&view);
  SetLastError(ERROR_DEVICE_NOT_AVAILABLE);
  return NULL;
}

/* What Windows makes for a new interface: its TCP/IP settings key under its GUID, and a network
 * profile named after it (public, until someone changes it; a later adapter of the same GUID
 * finds the profile as it was left). */
static void makeInterfaceKeys(const GUID* g, LPCWSTR name) {
  WCHAR text[40];
  /* The GUID is written in braces with upper-case hex: 38 characters plus the terminating zero,
     which fits the 40. */
  swprintf(text, 40, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned long)g->Data1, g->Data2,
           g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6],
           g->Data4[7]);
  WCHAR path[200];
  swprintf(path, 200, L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\%ls", text);
  HKEY key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, NULL, 0, KEY_WRITE, NULL, &key, NULL) == ERROR_SUCCESS) {
    RegCloseKey(key);
  }
  swprintf(path, 200, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles\\%ls", text);
  DWORD created = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, NULL, 0, KEY_WRITE, NULL, &key, &created) == ERROR_SUCCESS) {
    if (created == REG_CREATED_NEW_KEY) {
      DWORD publicCategory = 0;
      /* The size includes the terminating zero: a name of 8 characters is stored as 18 bytes. */
      RegSetValueExW(key, L"ProfileName", 0, REG_SZ, (const BYTE*)name, (DWORD)((wcslen(name) + 1) * sizeof(WCHAR)));
      RegSetValueExW(key, L"Category", 0, REG_DWORD, (const BYTE*)&publicCategory, sizeof publicCategory);
    }
    RegCloseKey(key);
  }
}

EXPORT WIREGUARD_ADAPTER_HANDLE WINAPI WireGuardCreateAdapter(LPCWSTR Name, LPCWSTR TunnelType,
                                                               const GUID* RequestedGUID) {
  /* The call is recorded before any check, so refused calls appear in the log too. */
  record("WireGuardCreateAdapter %ls %ls %s", Name, TunnelType, RequestedGUID ? "fixed-guid" : "any-guid");
  qnNetLock(&view);
  Adapter* a = NULL;
  /* A name already in use, in any case, is refused with ERROR_ALREADY_EXISTS. */
  if (find(Name) != NULL) {
    qnNetUnlock(&view);
    SetLastError(ERROR_ALREADY_EXISTS);
    return NULL;
  }
  /* The first free slot is taken. With none free, a stays NULL and the call fails below with
     ERROR_NOT_ENOUGH_MEMORY. */
  for (int i = 0; i < QN_NET_MAX_ADAPTERS && a == NULL; ++i) {
    if (!view.net->adapters[i].used) {
      a = &view.net->adapters[i];
      /* The old generation is read before the memset clears the slot. The third adapter made in a
         slot therefore has generation 3, and handles to the earlier two fail. */
      UINT32 generation = a->generation + 1;
      memset(a, 0, sizeof *a);
      a->used = 1;
      a->generation = generation;
      /* This one reference is the creator's handle. */
      a->refs = 1;
      a->creator = GetCurrentProcessId();
      wcsncpy(a->name, Name, 127);
      wcsncpy(a->type, TunnelType, 63);
      /* The LUID and index depend only on the slot, e.g. slot 0 gives (53<<48)|(1<<24). They
         differ between slots and repeat when a slot is reused. */
      a->luid.Value = ((ULONG64)53 << 48) | ((ULONG64)(i + 1) << 24);
      a->index = QN_NET_FIRST_INDEX + (NET_IFINDEX)i;
      if (RequestedGUID != NULL) {
        a->guid = *RequestedGUID;
      } else {
        /* Data1 varies with the slot, and the last byte with the generation's low 8 bits.
           Re-creating an adapter in the same slot therefore gives a different GUID. */
        GUID made = {0x51a7d000u + (unsigned long)i, 0x0a0a, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, (unsigned char)generation}};
        a->guid = made;
      }
    }
  }
  WIREGUARD_ADAPTER_HANDLE h = a != NULL ? newHandle(a) : NULL;
  /* If the handle cannot be allocated, the slot is released again. */
  if (a != NULL && h == NULL) a->used = 0;
  /* The GUID is copied under the lock, because the registry work runs after the lock is released. */
  GUID guid = a != NULL ? a->guid : (GUID){0};
  qnNetUnlock(&view);
  if (h == NULL) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  if (view.shared) makeInterfaceKeys(&guid, Name);
  /* The logger is called outside the lock. */
  if (logger != NULL) logger(WIREGUARD_LOG_INFO, 0, L"adapter created");
  return h;
}

EXPORT WIREGUARD_ADAPTER_HANDLE WINAPI WireGuardOpenAdapter(LPCWSTR Name) {
  record("WireGuardOpenAdapter %ls", Name);
  qnNetLock(&view);
  Adapter* a = find(Name);
  WIREGUARD_ADAPTER_HANDLE h = a != NULL ? newHandle(a) : NULL;
  /* There is one reference for each handle, and refs grows only when a handle was actually made. */
  if (h != NULL) a->refs++;
  qnNetUnlock(&view);
  if (a == NULL) SetLastError(ERROR_FILE_NOT_FOUND);
  else if (h == NULL) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

/* A stale handle only has its memory freed; the network is not touched and nothing is recorded. */
EXPORT VOID WINAPI WireGuardCloseAdapter(WIREGUARD_ADAPTER_HANDLE Adapter_) {
  Handle* h = (Handle*)Adapter_;
  Adapter* a = lockAdapter(h);
  if (a != NULL) {
    WCHAR name[128];
    /* The name is copied under the lock, so the record after unlocking cannot read a slot that has
       since been reused. */
    wcscpy(name, a->name);
    /* Closing the last handle frees the slot and drops the adapter's routes. The generation stays
       in the slot for the next adapter to raise. */
    if (--a->refs == 0) {
      /* Windows takes the routes of an interface that goes with it. */
      for (int r = 0; r < QN_NET_MAX_ROUTES; ++r) {
        if (view.net->routes[r].used && view.net->routes[r].row.InterfaceLuid.Value == a->luid.Value) {
          view.net->routes[r].used = 0;
        }
      }
      a->used = 0;
    }
    qnNetUnlock(&view);
    record("WireGuardCloseAdapter %ls", name);
  }
  /* The handle is freed in every case and must not be used afterwards. */
  HeapFree(GetProcessHeap(), 0, h);
}

EXPORT BOOL WINAPI WireGuardDeleteDriver(VOID) {
  record("WireGuardDeleteDriver");
  return TRUE;
}

EXPORT VOID WINAPI WireGuardGetAdapterLUID(WIREGUARD_ADAPTER_HANDLE Adapter_, NET_LUID* Luid) {
  Adapter* a = lockAdapter(Adapter_);
  /* The LUID is cleared first, so a stale handle yields LUID 0. */
  Luid->Value = 0;
  if (a == NULL) return;
  *Luid = a->luid;
  qnNetUnlock(&view);
}

EXPORT DWORD WINAPI WireGuardGetRunningDriverVersion(VOID) { return (1u << 16) | 0; }

/* No lock is taken here: the logger belongs to this process, not to the shared network. */
EXPORT VOID WINAPI WireGuardSetLogger(WIREGUARD_LOGGER_CALLBACK NewLogger) {
  record("WireGuardSetLogger");
  logger = NewLogger;
}

EXPORT BOOL WINAPI WireGuardSetAdapterLogging(WIREGUARD_ADAPTER_HANDLE Adapter_, WIREGUARD_ADAPTER_LOG_STATE LogState) {
  Adapter* a = lockAdapter(Adapter_);
  if (a == NULL) return FALSE;
  WCHAR name[128];
  wcscpy(name, a->name);
  qnNetUnlock(&view);
  record("WireGuardSetAdapterLogging %ls %d", name, (int)LogState);
  return TRUE;
}

/* A new adapter reads back zero, because the slot was cleared when it was made. */
EXPORT BOOL WINAPI WireGuardGetAdapterState(WIREGUARD_ADAPTER_HANDLE Adapter_, WIREGUARD_ADAPTER_STATE* State) {
  Adapter* a = lockAdapter(Adapter_);
  if (a == NULL) return FALSE;
  *State = a->state;
  qnNetUnlock(&view);
  return TRUE;
}

EXPORT BOOL WINAPI WireGuardSetAdapterState(WIREGUARD_ADAPTER_HANDLE Adapter_, WIREGUARD_ADAPTER_STATE State) {
  Adapter* a = lockAdapter(Adapter_);
  if (a == NULL) return FALSE;
  WCHAR name[128];
  wcscpy(name, a->name);
  a->state = State;
  qnNetUnlock(&view);
  record("WireGuardSetAdapterState %ls %d", name, (int)State);
  return TRUE;
}

/* Family and prefix length must match, and then only the first 4 address bytes are compared for
   AF_INET, or all 16 otherwise. */
static int sameIp(const WIREGUARD_ALLOWED_IP* a, const WIREGUARD_ALLOWED_IP* b) {
  return a->AddressFamily == b->AddressFamily && a->Cidr == b->Cidr &&
         memcmp(&a->Address, &b->Address, a->AddressFamily == AF_INET ? 4 : 16) == 0;
}

/* An allowed IP belongs to one peer only: adding it elsewhere moves it. */
static void dropIp(Adapter* a, const WIREGUARD_ALLOWED_IP* ip) {
  /* The IP is removed from every peer, including the one about to receive it. The last IP is moved
     into the gap and j is not advanced, so the moved IP is checked too; the order of IPs is not
     kept. */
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

/* Config is read as the interface, then, for each peer, a WIREGUARD_PEER immediately followed by
   its AllowedIPsCount allowed IPs. The lock is held throughout, so other processes see either none
   of the change or all that was applied. */
EXPORT BOOL WINAPI WireGuardSetConfiguration(WIREGUARD_ADAPTER_HANDLE Adapter_, const WIREGUARD_INTERFACE* Config,
                                             DWORD Bytes) {
  Adapter* a = lockAdapter(Adapter_);
  if (a == NULL) return FALSE;
  record("WireGuardSetConfiguration %ls flags=%d port=%u peers=%lu bytes=%lu", a->name, (int)Config->Flags,
         Config->ListenPort, (unsigned long)Config->PeersCount, (unsigned long)Bytes);
  /* Too small a buffer changes nothing and fails with ERROR_INVALID_PARAMETER. */
  if (Bytes < sizeof(WIREGUARD_INTERFACE)) {
    qnNetUnlock(&view);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (Config->Flags & WIREGUARD_INTERFACE_HAS_PRIVATE_KEY) {
    memcpy(a->iface.PrivateKey, Config->PrivateKey, 32);
    a->iface.Flags |= WIREGUARD_INTERFACE_HAS_PRIVATE_KEY;
  }
  if (Config->Flags & WIREGUARD_INTERFACE_HAS_LISTEN_PORT) a->iface.ListenPort = Config->ListenPort;
  /* Peers are dropped before the list is applied, so only the peers listed afterwards remain. */
  if (Config->Flags & WIREGUARD_INTERFACE_REPLACE_PEERS) a->peerCount = 0;
  const BYTE* at = (const BYTE*)Config + sizeof(WIREGUARD_INTERFACE);
  const BYTE* end = (const BYTE*)Config + Bytes;
  BOOL ok = TRUE;
  for (DWORD i = 0; i < Config->PeersCount && ok; ++i) {
    /* The peer header and then its IPs must fit inside Bytes. On a shortfall the call fails, and
       peers applied before it stay applied. */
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
    /* Peers are looked up by their 32-byte public key; index is left on the match. */
    for (; index < a->peerCount; ++index) {
      if (memcmp(a->peers[index].peer.PublicKey, in->PublicKey, 32) == 0) {
        p = &a->peers[index];
        break;
      }
    }
    if (in->Flags & WIREGUARD_PEER_REMOVE) {
      /* The last peer is moved into the removed one's place. Removing an unknown key does nothing. */
      if (p != NULL) a->peers[index] = a->peers[--a->peerCount];
      continue;
    }
    if (p == NULL) {
      /* An update for an unknown key is skipped instead of creating the peer. */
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
    /* Without this flag, the given IPs are added to the ones the peer already has. */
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
  qnNetUnlock(&view);
  if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
  return ok;
}

/* Callers ask twice: a buffer that is too small gets the needed size back in *Bytes with
   ERROR_MORE_DATA, and nothing is written. */
EXPORT BOOL WINAPI WireGuardGetConfiguration(WIREGUARD_ADAPTER_HANDLE Adapter_, WIREGUARD_INTERFACE* Config,
                                             DWORD* Bytes) {
  Adapter* a = lockAdapter(Adapter_);
  if (a == NULL) return FALSE;
  /* The size mirrors the layout WireGuardSetConfiguration reads: one peer with 2 IPs needs
     sizeof(WIREGUARD_INTERFACE) + sizeof(WIREGUARD_PEER) + 2 * sizeof(WIREGUARD_ALLOWED_IP). */
  DWORD need = sizeof(WIREGUARD_INTERFACE);
  for (DWORD i = 0; i < a->peerCount; ++i) {
    need += sizeof(WIREGUARD_PEER) + a->peers[i].peer.AllowedIPsCount * sizeof(WIREGUARD_ALLOWED_IP);
  }
  if (*Bytes < need) {
    *Bytes = need;
    qnNetUnlock(&view);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  BYTE* at = (BYTE*)Config;
  WIREGUARD_INTERFACE iface = a->iface;
  iface.PeersCount = a->peerCount;
  if (a->iface.Flags & WIREGUARD_INTERFACE_HAS_PRIVATE_KEY) iface.Flags |= WIREGUARD_INTERFACE_HAS_PUBLIC_KEY;
  /* The port is always flagged, and reads as 0 if it was never set. */
  iface.Flags |= WIREGUARD_INTERFACE_HAS_LISTEN_PORT;
  memcpy(at, &iface, sizeof iface);
  at += sizeof iface;
  for (DWORD i = 0; i < a->peerCount; ++i) {
    memcpy(at, &a->peers[i].peer, sizeof(WIREGUARD_PEER));
    at += sizeof(WIREGUARD_PEER);
    /* Each peer's IPs follow its header directly, the same layout WireGuardSetConfiguration
       accepts. */
    memcpy(at, a->peers[i].ips, a->peers[i].peer.AllowedIPsCount * sizeof(WIREGUARD_ALLOWED_IP));
    at += a->peers[i].peer.AllowedIPsCount * sizeof(WIREGUARD_ALLOWED_IP);
  }
  *Bytes = need;
  qnNetUnlock(&view);
  return TRUE;
}
