/* A stand-in for the filter engine's management library (fwpuclnt.dll), for tests. It exports
 * the calls that the filtering platform's Windows implementation makes and keeps what they
 * add in memory: sessions, providers, sublayers and filters with their conditions, weights and
 * actions. It refuses what the engine refuses, with the engine's codes, ends the objects of a
 * dynamic session when that session closes, and decides an inbound packet at the ALE
 * receive/accept V4 layer as the engine arbitrates: within each sublayer the matching filter
 * of the highest weight decides, a block of any sublayer wins, no match permits. What it does
 * not model (remote engines, callouts, auto weights, other layers and fields) it refuses with
 * ERROR_CALL_NOT_IMPLEMENTED rather than pretend. A test makes the engine refuse every session
 * by naming the code in QN_FWPUCLNT_STANDIN_REFUSE (as Wine's own library refuses with 1764).
 * When QN_FWPUCLNT_STANDIN_DUMP names a file, every call that changes the objects rewrites it
 * with what the process holds, so that another process can read them (its first line names
 * this process, whose dynamic objects end with it). */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "internal/platform/filtering_platform_windows.h"

/* Every function marked with this is exported from the DLL, so a program that loads it under the
   name fwpuclnt.dll resolves the engine's calls to the functions below. */
#define EXPORT __declspec(dllexport)
/* Capacities of the fixed tables; an add beyond them fails with ERROR_NOT_ENOUGH_MEMORY, and only
   after every other check on its input has passed. */
#define MAX_SESSIONS 64
#define MAX_PROVIDERS 64
#define MAX_SUBLAYERS 64
#define MAX_FILTERS 4096
#define MAX_ENUMS 64

/* One open engine session; the slot is free while token is 0, and the token doubles as the handle
   value the caller holds. */
typedef struct {
  UINT32 token; /* the handle's value; 0: free */
  GUID key;
  WCHAR* name;
  WCHAR* description;
  UINT32 flags;
} Session;

/* used marks a live slot; session holds the token of the session that added the provider, which
   closing a dynamic session uses to find what to drop with it. */
typedef struct {
  int used;
  UINT32 session;
  GUID key;
  WCHAR* name;
  WCHAR* description;
  UINT32 flags;
} Provider;

/* hasProvider says whether provider holds a key; weight is kept and reported back, but the inbound
   decision never reads it. */
typedef struct {
  int used;
  UINT32 session;
  GUID key;
  WCHAR* name;
  WCHAR* description;
  UINT16 flags;
  int hasProvider;
  GUID provider;
  UINT16 weight;
} SubLayer;

/* One condition as the engine keeps it: the field, the match, the value's type (a range's
 * bounds' type) and the value or range; an address mask for FWP_V4_ADDR_MASK. */
typedef struct {
  GUID field;
  FWP_MATCH_TYPE match;
  FWP_DATA_TYPE type;
  /* For an equality low equals high, so one inclusive range test covers both kinds of match; for
     an address mask low holds the address already masked. */
  UINT64 low;
  UINT64 high;
  /* All bits set unless the condition is FWP_V4_ADDR_MASK, where it is the caller's mask. */
  UINT32 mask;
} Condition;

typedef struct {
  int used;
  UINT32 session;
  /* Taken from nextFilterId when the filter is added, handed to the caller, and used to break
     weight ties in favour of the filter added first. */
  UINT64 id;
  GUID key;
  WCHAR* name;
  WCHAR* description;
  UINT32 flags;
  int hasProvider;
  GUID provider;
  GUID subLayer;
  UINT64 weight;
  UINT32 action;
  UINT32 conditionCount;
  /* Heap array of conditionCount entries, owned by the slot and freed by dropFilter; NULL when the
     filter has no conditions, and such a filter matches every packet. */
  Condition* conditions;
} Filter;

/* ENUM_FREE is the zero value, so a zeroed enumerator slot also reads as free by kind. */
typedef enum { ENUM_FREE, ENUM_PROVIDERS, ENUM_SUBLAYERS, ENUM_FILTERS } EnumKind;

typedef struct {
  UINT32 token;
  EnumKind kind;
  /* Token of the session that created the enumerator; only that session may use it, and closing
     that session clears it. */
  UINT32 engine;
  size_t next; /* the slot to look at next */
  /* byProvider and provider narrow a sublayer or filter listing to one provider's objects;
     actionMask is ANDed with each filter's action type. */
  int byProvider;
  GUID provider;
  UINT32 actionMask;
} Enumerator;

/* These tables are static and therefore zeroed at load, so every slot starts free. */
static Session sessions[MAX_SESSIONS];
static Provider providers[MAX_PROVIDERS];
static SubLayer subLayers[MAX_SUBLAYERS];
static Filter filters[MAX_FILTERS];
static Enumerator enums[MAX_ENUMS];
/* One counter hands out both session and enumerator tokens, counting up from 1; no enumerator
   token equals a session token and none recurs before the counter wraps, so a closed session's
   handle stays invalid. */
static UINT32 nextToken;
static UINT64 nextFilterId;
static UINT32 nextKey;
/* Every export that reads or changes the tables holds this lock, so calls from several threads
   each see a change whole. */
static CRITICAL_SECTION lock;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  /* Process attach comes before any export can be called, so the lock exists before the first call
     takes it. */
  if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&lock);
  return TRUE;
}

static int sameGuid(const GUID* a, const GUID* b) { return memcmp(a, b, sizeof(GUID)) == 0; }

/* The static local is zero-initialised, so this is true only for a key with every byte zero, which
   the add calls treat as no key given. */
static int nilGuid(const GUID* g) {
  static const GUID nil;
  return sameGuid(g, &nil);
}

