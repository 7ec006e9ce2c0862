/* A stand-in for the IP helper (iphlpapi.dll), for the manager's run under Wine, which lacks
 * the calls that give an interface its addresses and MTU and add or delete routes. It knows
 * the adapters of the WireGuard adapter DLL's stand-in (standin_network_windows.h) beside the
 * machine's own interfaces, which Wine's IP helper reports: the calls that read interfaces and
 * routes answer with both, the ones that change them keep what they are given for an adapter
 * (addresses, MTUs, routes) and record each change as a line in the file that
 * QN_IPHLPAPI_STANDIN_LOG names. Every other call goes to Wine's own library under the name
 * "wineiphlpapi.dll" (iphlpapi_standin_windows.def forwards them), a copy the test lays beside
 * the stand-in. The machine's own interfaces are never changed: an address, MTU or route for
 * one of them is refused (ERROR_NOT_SUPPORTED), as is anything the real calls refuse, with
 * their codes. */
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "internal/platform/standin_network_windows.h"

#include <iphlpapi.h>
#include <ws2tcpip.h>

#define EXPORT __declspec(dllexport)
/* Reported as an adapter's MTU whenever its stored value for the family is zero. */
#define DEFAULT_MTU 1420

/* Shared adapters and routes; every read or change of view.net happens between qnNetLock and
   qnNetUnlock. */
static QnNetView view;
/* Cached after the first successful load and kept for the process's life; stays NULL, and every
   forwarded call fails, while the copy cannot be loaded. */
static HMODULE wine;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  /* Returning qnNetOpen's result for process attach means a view that cannot be opened makes the
     whole DLL fail to load. */
  if (reason == DLL_PROCESS_ATTACH) return qnNetOpen(&view);
  return TRUE;
}

/* Wine's implementation of a call, loaded on first use (not from DllMain). */
static FARPROC wineCall(const char* name) {
  if (wine == NULL) wine = LoadLibraryW(L"wineiphlpapi.dll");
  return wine == NULL ? NULL : GetProcAddress(wine, name);
}

typedef DWORD(WINAPI* GetIfTable2Fn)(PMIB_IF_TABLE2*);
typedef ULONG(WINAPI* GetAdaptersAddressesFn)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
typedef DWORD(WINAPI* GetIpForwardTable2Fn)(ADDRESS_FAMILY, PMIB_IPFORWARD_TABLE2*);
typedef DWORD(WINAPI* ConvertLuidToGuidFn)(const NET_LUID*, GUID*);
typedef DWORD(WINAPI* ConvertLuidToIndexFn)(const NET_LUID*, PNET_IFINDEX);
typedef DWORD(WINAPI* ConvertIndexToLuidFn)(NET_IFINDEX, PNET_LUID);

/* Every change call logs through here after releasing the lock, passing the variable name and
   leaving qnNetRecord to handle it. */
static void record(const char* format, ...) {
  va_list args;
  va_start(args, format);
  qnNetRecord(&view, "QN_IPHLPAPI_STANDIN_LOG", format, args);
  va_end(args);
}

/* Falls back to "family-N" when the family is neither IPv4 nor IPv6 or inet_ntop leaves the buffer
   empty, e.g. family 0 gives "family-0", so a bad row can still be logged. */
static const char* addressText(const SOCKADDR_INET* a, char* out, size_t size) {
  out[0] = 0;
  if (a->si_family == AF_INET) inet_ntop(AF_INET, &a->Ipv4.sin_addr, out, size);
  if (a->si_family == AF_INET6) inet_ntop(AF_INET6, &a->Ipv6.sin6_addr, out, size);
  if (out[0] == 0) snprintf(out, size, "family-%u", (unsigned)a->si_family);
  return out;
}

/* Which interface a row names: the LUID when it has one, else the index. */
typedef enum { IF_UNKNOWN, IF_ADAPTER, IF_MACHINE } IfKind;

/* Under the lock. */
static IfKind findInterface(const NET_LUID* luid, NET_IFINDEX index, QnNetAdapter** adapter, NET_LUID* luidOut,
                            NET_IFINDEX* indexOut) {
  /* A nonzero LUID decides alone and the index is ignored; only a zero LUID falls back to the
     index. */
  QnNetAdapter* a = luid->Value != 0 ? qnNetByLuid(view.net, luid) : qnNetByIndex(view.net, index);
  if (a != NULL) {
    *adapter = a;
    *luidOut = a->luid;
    *indexOut = a->index;
    return IF_ADAPTER;
  }
  *adapter = NULL;
  /* A row that names no adapter is checked against Wine's tables, so a real machine interface
     (IF_MACHINE, refused by callers) is told apart from a name that exists nowhere (IF_UNKNOWN). */
  ConvertLuidToIndexFn toIndex = (ConvertLuidToIndexFn)(void*)wineCall("ConvertInterfaceLuidToIndex");
  ConvertIndexToLuidFn toLuid = (ConvertIndexToLuidFn)(void*)wineCall("ConvertInterfaceIndexToLuid");
  if (toIndex == NULL || toLuid == NULL) return IF_UNKNOWN;
  if (luid->Value != 0) {
    *luidOut = *luid;
    return toIndex(luid, indexOut) == NO_ERROR ? IF_MACHINE : IF_UNKNOWN;
  }
  *indexOut = index;
  /* Index 0 is never an interface, so a row with zero LUID and zero index is IF_UNKNOWN without
     asking Wine. */
  return index != 0 && toLuid(index, luidOut) == NO_ERROR ? IF_MACHINE : IF_UNKNOWN;
}

static int validFamily(ADDRESS_FAMILY f) { return f == AF_INET || f == AF_INET6; }

/* Any family other than AF_INET is compared as 16 IPv6 bytes, so callers check the family with
   validFamily or the family test on the first line first. */
static int sameAddress(const SOCKADDR_INET* a, const SOCKADDR_INET* b) {
  if (a->si_family != b->si_family) return 0;
  if (a->si_family == AF_INET) return memcmp(&a->Ipv4.sin_addr, &b->Ipv4.sin_addr, 4) == 0;
  return memcmp(&a->Ipv6.sin6_addr, &b->Ipv6.sin6_addr, 16) == 0;
}

/* The tables built here are HeapAlloc'd from the process heap, and the same call frees the tables
   Wine's calls returned. */
EXPORT VOID WINAPI FreeMibTable(PVOID memory) { HeapFree(GetProcessHeap(), 0, memory); }

/* --- Interfaces --- */

static void adapterRow(const QnNetAdapter* a, MIB_IF_ROW2* row) {
  /* Zeroing first leaves the last character of Alias and Description zero, since wcsncpy copies at
     most IF_MAX_STRING_SIZE characters into the larger arrays. */
  memset(row, 0, sizeof *row);
  row->InterfaceLuid = a->luid;
  row->InterfaceIndex = a->index;
  row->InterfaceGuid = a->guid;
  wcsncpy(row->Alias, a->name, IF_MAX_STRING_SIZE);
  wcsncpy(row->Description, a->type, IF_MAX_STRING_SIZE);
  row->Mtu = a->mtu4 != 0 ? a->mtu4 : DEFAULT_MTU;
  row->Type = IF_TYPE_PROP_VIRTUAL;
  row->MediaType = NdisMediumIP;
  row->AccessType = NET_IF_ACCESS_POINT_TO_POINT;
  row->DirectionType = NET_IF_DIRECTION_SENDRECEIVE;
  /* Only the UP state counts as up; every other adapter state reports down and disconnected. */
  row->OperStatus = a->state == WIREGUARD_ADAPTER_STATE_UP ? IfOperStatusUp : IfOperStatusDown;
  row->AdminStatus = NET_IF_ADMIN_STATUS_UP;
  row->MediaConnectState =
      a->state == WIREGUARD_ADAPTER_STATE_UP ? MediaConnectStateConnected : MediaConnectStateDisconnected;
  row->ConnectionType = NET_IF_CONNECTION_DEDICATED;
}