/* The engine makes a key for an object added without one. */
static GUID madeKey(void) {
  /* Each call bumps the shared nextKey counter, so made keys differ from one another in their
     first field until the counter wraps. */
  GUID g = {0x51e0f000u + (++nextKey), 0xfa11, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
  return g;
}

/* NULL stays NULL, so an absent description remains absent; the copy belongs to the slot and its
   drop function frees it. */
static WCHAR* copyText(const WCHAR* text) { return text == NULL ? NULL : _wcsdup(text); }

/* The handle is the token cast to a pointer; 0 never names a session because tokens start at 1 and
   free slots hold 0. */
static Session* sessionOf(HANDLE engine) {
  UINT32 token = (UINT32)(UINT_PTR)engine;
  if (token == 0) return NULL;
  for (int i = 0; i < MAX_SESSIONS; ++i) {
    if (sessions[i].token == token) return &sessions[i];
  }
  return NULL;
}

/* A linear scan over live slots; keys are unique among live objects of one kind because each add
   call refuses a key already present. */
static Provider* findProvider(const GUID* key) {
  for (int i = 0; i < MAX_PROVIDERS; ++i) {
    if (providers[i].used && sameGuid(&providers[i].key, key)) return &providers[i];
  }
  return NULL;
}

static SubLayer* findSubLayer(const GUID* key) {
  for (int i = 0; i < MAX_SUBLAYERS; ++i) {
    if (subLayers[i].used && sameGuid(&subLayers[i].key, key)) return &subLayers[i];
  }
  return NULL;
}

static Filter* findFilter(const GUID* key) {
  for (int i = 0; i < MAX_FILTERS; ++i) {
    if (filters[i].used && sameGuid(&filters[i].key, key)) return &filters[i];
  }
  return NULL;
}

/* Each drop function frees the owned texts and zeroes the slot, which marks it free and clears the
   stale pointers in one step. */
static void dropProvider(Provider* p) {
  free(p->name);
  free(p->description);
  memset(p, 0, sizeof *p);
}

static void dropSubLayer(SubLayer* s) {
  free(s->name);
  free(s->description);
  memset(s, 0, sizeof *s);
}

static void dropFilter(Filter* f) {
  free(f->name);
  free(f->description);
  free(f->conditions);
  memset(f, 0, sizeof *f);
}

static void dropSession(Session* s) {
  free(s->name);
  free(s->description);
  memset(s, 0, sizeof *s);
}

/* ---- the objects for other processes ---- */

static const char* fieldName(const GUID* field) {
  /* Used only by the dump; a stored condition can name only these four fields, so "other" is a
     fallback. */
  if (sameGuid(field, &QN_FWPM_CONDITION_IP_LOCAL_INTERFACE)) return "local-interface";
  if (sameGuid(field, &QN_FWPM_CONDITION_IP_PROTOCOL)) return "protocol";
  if (sameGuid(field, &QN_FWPM_CONDITION_IP_LOCAL_PORT)) return "local-port";
  if (sameGuid(field, &QN_FWPM_CONDITION_IP_REMOTE_ADDRESS)) return "remote-address";
  return "other";
}

static void dumpCondition(FILE* f, const Condition* c) {
  fprintf(f, " %s", fieldName(&c->field));
  if (sameGuid(&c->field, &QN_FWPM_CONDITION_IP_LOCAL_INTERFACE)) {
    fprintf(f, "=0x%llx", (unsigned long long)c->low);
  } else if (sameGuid(&c->field, &QN_FWPM_CONDITION_IP_REMOTE_ADDRESS)) {
    UINT32 a = (UINT32)c->low;
    fprintf(f, "=%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    if (c->mask != 0xFFFFFFFFu) fprintf(f, "/0x%08x", c->mask);
  } else if (c->low == c->high) {
    fprintf(f, "=%llu", (unsigned long long)c->low);
  } else {
    fprintf(f, "=%llu-%llu", (unsigned long long)c->low, (unsigned long long)c->high);
  }
}

/* Under the lock: one line per object, with the text names as the caller gave them. */
static void dumpObjects(void) {
  char path[MAX_PATH];
  /* GetEnvironmentVariableA returns 0 when the variable is unset and the needed size when the
     buffer is too small, so either case skips the dump. */
  DWORD n = GetEnvironmentVariableA("QN_FWPUCLNT_STANDIN_DUMP", path, sizeof path);
  if (n == 0 || n >= sizeof path) return;
  char partial[MAX_PATH + 8];
  /* The new contents go to a sibling file with ".new" appended, which is then moved over the
     target. */
  snprintf(partial, sizeof partial, "%s.new", path);
  FILE* f = fopen(partial, "w");
  if (f == NULL) return;
  /* The process id lets a reader tie the dynamic objects listed to this process's lifetime. */
  fprintf(f, "process %lu\n", (unsigned long)GetCurrentProcessId());
  for (int i = 0; i < MAX_SESSIONS; ++i) {
    if (sessions[i].token != 0) {
      fprintf(f, "session %ls dynamic=%d\n", sessions[i].name ? sessions[i].name : L"",
              (sessions[i].flags & QN_FWPM_SESSION_FLAG_DYNAMIC) != 0);
    }
  }
  for (int i = 0; i < MAX_PROVIDERS; ++i) {
    if (providers[i].used) fprintf(f, "provider %ls\n", providers[i].name ? providers[i].name : L"");
  }
  for (int i = 0; i < MAX_SUBLAYERS; ++i) {
    if (subLayers[i].used) {
      fprintf(f, "sublayer %ls weight=%u\n", subLayers[i].name ? subLayers[i].name : L"", subLayers[i].weight);
    }
  }
  for (int i = 0; i < MAX_FILTERS; ++i) {
    const Filter* x = &filters[i];
    if (!x->used) continue;
    /* One line per filter: its name, a bar, then its weight in hex, its action and its conditions. */
    fprintf(f, "filter %ls|weight=0x%llx action=%s", x->name ? x->name : L"", (unsigned long long)x->weight,
            x->action == FWP_ACTION_BLOCK ? "block" : "permit");
    for (UINT32 c = 0; c < x->conditionCount; ++c) dumpCondition(f, &x->conditions[c]);
    fputc('\n', f);
  }
  /* fclose's result is checked because buffered writes can fail only when flushed there; on
     failure the partial file is deleted and the old dump stays. */
  int ok = fclose(f) == 0;
  /* A reader sees the whole of one version or of the next. */
  if (!ok || !MoveFileExA(partial, path, MOVEFILE_REPLACE_EXISTING)) DeleteFileA(partial);
}

/* Every export that may change the tables ends with this, so the dump is rewritten while the lock
   is still held; calls that fail rewrite it too. */
static void unlockChanged(void) {
  dumpObjects();
  LeaveCriticalSection(&lock);
}

/* ---- sessions ---- */

EXPORT DWORD WINAPI FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                                    const FWPM_SESSION0* session, HANDLE* engineHandle) {
  (void)authIdentity;
  char refuse[16];
  /* Checked before any argument, so a test can make every open fail with a chosen code; base 0
     lets strtoul take decimal or 0x hex, and a value that does not fit the 16-byte buffer is
     ignored. */
  DWORD n = GetEnvironmentVariableA("QN_FWPUCLNT_STANDIN_REFUSE", refuse, sizeof refuse);
  if (n > 0 && n < sizeof refuse) return (DWORD)strtoul(refuse, NULL, 0);
  if (engineHandle == NULL) return ERROR_INVALID_PARAMETER;
  /* Only the local engine is modelled. */
  if (serverName != NULL) return ERROR_CALL_NOT_IMPLEMENTED;
  if (authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_DEFAULT) return ERROR_INVALID_PARAMETER;
  /* Any session flag other than dynamic is refused as not implemented. */
  if (session != NULL && (session->flags & ~QN_FWPM_SESSION_FLAG_DYNAMIC) != 0) return ERROR_CALL_NOT_IMPLEMENTED;
  EnterCriticalSection(&lock);
  Session* s = NULL;
  for (int i = 0; i < MAX_SESSIONS && s == NULL; ++i) {
    if (sessions[i].token == 0) s = &sessions[i];
  }
  /* With all slots taken the open fails; the dump is still rewritten on the way out. */
  if (s == NULL) {
    unlockChanged();
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  s->token = ++nextToken;
  /* A caller's non-nil session key is kept as given; otherwise one is made. */
  s->key = session != NULL && !nilGuid(&session->sessionKey) ? session->sessionKey : madeKey();
  s->name = session != NULL ? copyText(session->displayData.name) : NULL;
  s->description = session != NULL ? copyText(session->displayData.description) : NULL;
  s->flags = session != NULL ? session->flags : 0;
  *engineHandle = (HANDLE)(UINT_PTR)s->token;
  unlockChanged();
  return ERROR_SUCCESS;
}

EXPORT DWORD WINAPI FwpmEngineClose0(HANDLE engineHandle) {
  EnterCriticalSection(&lock);
  Session* s = sessionOf(engineHandle);
  if (s == NULL) {
    unlockChanged();
    return ERROR_INVALID_HANDLE;
  }
  /* Only a dynamic session's objects end with it; those of other sessions outlive the close,
     tagged with a token that no later session receives. */
  if (s->flags & QN_FWPM_SESSION_FLAG_DYNAMIC) {
    /* Filters first: they name the sublayers and providers. */
    for (int i = 0; i < MAX_FILTERS; ++i) {
      if (filters[i].used && filters[i].session == s->token) dropFilter(&filters[i]);
    }
    for (int i = 0; i < MAX_SUBLAYERS; ++i) {
      if (subLayers[i].used && subLayers[i].session == s->token) dropSubLayer(&subLayers[i]);
    }
    for (int i = 0; i < MAX_PROVIDERS; ++i) {
      if (providers[i].used && providers[i].session == s->token) dropProvider(&providers[i]);
    }
  }
  /* Enumerators belong to their session and end with it whether or not it is dynamic. */
  for (int i = 0; i < MAX_ENUMS; ++i) {
    if (enums[i].token != 0 && enums[i].engine == s->token) memset(&enums[i], 0, sizeof enums[i]);
  }
  dropSession(s);
  unlockChanged();
  return ERROR_SUCCESS;
}

/* ---- providers and sublayers ---- */

EXPORT DWORD WINAPI FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR sd) {
  /* The checks below run in a fixed order and the first that fails sets the code, so an input that
     breaks several rules gets the earliest one: a null name together with unknown flags yields
     FWP_E_NULL_DISPLAY_NAME. */
  DWORD rc = ERROR_SUCCESS;
  EnterCriticalSection(&lock);
  Session* s = sessionOf(engineHandle);
  Provider* slot = NULL;
  if (s == NULL) {
    rc = ERROR_INVALID_HANDLE;
  } else if (provider == NULL) {
    rc = (DWORD)FWP_E_NULL_POINTER;
  } else if (sd != NULL || provider->serviceName != NULL || provider->providerData.size != 0) {
    rc = ERROR_CALL_NOT_IMPLEMENTED;
  } else if (provider->displayData.name == NULL) {
    rc = (DWORD)FWP_E_NULL_DISPLAY_NAME;
  } else if ((provider->flags & ~QN_FWPM_PROVIDER_FLAG_PERSISTENT) != 0) {
    rc = (DWORD)FWP_E_INVALID_FLAGS;
  } else if ((provider->flags & QN_FWPM_PROVIDER_FLAG_PERSISTENT) && (s->flags & QN_FWPM_SESSION_FLAG_DYNAMIC)) {
    rc = (DWORD)FWP_E_DYNAMIC_SESSION_IN_PROGRESS;
  } else if (!nilGuid(&provider->providerKey) && findProvider(&provider->providerKey) != NULL) {
    rc = (DWORD)FWP_E_ALREADY_EXISTS;
  } else {
    /* The free slot is sought last, so a full table is reported only for an otherwise acceptable
       provider. */
    for (int i = 0; i < MAX_PROVIDERS && slot == NULL; ++i) {
      if (!providers[i].used) slot = &providers[i];
    }
    if (slot == NULL) rc = ERROR_NOT_ENOUGH_MEMORY;
  }
  /* On success the caller's strings are copied; nothing of the caller's structure is kept by
     pointer. */
  if (rc == ERROR_SUCCESS) {
    slot->used = 1;
    slot->session = s->token;
    slot->key = nilGuid(&provider->providerKey) ? madeKey() : provider->providerKey;
    slot->name = copyText(provider->displayData.name);
    slot->description = copyText(provider->displayData.description);
    slot->flags = provider->flags;
  }
  unlockChanged();
  return rc;
}

EXPORT DWORD WINAPI FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, PSECURITY_DESCRIPTOR sd) {
  DWORD rc = ERROR_SUCCESS;
  EnterCriticalSection(&lock);
  Session* s = sessionOf(engineHandle);
  SubLayer* slot = NULL;
  if (s == NULL) {
    rc = ERROR_INVALID_HANDLE;
  } else if (subLayer == NULL) {
    rc = (DWORD)FWP_E_NULL_POINTER;
  } else if (sd != NULL || subLayer->providerData.size != 0) {
    rc = ERROR_CALL_NOT_IMPLEMENTED;
  } else if (subLayer->displayData.name == NULL) {
    rc = (DWORD)FWP_E_NULL_DISPLAY_NAME;
  } else if ((subLayer->flags & ~QN_FWPM_SUBLAYER_FLAG_PERSISTENT) != 0) {
    rc = (DWORD)FWP_E_INVALID_FLAGS;
  } else if ((subLayer->flags & QN_FWPM_SUBLAYER_FLAG_PERSISTENT) && (s->flags & QN_FWPM_SESSION_FLAG_DYNAMIC)) {
    rc = (DWORD)FWP_E_DYNAMIC_SESSION_IN_PROGRESS;
  } else if (!nilGuid(&subLayer->subLayerKey) && findSubLayer(&subLayer->subLayerKey) != NULL) {
    rc = (DWORD)FWP_E_ALREADY_EXISTS;
  } else if (subLayer->providerKey != NULL && findProvider(subLayer->providerKey) == NULL) {
    rc = (DWORD)FWP_E_PROVIDER_NOT_FOUND;
  } else {
    for (int i = 0; i < MAX_SUBLAYERS && slot == NULL; ++i) {
      if (!subLayers[i].used) slot = &subLayers[i];
    }
    if (slot == NULL) rc = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (rc == ERROR_SUCCESS) {
    slot->used = 1;
    slot->session = s->token;
    slot->key = nilGuid(&subLayer->subLayerKey) ? madeKey() : subLayer->subLayerKey;
    slot->name = copyText(subLayer->displayData.name);
    slot->description = copyText(subLayer->displayData.description);
    slot->flags = subLayer->flags;
    slot->hasProvider = subLayer->providerKey != NULL;
    if (slot->hasProvider) slot->provider = *subLayer->providerKey;
    slot->weight = subLayer->weight;
  }
  unlockChanged();
  return rc;
}

/* ---- filters ---- */

/* The data type of each field the stand-in knows at its layer. */
static FWP_DATA_TYPE fieldType(const GUID* field) {
  /* Only these four fields of the one layer can be stored; a condition on any other is refused
     with FWP_E_CONDITION_NOT_FOUND. */
  if (sameGuid(field, &QN_FWPM_CONDITION_IP_LOCAL_INTERFACE)) return FWP_UINT64;
  if (sameGuid(field, &QN_FWPM_CONDITION_IP_PROTOCOL)) return FWP_UINT8;
  if (sameGuid(field, &QN_FWPM_CONDITION_IP_LOCAL_PORT)) return FWP_UINT16;
  if (sameGuid(field, &QN_FWPM_CONDITION_IP_REMOTE_ADDRESS)) return FWP_UINT32;
  return FWP_EMPTY;
}

/* A scalar value of the field's type into *out; FWP_E_TYPE_MISMATCH for any other type. */
static DWORD scalar(FWP_DATA_TYPE want, FWP_DATA_TYPE type, UINT8 u8, UINT16 u16, UINT32 u32, const UINT64* u64,
                    UINT64* out) {
  /* The value must carry exactly the field's type: a port given as FWP_UINT32 is a type mismatch
     rather than being widened. */
  if (type != want) return (DWORD)FWP_E_TYPE_MISMATCH;
  switch (type) {
    case FWP_UINT8:
      *out = u8;
      return ERROR_SUCCESS;
    case FWP_UINT16:
      *out = u16;
      return ERROR_SUCCESS;
    case FWP_UINT32:
      *out = u32;
      return ERROR_SUCCESS;
    /* A 64-bit value arrives by pointer in FWP_VALUE0, so a null pointer is refused; the narrower
       types sit in the union itself. */
    case FWP_UINT64:
      if (u64 == NULL) return (DWORD)FWP_E_NULL_POINTER;
      *out = *u64;
      return ERROR_SUCCESS;
    default:
      return (DWORD)FWP_E_TYPE_MISMATCH;
  }
}

static DWORD takeCondition(const FWPM_FILTER_CONDITION0* in, Condition* out) {
  FWP_DATA_TYPE want = fieldType(&in->fieldKey);
  if (want == FWP_EMPTY) return (DWORD)FWP_E_CONDITION_NOT_FOUND;
  const FWP_CONDITION_VALUE0* v = &in->conditionValue;
  memset(out, 0, sizeof *out);
  out->field = in->fieldKey;
  out->match = in->matchType;
  out->mask = 0xFFFFFFFFu;
  /* A range needs FWP_RANGE_TYPE and both bounds in the field's type: ports 1000 to 2000 store low
     1000 and high 2000, while 2000 to 1000 gives FWP_E_INVALID_RANGE. */
  if (in->matchType == FWP_MATCH_RANGE) {
    if (v->type != FWP_RANGE_TYPE) return (DWORD)FWP_E_MATCH_TYPE_MISMATCH;
    if (v->rangeValue == NULL) return (DWORD)FWP_E_NULL_POINTER;
    const FWP_VALUE0* lo = &v->rangeValue->valueLow;
    const FWP_VALUE0* hi = &v->rangeValue->valueHigh;
    DWORD rc = scalar(want, lo->type, lo->uint8, lo->uint16, lo->uint32, lo->uint64, &out->low);
    if (rc == ERROR_SUCCESS) rc = scalar(want, hi->type, hi->uint8, hi->uint16, hi->uint32, hi->uint64, &out->high);
    if (rc != ERROR_SUCCESS) return rc;
    if (out->low > out->high) return (DWORD)FWP_E_INVALID_RANGE;
    out->type = want;
    return ERROR_SUCCESS;
  }
  /* Besides ranges only equality is modelled. */
  if (in->matchType != FWP_MATCH_EQUAL) return ERROR_CALL_NOT_IMPLEMENTED;
  if (v->type == FWP_RANGE_TYPE) return (DWORD)FWP_E_MATCH_TYPE_MISMATCH;
  if (want == FWP_UINT32 && v->type == FWP_V4_ADDR_MASK) {
    if (v->v4AddrMask == NULL) return (DWORD)FWP_E_NULL_POINTER;
    out->type = FWP_V4_ADDR_MASK;
    out->mask = v->v4AddrMask->mask;
    out->low = out->high = v->v4AddrMask->addr & out->mask;
    return ERROR_SUCCESS;
  }
  /* Equality is kept as a one-value range, low and high alike. */
  DWORD rc = scalar(want, v->type, v->uint8, v->uint16, v->uint32, v->uint64, &out->low);
  out->high = out->low;
  out->type = want;
  return rc;
}

EXPORT DWORD WINAPI FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd, UINT64* id) {
  /* BOOTTIME counts with PERSISTENT: either one is refused in a dynamic session. */
  const UINT32 knownFlags = QN_FWPM_FILTER_FLAG_PERSISTENT | QN_FWPM_FILTER_FLAG_BOOTTIME;
  DWORD rc = ERROR_SUCCESS;
  Condition* conditions = NULL;
  EnterCriticalSection(&lock);
  Session* s = sessionOf(engineHandle);
  Filter* slot = NULL;
  if (s == NULL) {
    rc = ERROR_INVALID_HANDLE;
  } else if (filter == NULL || (filter->numFilterConditions != 0 && filter->filterCondition == NULL)) {
    rc = (DWORD)FWP_E_NULL_POINTER;
  } else if (sd != NULL || filter->providerData.size != 0 || (filter->flags & ~knownFlags) != 0) {
    rc = ERROR_CALL_NOT_IMPLEMENTED;
  } else if (filter->displayData.name == NULL) {
    rc = (DWORD)FWP_E_NULL_DISPLAY_NAME;
  } else if ((filter->flags & knownFlags) && (s->flags & QN_FWPM_SESSION_FLAG_DYNAMIC)) {
    rc = (DWORD)FWP_E_DYNAMIC_SESSION_IN_PROGRESS;
  } else if (!sameGuid(&filter->layerKey, &QN_FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4)) {
    rc = (DWORD)FWP_E_LAYER_NOT_FOUND;
  } else if (!nilGuid(&filter->filterKey) && findFilter(&filter->filterKey) != NULL) {
    rc = (DWORD)FWP_E_ALREADY_EXISTS;
  } else if (filter->providerKey != NULL && findProvider(filter->providerKey) == NULL) {
    rc = (DWORD)FWP_E_PROVIDER_NOT_FOUND;
  } else if (nilGuid(&filter->subLayerKey)) {
    rc = ERROR_CALL_NOT_IMPLEMENTED; /* the engine's own default sublayer */
  } else if (findSubLayer(&filter->subLayerKey) == NULL) {
    rc = (DWORD)FWP_E_SUBLAYER_NOT_FOUND;
  } else if (filter->weight.type == FWP_EMPTY || filter->weight.type == FWP_UINT8) {
    rc = ERROR_CALL_NOT_IMPLEMENTED; /* weights the engine works out itself */
  } else if (filter->weight.type != FWP_UINT64 || filter->weight.uint64 == NULL) {
    rc = (DWORD)FWP_E_INVALID_WEIGHT;
  } else if (filter->action.type != FWP_ACTION_PERMIT && filter->action.type != FWP_ACTION_BLOCK) {
    rc = (filter->action.type & FWP_ACTION_FLAG_CALLOUT) ? ERROR_CALL_NOT_IMPLEMENTED
                                                         : (DWORD)FWP_E_INVALID_ACTION_TYPE;
  } else {
    if (filter->numFilterConditions != 0) {
      /* The conditions are converted into a fresh array before a slot is sought; the first
         condition refused stops the loop, and its code is returned. */
      conditions = calloc(filter->numFilterConditions, sizeof(Condition));
      if (conditions == NULL) rc = ERROR_NOT_ENOUGH_MEMORY;
    }
    for (UINT32 i = 0; rc == ERROR_SUCCESS && i < filter->numFilterConditions; ++i) {
      rc = takeCondition(&filter->filterCondition[i], &conditions[i]);
    }
    for (int i = 0; rc == ERROR_SUCCESS && i < MAX_FILTERS && slot == NULL; ++i) {
      if (!filters[i].used) slot = &filters[i];
    }
    if (rc == ERROR_SUCCESS && slot == NULL) rc = ERROR_NOT_ENOUGH_MEMORY;
  }
  /* On success the condition array passes to the slot; on any failure it is freed here, so neither
     path leaks it. */
  if (rc == ERROR_SUCCESS) {
    slot->used = 1;
    slot->session = s->token;
    /* Ids count up from 1 and are never reused, so a lower id means an earlier add. */
    slot->id = ++nextFilterId;
    slot->key = nilGuid(&filter->filterKey) ? madeKey() : filter->filterKey;
    slot->name = copyText(filter->displayData.name);
    slot->description = copyText(filter->displayData.description);
    slot->flags = filter->flags;
    slot->hasProvider = filter->providerKey != NULL;
    if (slot->hasProvider) slot->provider = *filter->providerKey;
    slot->subLayer = filter->subLayerKey;
    slot->weight = *filter->weight.uint64;
    slot->action = filter->action.type;
    slot->conditionCount = filter->numFilterConditions;
    slot->conditions = conditions;
    if (id != NULL) *id = slot->id;
  } else {
    free(conditions);
  }
  unlockChanged();
  return rc;
}