EXPORT NETIO_STATUS WINAPI GetIfTable2(PMIB_IF_TABLE2* table) {
  if (table == NULL) return ERROR_INVALID_PARAMETER;
  GetIfTable2Fn machine = (GetIfTable2Fn)(void*)wineCall("GetIfTable2");
  if (machine == NULL) return ERROR_NOT_SUPPORTED;
  MIB_IF_TABLE2* own = NULL;
  /* Wine's rows come first and keep their order; the adapters' rows are appended after them. */
  DWORD rc = machine(&own);
  if (rc != NO_ERROR) return rc;
  /* The lock is held from counting to filling, so the allocation fits exactly the used adapters it
     then copies. */
  qnNetLock(&view);
  ULONG count = 0;
  for (int i = 0; i < QN_NET_MAX_ADAPTERS; ++i) count += view.net->adapters[i].used != 0;
  /* Header plus one row per entry, e.g. 12 Wine rows and 2 adapters allocate room for 14 rows. */
  size_t bytes = offsetof(MIB_IF_TABLE2, Table) + (own->NumEntries + count) * sizeof(MIB_IF_ROW2);
  MIB_IF_TABLE2* out = (MIB_IF_TABLE2*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
  if (out != NULL) {
    memcpy(out->Table, own->Table, own->NumEntries * sizeof(MIB_IF_ROW2));
    out->NumEntries = own->NumEntries;
    for (int i = 0; i < QN_NET_MAX_ADAPTERS; ++i) {
      if (view.net->adapters[i].used) adapterRow(&view.net->adapters[i], &out->Table[out->NumEntries++]);
    }
  }
  qnNetUnlock(&view);
  FreeMibTable(own);
  /* On allocation failure Wine's table is still freed and *table is left untouched. */
  if (out == NULL) return ERROR_NOT_ENOUGH_MEMORY;
  *table = out;
  return NO_ERROR;
}

EXPORT NETIO_STATUS WINAPI ConvertInterfaceLuidToGuid(const NET_LUID* luid, GUID* guid) {
  if (luid == NULL || guid == NULL) return ERROR_INVALID_PARAMETER;
  qnNetLock(&view);
  /* The adapters are checked before Wine, so an adapter's LUID never reaches Wine's conversion. */
  QnNetAdapter* a = qnNetByLuid(view.net, luid);
  if (a != NULL) *guid = a->guid;
  qnNetUnlock(&view);
  if (a != NULL) return NO_ERROR;
  ConvertLuidToGuidFn machine = (ConvertLuidToGuidFn)(void*)wineCall("ConvertInterfaceLuidToGuid");
  return machine == NULL ? ERROR_NOT_SUPPORTED : machine(luid, guid);
}

/* One adapter's entry of GetAdaptersAddresses and what it points to, in one block. */
typedef struct {
  /* Everything the entry points to lives inside the block, so the whole record sits in the
     caller's buffer and is freed with it. */
  IP_ADAPTER_ADDRESSES entry;
  IP_ADAPTER_UNICAST_ADDRESS unicast[QN_NET_MAX_ADDRESSES];
  SOCKADDR_INET sockaddrs[QN_NET_MAX_ADDRESSES];
  char adapterName[48];
  WCHAR friendlyName[128];
  WCHAR description[64];
  /* Stays zero from fillBlock's memset, so DnsSuffix is always an empty string. */
  WCHAR dnsSuffix[1];
} AdapterBlock;

/* Rounds the block up to a multiple of 8, e.g. 1001 bytes become 1008, so each following block
   stays 8-byte aligned. */
#define BLOCK_SIZE ((sizeof(AdapterBlock) + 7) & ~(size_t)7)

static int wantedAddress(ULONG family, const QnNetAddress* a) {
  return family == AF_UNSPEC || a->address.si_family == family;
}

static void fillBlock(const QnNetAdapter* a, ULONG family, ULONG flags, AdapterBlock* b) {
  memset(b, 0, sizeof *b);
  IP_ADAPTER_ADDRESSES* e = &b->entry;
  e->Length = sizeof *e;
  /* An IPv6-only query reports no IPv4 index and an IPv4-only query no IPv6 index; AF_UNSPEC fills
     both with the adapter's one index. */
  e->IfIndex = family == AF_INET6 ? 0 : a->index;
  e->Ipv6IfIndex = family == AF_INET ? 0 : a->index;
  const GUID* g = &a->guid;
  /* AdapterName is the adapter's GUID in braced upper-case hex, written into the block's own
     buffer. */
  snprintf(b->adapterName, sizeof b->adapterName, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           (unsigned long)g->Data1, g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3],
           g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
  e->AdapterName = b->adapterName;
  /* With GAA_FLAG_SKIP_FRIENDLY_NAME the pointer is still set but names the zeroed, empty buffer. */
  if (!(flags & GAA_FLAG_SKIP_FRIENDLY_NAME)) wcsncpy(b->friendlyName, a->name, 127);
  wcsncpy(b->description, a->type, 63);
  e->FriendlyName = b->friendlyName;
  e->Description = b->description;
  e->DnsSuffix = b->dnsSuffix;
  e->Flags = IP_ADAPTER_IPV4_ENABLED | IP_ADAPTER_IPV6_ENABLED;
  e->Mtu = a->mtu4 != 0 ? a->mtu4 : DEFAULT_MTU;
  e->IfType = IF_TYPE_PROP_VIRTUAL;
  e->OperStatus = a->state == WIREGUARD_ADAPTER_STATE_UP ? IfOperStatusUp : IfOperStatusDown;
  e->Luid = a->luid;
  e->ConnectionType = NET_IF_CONNECTION_DEDICATED;
  if (flags & GAA_FLAG_SKIP_UNICAST) return;
  IP_ADAPTER_UNICAST_ADDRESS* last = NULL;
  for (UINT32 i = 0; i < a->addressCount; ++i) {
    if (!wantedAddress(family, &a->addresses[i])) continue;
    /* Slot i mirrors the adapter's address i, so addresses filtered out by family leave their
       slots unused while the linked list skips them. */
    IP_ADAPTER_UNICAST_ADDRESS* u = &b->unicast[i];
    b->sockaddrs[i] = a->addresses[i].address;
    u->Length = sizeof *u;
    u->Address.lpSockaddr = (SOCKADDR*)&b->sockaddrs[i];
    u->Address.iSockaddrLength = a->addresses[i].address.si_family == AF_INET ? sizeof(SOCKADDR_IN) : sizeof(SOCKADDR_IN6);
    u->PrefixOrigin = IpPrefixOriginManual;
    u->SuffixOrigin = IpSuffixOriginManual;
    u->DadState = IpDadStatePreferred;
    u->ValidLifetime = 0xFFFFFFFF;
    u->PreferredLifetime = 0xFFFFFFFF;
    u->LeaseLifetime = 0xFFFFFFFF;
    u->OnLinkPrefixLength = a->addresses[i].prefixLength;
    /* Entries are linked in the adapter's address order; the first becomes FirstUnicastAddress. */
    if (last == NULL) e->FirstUnicastAddress = u;
    else last->Next = u;
    last = u;
  }
}

/* Wine's entries come first, from the start of the buffer; the adapters' blocks take the end
 * of it, so nothing Wine wrote has to move. */
EXPORT ULONG WINAPI GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved, PIP_ADAPTER_ADDRESSES addresses,
                                         PULONG size) {
  /* Only AF_UNSPEC, AF_INET and AF_INET6 are taken, and size must be given even for a size query. */
  if (size == NULL || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)) return ERROR_INVALID_PARAMETER;
  GetAdaptersAddressesFn machine = (GetAdaptersAddressesFn)(void*)wineCall("GetAdaptersAddresses");
  if (machine == NULL) return ERROR_NOT_SUPPORTED;
  qnNetLock(&view);
  ULONG count = 0;
  for (int i = 0; i < QN_NET_MAX_ADAPTERS; ++i) count += view.net->adapters[i].used != 0;
  /* Room for every used adapter's block plus 8 spare bytes so the first block can be rounded up to
     alignment; no adapters need no room. */
  ULONG ours = (ULONG)(count * BLOCK_SIZE) + (count ? 8 : 0);
  ULONG rc;
  /* A missing or too small buffer turns into a size query: Wine is asked for its own size with no
     buffer, and with adapters the answer is that plus ours with ERROR_BUFFER_OVERFLOW, even when
     Wine itself has no data. */
  if (addresses == NULL || *size < ours) {
    ULONG need = 0;
    rc = machine(family, flags, reserved, NULL, &need);
    if (rc == ERROR_BUFFER_OVERFLOW || rc == NO_ERROR || rc == ERROR_NO_DATA) {
      if (count == 0) {
        *size = need;
      } else {
        *size = need + ours;
        rc = ERROR_BUFFER_OVERFLOW;
      }
    }
    qnNetUnlock(&view);
    return rc;
  }
  /* Wine is only told of the front part, so it cannot write into the area kept for the blocks. */
  ULONG machineSize = *size - ours;
  rc = machine(family, flags, reserved, addresses, &machineSize);
  /* Wine reports the size it needs in machineSize; ours is added so the caller's next buffer fits
     both. */
  if (rc == ERROR_BUFFER_OVERFLOW) {
    *size = machineSize + ours;
  } else if ((rc == NO_ERROR || rc == ERROR_NO_DATA) && count > 0) {
    IP_ADAPTER_ADDRESSES* last = NULL;
    if (rc == NO_ERROR) {
      /* Finds the last of Wine's entries so the first block can be linked after it. */
      for (last = addresses; last->Next != NULL; last = last->Next) {
      }
    }
    /* With no entry of Wine's, the first block is the list's head at the buffer's start. */
    BYTE* at = rc == NO_ERROR ? (BYTE*)addresses + ((*size - ours + 7) & ~(ULONG)7) : (BYTE*)addresses;
    for (int i = 0; i < QN_NET_MAX_ADAPTERS; ++i) {
      if (!view.net->adapters[i].used) continue;
      AdapterBlock* b = (AdapterBlock*)at;
      fillBlock(&view.net->adapters[i], family, flags, b);
      if (last == NULL) {
        /* the head: addresses itself */
      } else {
        last->Next = &b->entry;
      }
      last = &b->entry;
      at += BLOCK_SIZE;
    }
    /* Even when Wine had no data, the adapters make a non-empty list, so the call succeeds. */
    rc = NO_ERROR;
  }
  qnNetUnlock(&view);
  return rc;
}

/* --- Addresses and MTUs of the adapters --- */

EXPORT VOID WINAPI InitializeUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW row) {
  memset(row, 0, sizeof *row);
  row->PrefixOrigin = IpPrefixOriginManual;
  row->SuffixOrigin = IpSuffixOriginManual;
  row->ValidLifetime = 0xFFFFFFFF;
  row->PreferredLifetime = 0xFFFFFFFF;
  /* 255 exceeds both families' limits, so CreateUnicastIpAddressEntry refuses a row until the
     caller sets a real prefix length. */
  row->OnLinkPrefixLength = 0xFF;
}

EXPORT NETIO_STATUS WINAPI CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  if (row == NULL || !validFamily(row->Address.si_family) ||
      (row->InterfaceLuid.Value == 0 && row->InterfaceIndex == 0) ||
      row->OnLinkPrefixLength > (row->Address.si_family == AF_INET ? 32 : 128)) {
    return ERROR_INVALID_PARAMETER;
  }
  char text[64];
  /* The text is built before taking the lock so the record after unlocking needs nothing from the
     row's shared state. */
  addressText(&row->Address, text, sizeof text);
  qnNetLock(&view);
  QnNetAdapter* a;
  NET_LUID luid;
  NET_IFINDEX index;
  IfKind kind = findInterface(&row->InterfaceLuid, row->InterfaceIndex, &a, &luid, &index);
  DWORD rc = NO_ERROR;
  if (kind == IF_UNKNOWN) rc = ERROR_NOT_FOUND;
  else if (kind == IF_MACHINE) rc = ERROR_NOT_SUPPORTED;
  /* rc is checked first in the condition, so a is only read when findInterface returned an
     adapter; a duplicate address of either family gives ERROR_OBJECT_ALREADY_EXISTS. */
  for (UINT32 i = 0; rc == NO_ERROR && i < a->addressCount; ++i) {
    if (sameAddress(&a->addresses[i].address, &row->Address)) rc = ERROR_OBJECT_ALREADY_EXISTS;
  }
  /* A full address list is refused rather than overwriting, so addressCount never exceeds
     QN_NET_MAX_ADDRESSES. */
  if (rc == NO_ERROR && a->addressCount == QN_NET_MAX_ADDRESSES) rc = ERROR_NOT_ENOUGH_MEMORY;
  if (rc == NO_ERROR) {
    a->addresses[a->addressCount].address = row->Address;
    a->addresses[a->addressCount].prefixLength = row->OnLinkPrefixLength;
    a->addressCount++;
  }
  /* The name is copied under the lock for the record; refusals with no adapter are logged with
     "?". */
  WCHAR name[128] = L"?";
  if (a != NULL) wcscpy(name, a->name);
  qnNetUnlock(&view);
  record("CreateUnicastIpAddressEntry %ls %s/%u -> %lu", name, text, (unsigned)row->OnLinkPrefixLength,
         (unsigned long)rc);
  return rc;
}