EXPORT DWORD WINAPI FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  DWORD rc = ERROR_SUCCESS;
  EnterCriticalSection(&lock);
  Filter* f = NULL;
  /* The handle only has to name an open session; the filter may belong to any session. */
  if (sessionOf(engineHandle) == NULL) {
    rc = ERROR_INVALID_HANDLE;
  } else if (key == NULL) {
    rc = (DWORD)FWP_E_NULL_POINTER;
  } else if ((f = findFilter(key)) == NULL) {
    rc = (DWORD)FWP_E_FILTER_NOT_FOUND;
  } else {
    dropFilter(f);
  }
  unlockChanged();
  return rc;
}

/* ---- enumeration ---- */

static DWORD newEnumerator(HANDLE engineHandle, EnumKind kind, Enumerator** out, HANDLE* enumHandle) {
  /* Called with the lock held; the slot is zeroed so a reused one keeps nothing from before, then
     given a fresh token, its session and a mask of all bits so that every filter qualifies by
     action. */
  Session* s = sessionOf(engineHandle);
  if (s == NULL) return ERROR_INVALID_HANDLE;
  if (enumHandle == NULL) return (DWORD)FWP_E_NULL_POINTER;
  for (int i = 0; i < MAX_ENUMS; ++i) {
    if (enums[i].token == 0) {
      memset(&enums[i], 0, sizeof enums[i]);
      enums[i].token = ++nextToken;
      enums[i].kind = kind;
      enums[i].engine = s->token;
      enums[i].actionMask = 0xFFFFFFFFu;
      *out = &enums[i];
      *enumHandle = (HANDLE)(UINT_PTR)enums[i].token;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NOT_ENOUGH_MEMORY;
}

/* The enumerator must match token, kind and calling session: a provider enumerator passed to a
   filter listing, or one used from another session, gives FWP_E_INVALID_ENUMERATOR; a zero handle
   skips the search. */
static Enumerator* enumeratorOf(HANDLE engineHandle, HANDLE enumHandle, EnumKind kind, DWORD* rc) {
  Session* s = sessionOf(engineHandle);
  if (s == NULL) {
    *rc = ERROR_INVALID_HANDLE;
    return NULL;
  }
  UINT32 token = (UINT32)(UINT_PTR)enumHandle;
  for (int i = 0; token != 0 && i < MAX_ENUMS; ++i) {
    if (enums[i].token == token && enums[i].kind == kind && enums[i].engine == s->token) return &enums[i];
  }
  *rc = (DWORD)FWP_E_INVALID_ENUMERATOR;
  return NULL;
}

static DWORD destroyEnumerator(HANDLE engineHandle, HANDLE enumHandle, EnumKind kind) {
  DWORD rc = ERROR_SUCCESS;
  EnterCriticalSection(&lock);
  Enumerator* e = enumeratorOf(engineHandle, enumHandle, kind, &rc);
  if (e != NULL) memset(e, 0, sizeof *e);
  unlockChanged();
  return rc;
}

/* Entries go to the caller in one block that FwpmFreeMemory0 frees: the array of pointers,
 * then the records and everything they point to. */
typedef struct {
  /* at is the next free byte and end is one past the block; take advances at and never passes end. */
  BYTE* at;
  BYTE* end;
} Block;

static void* take(Block* b, size_t size) {
  /* The pad rounds at up to a multiple of 8: an address ending in 3 gets 5 bytes, one already
     aligned gets none; the size estimates set aside 8 spare bytes per piece for this. */
  size_t pad = (8 - ((UINT_PTR)b->at & 7)) & 7;
  BYTE* p = b->at + pad;
  /* The sizes worked out beforehand are wrong: better a crash than an overrun. */
  if (p + size > b->end) abort();
  b->at = p + size;
  return p;
}

/* The characters with their terminator, plus 8 spare bytes for the padding take may add; NULL
   needs no room because putText stores nothing for it. */
static size_t textSize(const WCHAR* text) { return text == NULL ? 0 : (wcslen(text) + 1) * sizeof(WCHAR) + 8; }

static WCHAR* putText(Block* b, const WCHAR* text) {
  if (text == NULL) return NULL;
  size_t n = (wcslen(text) + 1) * sizeof(WCHAR);
  WCHAR* out = take(b, n);
  memcpy(out, text, n);
  return out;
}

static GUID* putGuid(Block* b, const GUID* g) {
  GUID* out = take(b, sizeof *out);
  *out = *g;
  return out;
}

/* A provider restriction excludes filters with no provider; the action test is a bitwise AND, so a
   template mask of 0 lists no filter. */
static int filterListed(const Enumerator* e, const Filter* f) {
  if (e->byProvider && (!f->hasProvider || !sameGuid(&f->provider, &e->provider))) return 0;
  return (f->action & e->actionMask) != 0;
}

/* An upper bound for one filter: its list pointer, record, texts, room for a provider GUID and one
   more, the weight, and per condition the largest of its three encodings (a range of two 64-bit
   bounds, an address with mask, or a 64-bit value), each with padding. */
static size_t filterSize(const Filter* f) {
  return sizeof(FWPM_FILTER0*) + sizeof(FWPM_FILTER0) + 8 + textSize(f->name) + textSize(f->description) +
         2 * (sizeof(GUID) + 8) + sizeof(UINT64) + 8 +
         f->conditionCount * (sizeof(FWPM_FILTER_CONDITION0) + sizeof(FWP_RANGE0) + sizeof(FWP_V4_ADDR_AND_MASK) +
                              2 * sizeof(UINT64) + 32);
}

/* Narrow types go in the union; any other type, in practice FWP_UINT64, goes into the block and is
   reached by pointer. */
static void putScalar(Block* b, FWP_DATA_TYPE type, UINT64 value, FWP_VALUE0* out) {
  out->type = type;
  switch (type) {
    case FWP_UINT8:
      out->uint8 = (UINT8)value;
      break;
    case FWP_UINT16:
      out->uint16 = (UINT16)value;
      break;
    case FWP_UINT32:
      out->uint32 = (UINT32)value;
      break;
    default:
      out->uint64 = take(b, sizeof(UINT64));
      *out->uint64 = value;
      break;
  }
}

/* Rebuilds the engine's structure from the kept form, with every pointer in it leading into the
   same block; effectiveWeight is reported equal to the weight given. */
static FWPM_FILTER0* putFilter(Block* b, const Filter* f) {
  FWPM_FILTER0* out = take(b, sizeof *out);
  memset(out, 0, sizeof *out);
  out->filterKey = f->key;
  out->displayData.name = putText(b, f->name);
  out->displayData.description = putText(b, f->description);
  out->flags = f->flags;
  out->providerKey = f->hasProvider ? putGuid(b, &f->provider) : NULL;
  out->layerKey = QN_FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
  out->subLayerKey = f->subLayer;
  out->weight.type = FWP_UINT64;
  out->weight.uint64 = take(b, sizeof(UINT64));
  *out->weight.uint64 = f->weight;
  out->effectiveWeight = out->weight;
  out->numFilterConditions = f->conditionCount;
  out->filterCondition = f->conditionCount ? take(b, f->conditionCount * sizeof(FWPM_FILTER_CONDITION0)) : NULL;
  for (UINT32 i = 0; i < f->conditionCount; ++i) {
    const Condition* c = &f->conditions[i];
    FWPM_FILTER_CONDITION0* oc = &out->filterCondition[i];
    memset(oc, 0, sizeof *oc);
    oc->fieldKey = c->field;
    oc->matchType = c->match;
    /* The kept match and type choose the encoding again: a range, an address with mask, or a
       single value. */
    if (c->match == FWP_MATCH_RANGE) {
      oc->conditionValue.type = FWP_RANGE_TYPE;
      oc->conditionValue.rangeValue = take(b, sizeof(FWP_RANGE0));
      putScalar(b, c->type, c->low, &oc->conditionValue.rangeValue->valueLow);
      putScalar(b, c->type, c->high, &oc->conditionValue.rangeValue->valueHigh);
    } else if (c->type == FWP_V4_ADDR_MASK) {
      oc->conditionValue.type = FWP_V4_ADDR_MASK;
      oc->conditionValue.v4AddrMask = take(b, sizeof(FWP_V4_ADDR_AND_MASK));
      oc->conditionValue.v4AddrMask->addr = (UINT32)c->low;
      oc->conditionValue.v4AddrMask->mask = c->mask;
    } else {
      oc->conditionValue.type = c->type;
      switch (c->type) {
        case FWP_UINT8:
          oc->conditionValue.uint8 = (UINT8)c->low;
          break;
        case FWP_UINT16:
          oc->conditionValue.uint16 = (UINT16)c->low;
          break;
        case FWP_UINT32:
          oc->conditionValue.uint32 = (UINT32)c->low;
          break;
        default:
          oc->conditionValue.uint64 = take(b, sizeof(UINT64));
          *oc->conditionValue.uint64 = c->low;
          break;
      }
    }
  }
  out->action.type = f->action;
  out->filterId = f->id;
  return out;
}

static FWPM_PROVIDER0* putProvider(Block* b, const Provider* p) {
  FWPM_PROVIDER0* out = take(b, sizeof *out);
  memset(out, 0, sizeof *out);
  out->providerKey = p->key;
  out->displayData.name = putText(b, p->name);
  out->displayData.description = putText(b, p->description);
  out->flags = p->flags;
  return out;
}

static FWPM_SUBLAYER0* putSubLayer(Block* b, const SubLayer* s) {
  FWPM_SUBLAYER0* out = take(b, sizeof *out);
  memset(out, 0, sizeof *out);
  out->subLayerKey = s->key;
  out->displayData.name = putText(b, s->name);
  out->displayData.description = putText(b, s->description);
  out->flags = s->flags;
  out->providerKey = s->hasProvider ? putGuid(b, &s->provider) : NULL;
  out->weight = s->weight;
  return out;
}

/* Fills *entries with up to `wanted` entries of the enumerator's kind from its position on. */
static DWORD enumerate(HANDLE engineHandle, HANDLE enumHandle, EnumKind kind, UINT32 wanted, void*** entries,
                       UINT32* returned) {
  DWORD rc = ERROR_SUCCESS;
  if (entries == NULL || returned == NULL) return (DWORD)FWP_E_NULL_POINTER;
  *entries = NULL;
  *returned = 0;
  EnterCriticalSection(&lock);
  Enumerator* e = enumeratorOf(engineHandle, enumHandle, kind, &rc);
  if (e == NULL) {
    unlockChanged();
    return rc;
  }
  /* How many slots to walk depends on the kind being listed. */
  size_t slots = kind == ENUM_PROVIDERS ? MAX_PROVIDERS : kind == ENUM_SUBLAYERS ? MAX_SUBLAYERS : MAX_FILTERS;
  /* First the slots that go out this time, then their size, then the block. */
  size_t picked[64];
  UINT32 n = 0;
  size_t size = 0;
  /* At most 64 entries per call, the size of picked; a caller wanting more calls again. */
  if (wanted > 64) wanted = 64;
  for (size_t i = e->next; i < slots && n < wanted; ++i) {
    /* next moves past every slot examined, picked or skipped, so the following call resumes just
       after the last one; a wanted of 0 examines nothing and moves nothing. */
    e->next = i + 1;
    switch (kind) {
      case ENUM_PROVIDERS:
        if (!providers[i].used) continue;
        size += sizeof(void*) + sizeof(FWPM_PROVIDER0) + 8 + textSize(providers[i].name) +
                textSize(providers[i].description);
        break;
      case ENUM_SUBLAYERS:
        if (!subLayers[i].used) continue;
        /* A sublayer listing narrowed to a provider skips sublayers that name no provider or
           another one. */
        if (e->byProvider && (!subLayers[i].hasProvider || !sameGuid(&subLayers[i].provider, &e->provider))) continue;
        size += sizeof(void*) + sizeof(FWPM_SUBLAYER0) + 8 + textSize(subLayers[i].name) +
                textSize(subLayers[i].description) + sizeof(GUID) + 8;
        break;
      default:
        if (!filters[i].used || !filterListed(e, &filters[i])) continue;
        size += filterSize(&filters[i]);
        break;
    }
    picked[n++] = i;
  }
  /* With nothing left the call still succeeds, with no entries and a count of 0, which tells the
     caller the listing is finished. */
  if (n > 0) {
    Block b;
    /* The pointer array is taken first and needs no padding from a malloc result, so it begins the
       block and FwpmFreeMemory0 on *entries releases everything at once. */
    b.at = malloc(size + 8);
    if (b.at == NULL) {
      unlockChanged();
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    b.end = b.at + size + 8;
    void** list = take(&b, n * sizeof(void*));
    for (UINT32 k = 0; k < n; ++k) {
      size_t i = picked[k];
      switch (kind) {
        case ENUM_PROVIDERS:
          list[k] = putProvider(&b, &providers[i]);
          break;
        case ENUM_SUBLAYERS:
          list[k] = putSubLayer(&b, &subLayers[i]);
          break;
        default:
          list[k] = putFilter(&b, &filters[i]);
          break;
      }
    }
    *entries = list;
    *returned = n;
  }
  unlockChanged();
  return ERROR_SUCCESS;
}

/* Frees the single block an enumeration handed out and clears the caller's pointer; a null
   argument does nothing. */
EXPORT void WINAPI FwpmFreeMemory0(void** p) {
  if (p == NULL) return;
  free(*p);
  *p = NULL;
}

EXPORT DWORD WINAPI FwpmProviderCreateEnumHandle0(HANDLE engineHandle, const FWPM_PROVIDER_ENUM_TEMPLATE0* enumTemplate,
                                                  HANDLE* enumHandle) {
  (void)enumTemplate;
  Enumerator* e = NULL;
  EnterCriticalSection(&lock);
  DWORD rc = newEnumerator(engineHandle, ENUM_PROVIDERS, &e, enumHandle);
  /* Creating an enumerator changes no object, so the lock is left without rewriting the dump. */
  LeaveCriticalSection(&lock);
  return rc;
}

EXPORT DWORD WINAPI FwpmProviderEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                                      FWPM_PROVIDER0*** entries, UINT32* numEntriesReturned) {
  return enumerate(engineHandle, enumHandle, ENUM_PROVIDERS, numEntriesRequested, (void***)entries,
                   numEntriesReturned);
}

EXPORT DWORD WINAPI FwpmProviderDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  return destroyEnumerator(engineHandle, enumHandle, ENUM_PROVIDERS);
}

EXPORT DWORD WINAPI FwpmSubLayerCreateEnumHandle0(HANDLE engineHandle, const FWPM_SUBLAYER_ENUM_TEMPLATE0* enumTemplate,
                                                  HANDLE* enumHandle) {
  Enumerator* e = NULL;
  EnterCriticalSection(&lock);
  DWORD rc = newEnumerator(engineHandle, ENUM_SUBLAYERS, &e, enumHandle);
  /* Only a provider key from the sublayer template is honoured; the rest of it is ignored. */
  if (rc == ERROR_SUCCESS && enumTemplate != NULL && enumTemplate->providerKey != NULL) {
    e->byProvider = 1;
    e->provider = *enumTemplate->providerKey;
  }
  LeaveCriticalSection(&lock);
  return rc;
}

EXPORT DWORD WINAPI FwpmSubLayerEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                                      FWPM_SUBLAYER0*** entries, UINT32* numEntriesReturned) {
  return enumerate(engineHandle, enumHandle, ENUM_SUBLAYERS, numEntriesRequested, (void***)entries,
                   numEntriesReturned);
}