EXPORT VOID WINAPI InitializeIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  /* Every setting "unchanged" until GetIpInterfaceEntry fills the row. */
  memset(row, 0, sizeof *row);
  /* AF_UNSPEC fails validFamily, so the caller must set Family before GetIpInterfaceEntry or
     SetIpInterfaceEntry accepts the row. */
  row->Family = AF_UNSPEC;
  row->SitePrefixLength = 0xFFFFFFFF;
  row->Metric = 0xFFFFFFFF;
  row->NlMtu = 0xFFFFFFFF;
}

/* The interface a row of the IP interface calls names, under the lock; an error code when
 * the row cannot name one of the adapters. */
static DWORD ipInterfaceOf(const MIB_IPINTERFACE_ROW* row, QnNetAdapter** adapter, WCHAR* name) {
  if (row == NULL || !validFamily(row->Family) || (row->InterfaceLuid.Value == 0 && row->InterfaceIndex == 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  NET_LUID luid;
  NET_IFINDEX index;
  IfKind kind = findInterface(&row->InterfaceLuid, row->InterfaceIndex, adapter, &luid, &index);
  if (kind == IF_UNKNOWN) return ERROR_NOT_FOUND;
  if (kind == IF_MACHINE) return ERROR_NOT_SUPPORTED;
  wcscpy(name, (*adapter)->name);
  return NO_ERROR;
}

EXPORT NETIO_STATUS WINAPI GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  qnNetLock(&view);
  QnNetAdapter* a = NULL;
  WCHAR name[128];
  DWORD rc = ipInterfaceOf(row, &a, name);
  if (rc == NO_ERROR) {
    ADDRESS_FAMILY family = row->Family;
    /* Everything but Family is rewritten, so values the caller put in the row do not survive; LUID
       and index come from the adapter even if the row named it only by index. */
    memset(row, 0, sizeof *row);
    row->Family = family;
    row->InterfaceLuid = a->luid;
    row->InterfaceIndex = a->index;
    row->MaxReassemblySize = 65535;
    row->UseAutomaticMetric = TRUE;
    row->RouterDiscoveryBehavior = RouterDiscoveryDisabled;
    row->LinkLocalAddressBehavior = LinkLocalDelayed;
    row->SitePrefixLength = family == AF_INET ? 0 : 64;
    row->Metric = 5;
    /* Each family keeps its own MTU; an unset one reads as DEFAULT_MTU. */
    ULONG mtu = family == AF_INET ? a->mtu4 : a->mtu6;
    row->NlMtu = mtu != 0 ? mtu : DEFAULT_MTU;
    row->Connected = a->state == WIREGUARD_ADAPTER_STATE_UP;
  }
  qnNetUnlock(&view);
  return rc;
}

EXPORT NETIO_STATUS WINAPI SetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  qnNetLock(&view);
  QnNetAdapter* a = NULL;
  WCHAR name[128] = L"?";
  DWORD rc = ipInterfaceOf(row, &a, name);
  /* IPv4 takes no site prefix, and neither family an MTU below its minimum. */
  if (rc == NO_ERROR && row->Family == AF_INET && row->SitePrefixLength != 0) rc = ERROR_INVALID_PARAMETER;
  /* Only NlMtu is kept; an IPv4 row straight from InitializeIpInterfaceEntry carries
     SitePrefixLength 0xFFFFFFFF and is refused, so callers read the row with GetIpInterfaceEntry
     first, which sets it to 0. */
  if (rc == NO_ERROR && row->NlMtu < (row->Family == AF_INET ? 576u : 1280u)) rc = ERROR_INVALID_PARAMETER;
  if (rc == NO_ERROR) {
    if (row->Family == AF_INET) a->mtu4 = row->NlMtu;
    else a->mtu6 = row->NlMtu;
  }
  qnNetUnlock(&view);
  /* A NULL row cannot be logged because the record reads its family and MTU. */
  if (row != NULL) {
    record("SetIpInterfaceEntry %ls %s mtu=%lu -> %lu", name, row->Family == AF_INET ? "ipv4" : "ipv6",
           (unsigned long)row->NlMtu, (unsigned long)rc);
  }
  return rc;
}