EXPORT DWORD WINAPI FwpmSubLayerDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  return destroyEnumerator(engineHandle, enumHandle, ENUM_SUBLAYERS);
}

EXPORT DWORD WINAPI FwpmFilterCreateEnumHandle0(HANDLE engineHandle, const FWPM_FILTER_ENUM_TEMPLATE0* enumTemplate,
                                                HANDLE* enumHandle) {
  /* The template is checked before the lock and before the handle, so an unsupported template is
     refused even with an invalid engine handle. */
  if (enumTemplate != NULL) {
    if (enumTemplate->numFilterConditions != 0 || enumTemplate->providerContextTemplate != NULL ||
        enumTemplate->calloutKey != NULL || enumTemplate->flags != 0) {
      return ERROR_CALL_NOT_IMPLEMENTED;
    }
    /* The stand-in has one layer: a template for another one lists nothing there. */
    if (!sameGuid(&enumTemplate->layerKey, &QN_FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4)) {
      return (DWORD)FWP_E_LAYER_NOT_FOUND;
    }
  }
  Enumerator* e = NULL;
  EnterCriticalSection(&lock);
  DWORD rc = newEnumerator(engineHandle, ENUM_FILTERS, &e, enumHandle);
  if (rc == ERROR_SUCCESS && enumTemplate != NULL) {
    /* The template's mask replaces the default of all bits, so the template decides which actions
       are listed. */
    e->actionMask = enumTemplate->actionMask;
    if (enumTemplate->providerKey != NULL) {
      e->byProvider = 1;
      e->provider = *enumTemplate->providerKey;
    }
  }
  LeaveCriticalSection(&lock);
  return rc;
}

EXPORT DWORD WINAPI FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                                    FWPM_FILTER0*** entries, UINT32* numEntriesReturned) {
  return enumerate(engineHandle, enumHandle, ENUM_FILTERS, numEntriesRequested, (void***)entries, numEntriesReturned);
}

EXPORT DWORD WINAPI FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  return destroyEnumerator(engineHandle, enumHandle, ENUM_FILTERS);
}

/* ---- the tests' own entry points ---- */

static UINT64 packetValue(const GUID* field, UINT64 luid, UINT8 protocol, UINT32 remote, UINT16 port) {
  /* Any field besides the first three is read as the remote address; stored conditions can name
     only these four fields. */
  if (sameGuid(field, &QN_FWPM_CONDITION_IP_LOCAL_INTERFACE)) return luid;
  if (sameGuid(field, &QN_FWPM_CONDITION_IP_PROTOCOL)) return protocol;
  if (sameGuid(field, &QN_FWPM_CONDITION_IP_LOCAL_PORT)) return port;
  return remote;
}

static int conditionHolds(const Condition* c, UINT64 value) {
  /* A mask condition compares the masked packet value with the stored masked address; any other is
     an inclusive range, equality being low equal to high. */
  if (c->type == FWP_V4_ADDR_MASK) return (value & c->mask) == c->low;
  return value >= c->low && value <= c->high;
}