/* --- Routes --- */

EXPORT VOID WINAPI InitializeIpForwardEntry(PMIB_IPFORWARD_ROW2 row) {
  memset(row, 0, sizeof *row);
  row->ValidLifetime = 0xFFFFFFFF;
  row->PreferredLifetime = 0xFFFFFFFF;
  /* The all-ones metric is stored as given; changeRoute does not check it. */
  row->Metric = 0xFFFFFFFF;
  row->Protocol = MIB_IPPROTO_NETMGMT;
  row->Loopback = TRUE;
  row->AutoconfigureAddress = TRUE;
  row->Immortal = TRUE;
  row->Origin = NlroManual;
}

EXPORT NETIO_STATUS WINAPI GetIpForwardTable2(ADDRESS_FAMILY family, PMIB_IPFORWARD_TABLE2* table) {
  /* The family filter goes both to Wine's call and to the kept routes, so an IPv4 query gets no
     IPv6 routes of either source. */
  if (table == NULL || (family != AF_UNSPEC && !validFamily(family))) return ERROR_INVALID_PARAMETER;
  GetIpForwardTable2Fn machine = (GetIpForwardTable2Fn)(void*)wineCall("GetIpForwardTable2");
  if (machine == NULL) return ERROR_NOT_SUPPORTED;
  MIB_IPFORWARD_TABLE2* own = NULL;
  DWORD rc = machine(family, &own);
  if (rc != NO_ERROR) return rc;
  qnNetLock(&view);
  ULONG count = 0;
  /* Counting and copying use the same test under one lock hold, so the table's size matches the
     rows written. */
  for (int i = 0; i < QN_NET_MAX_ROUTES; ++i) {
    const QnNetRoute* r = &view.net->routes[i];
    count += r->used && (family == AF_UNSPEC || r->row.DestinationPrefix.Prefix.si_family == family);
  }
  size_t bytes = offsetof(MIB_IPFORWARD_TABLE2, Table) + (own->NumEntries + count) * sizeof(MIB_IPFORWARD_ROW2);
  MIB_IPFORWARD_TABLE2* out = (MIB_IPFORWARD_TABLE2*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
  if (out != NULL) {
    memcpy(out->Table, own->Table, own->NumEntries * sizeof(MIB_IPFORWARD_ROW2));
    out->NumEntries = own->NumEntries;
    for (int i = 0; i < QN_NET_MAX_ROUTES; ++i) {
      const QnNetRoute* r = &view.net->routes[i];
      if (r->used && (family == AF_UNSPEC || r->row.DestinationPrefix.Prefix.si_family == family)) {
        /* Kept rows are returned as stored, with the LUID and index changeRoute resolved. */
        out->Table[out->NumEntries++] = r->row;
      }
    }
  }
  qnNetUnlock(&view);
  FreeMibTable(own);
  if (out == NULL) return ERROR_NOT_ENOUGH_MEMORY;
  *table = out;
  return NO_ERROR;
}

/* The system keys a route by its interface, destination prefix and next hop. */
static int sameRoute(const MIB_IPFORWARD_ROW2* a, const MIB_IPFORWARD_ROW2* b) {
  return a->InterfaceLuid.Value == b->InterfaceLuid.Value &&
         a->DestinationPrefix.PrefixLength == b->DestinationPrefix.PrefixLength &&
         sameAddress(&a->DestinationPrefix.Prefix, &b->DestinationPrefix.Prefix) && sameAddress(&a->NextHop, &b->NextHop);
}

/* The route's text for the record, and whether the row is a route the calls take. */
static int routeText(const MIB_IPFORWARD_ROW2* row, char* out, size_t size) {
  ADDRESS_FAMILY f = row->DestinationPrefix.Prefix.si_family;
  /* A route is taken only with a valid family shared by destination and next hop, a prefix length
     within the family's width and some interface named. */
  int valid = validFamily(f) && row->NextHop.si_family == f &&
              row->DestinationPrefix.PrefixLength <= (f == AF_INET ? 32 : 128) &&
              (row->InterfaceLuid.Value != 0 || row->InterfaceIndex != 0);
  char dest[64], hop[64];
  /* Text is written even for refused rows, so every attempt appears in the record with its result
     code. */
  snprintf(out, size, "%s/%u via %s metric %lu", addressText(&row->DestinationPrefix.Prefix, dest, sizeof dest),
           (unsigned)row->DestinationPrefix.PrefixLength, addressText(&row->NextHop, hop, sizeof hop),
           (unsigned long)row->Metric);
  return valid;
}

/* Creates (create) or deletes a route of an adapter. */
static DWORD changeRoute(const MIB_IPFORWARD_ROW2* row, int create) {
  if (row == NULL) return ERROR_INVALID_PARAMETER;
  char text[160];
  int valid = routeText(row, text, sizeof text);
  DWORD rc = valid ? NO_ERROR : ERROR_INVALID_PARAMETER;
  WCHAR name[128] = L"?";
  qnNetLock(&view);
  QnNetAdapter* a = NULL;
  MIB_IPFORWARD_ROW2 keyed = *row;
  if (rc == NO_ERROR) {
    /* The resolved LUID and index replace the row's own, so a route named by index matches the
       same route stored by LUID. */
    IfKind kind = findInterface(&row->InterfaceLuid, row->InterfaceIndex, &a, &keyed.InterfaceLuid, &keyed.InterfaceIndex);
    if (kind == IF_UNKNOWN) rc = ERROR_NOT_FOUND;
    else if (kind == IF_MACHINE) rc = ERROR_NOT_SUPPORTED;
    else wcscpy(name, a->name);
  }
  /* One pass finds both the matching route (metric ignored, per sameRoute) and the first free
     slot; the loop does not run once rc holds an error. */
  int slot = -1, freeSlot = -1;
  for (int i = 0; rc == NO_ERROR && i < QN_NET_MAX_ROUTES; ++i) {
    if (view.net->routes[i].used && sameRoute(&view.net->routes[i].row, &keyed)) slot = i;
    if (!view.net->routes[i].used && freeSlot < 0) freeSlot = i;
  }
  if (rc == NO_ERROR && create) {
    if (slot >= 0) {
      rc = ERROR_OBJECT_ALREADY_EXISTS;
    } else if (freeSlot < 0) {
      rc = ERROR_NOT_ENOUGH_MEMORY;
    } else {
      view.net->routes[freeSlot].used = 1;
      view.net->routes[freeSlot].row = keyed;
      /* The stored copy starts with Age 0 whatever the caller passed. */
      view.net->routes[freeSlot].row.Age = 0;
    }
  } else if (rc == NO_ERROR) {
    /* Deleting only clears used; the slot's old row stays until a later create overwrites it. */
    if (slot < 0) rc = ERROR_NOT_FOUND;
    else view.net->routes[slot].used = 0;
  }
  qnNetUnlock(&view);
  /* The record is written after unlocking, with the call's name, the adapter's name or "?", the
     route text and the result code. */
  record("%s %ls %s -> %lu", create ? "CreateIpForwardEntry2" : "DeleteIpForwardEntry2", name, text, (unsigned long)rc);
  return rc;
}

/* Create and delete share changeRoute, so both take rows with the same checks and the same key. */
EXPORT NETIO_STATUS WINAPI CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) { return changeRoute(row, 1); }

EXPORT NETIO_STATUS WINAPI DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) { return changeRoute(row, 0); }