/* Conditions on one field are alternatives; every field named must hold. */
static int filterMatches(const Filter* f, UINT64 luid, UINT8 protocol, UINT32 remote, UINT16 port) {
  /* For each field only its first condition does the work: later ones on the same field are
     skipped, and from there every condition on that field is tried. With conditions port 80,
     protocol 6, port 443, a TCP packet to port 443 matches through the third. */
  for (UINT32 i = 0; i < f->conditionCount; ++i) {
    const GUID* field = &f->conditions[i].field;
    int seen = 0, held = 0;
    for (UINT32 j = 0; j < f->conditionCount && !seen; ++j) {
      if (j < i && sameGuid(&f->conditions[j].field, field)) seen = 1;
    }
    if (seen) continue;
    UINT64 value = packetValue(field, luid, protocol, remote, port);
    for (UINT32 j = i; j < f->conditionCount && !held; ++j) {
      if (sameGuid(&f->conditions[j].field, field) && conditionHolds(&f->conditions[j], value)) held = 1;
    }
    if (!held) return 0;
  }
  return 1;
}

EXPORT DWORD WINAPI FwpStandinEvaluateInbound(UINT64 interfaceLuid, UINT8 protocol, const UINT8* remoteAddress,
                                              UINT16 localPort, UINT32* action) {
  if (remoteAddress == NULL || action == NULL) return ERROR_INVALID_PARAMETER;
  /* Conditions hold IPv4 addresses in host order. */
  UINT32 remote = ((UINT32)remoteAddress[0] << 24) | ((UINT32)remoteAddress[1] << 16) |
                  ((UINT32)remoteAddress[2] << 8) | remoteAddress[3];
  EnterCriticalSection(&lock);
  *action = FWP_ACTION_PERMIT;
  /* Each sublayer decides alone and a block from any one wins, so neither sublayer order nor
     sublayer weight changes the result: if sublayer A's matches permit at weight 10 and block at
     weight 5, A permits, but a blocking best match in sublayer B still blocks the packet. */
  for (int s = 0; s < MAX_SUBLAYERS; ++s) {
    if (!subLayers[s].used) continue;
    const Filter* best = NULL;
    for (int i = 0; i < MAX_FILTERS; ++i) {
      const Filter* f = &filters[i];
      /* Filters join sublayers by key; every stored filter is at the one layer. */
      if (!f->used || !sameGuid(&f->subLayer, &subLayers[s].key)) continue;
      if (!filterMatches(f, interfaceLuid, protocol, remote, localPort)) continue;
      /* Highest weight first; of equal weights the earlier filter. */
      if (best == NULL || f->weight > best->weight || (f->weight == best->weight && f->id < best->id)) best = f;
    }
    if (best != NULL && best->action == FWP_ACTION_BLOCK) *action = FWP_ACTION_BLOCK;
  }
  LeaveCriticalSection(&lock);
  return ERROR_SUCCESS;
}

/* Drops every object whatever its flags or session and clears every enumerator; the counters keep
   their values, so handles issued before the reset stay invalid after it. */
EXPORT void WINAPI FwpStandinReset(void) {
  EnterCriticalSection(&lock);
  for (int i = 0; i < MAX_FILTERS; ++i) {
    if (filters[i].used) dropFilter(&filters[i]);
  }
  for (int i = 0; i < MAX_SUBLAYERS; ++i) {
    if (subLayers[i].used) dropSubLayer(&subLayers[i]);
  }
  for (int i = 0; i < MAX_PROVIDERS; ++i) {
    if (providers[i].used) dropProvider(&providers[i]);
  }
  for (int i = 0; i < MAX_SESSIONS; ++i) {
    if (sessions[i].token != 0) dropSession(&sessions[i]);
  }
  memset(enums, 0, sizeof enums);
  /* The dump is rewritten with only its process line left. */
  unlockChanged();
}
