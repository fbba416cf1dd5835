// A stand-in for the Windows Filtering Platform's management calls that the
// client makes, for wine, which filters nothing. It keeps the filters in the
// process, as the documented calls behave towards their caller:
//
// - FwpmEngineOpen0 (learn.microsoft.com/windows/win32/api/fwpmu/nf-fwpmu-fwpmengineopen0)
//   opens a session; with FWPM_SESSION_FLAG_DYNAMIC (FWPM_SESSION0,
//   .../api/fwpmtypes/ns-fwpmtypes-fwpm_session0) every object added in it
//   is deleted when the session ends: FwpmEngineClose0
//   (.../nf-fwpmu-fwpmengineclose0) or the end of the process.
// - FwpmTransactionBegin0/Commit0/Abort0 (.../nf-fwpmu-fwpmtransactionbegin0,
//   ...commit0, ...abort0): one explicit transaction per session at a time
//   (FWP_E_TXN_IN_PROGRESS otherwise); commit without one is
//   FWP_E_NO_TXN_IN_PROGRESS; abort undoes everything since the begin. A
//   change outside a transaction is its own implicit transaction.
// - FwpmSubLayerAdd0 (.../nf-fwpmu-fwpmsublayeradd0): FWP_E_ALREADY_EXISTS
//   for a key already in place.
// - FwpmFilterAdd0 (.../nf-fwpmu-fwpmfilteradd0): the sublayer must exist
//   (FWP_E_SUBLAYER_NOT_FOUND); the new filter's run-time id is returned.
// - FwpmFilterDeleteById0 (.../nf-fwpmu-fwpmfilterdeletebyid0):
//   FWP_E_FILTER_NOT_FOUND for an unknown id.
// - FwpmGetAppIdFromFileName0 (.../nf-fwpmu-fwpmgetappidfromfilename0): the
//   file must exist; the id is a blob the caller frees with FwpmFreeMemory0
//   (.../nf-fwpmu-fwpmfreememory0), which also clears the caller's pointer.
//   The real id is the file's device path; here it is its lower-case name.
//
// For the tests: with KESTRELON_WFP_RECORD naming a folder, the committed
// filters of the process's open sessions are written, after every change,
// to <folder>\<process id>.txt, one line per filter:
//   <id> <permit|block> <weight> [app=<id>] [if=<index>] <display name>
// and the file is removed when none remain. KESTRELON_WFP_FAIL naming one of
// the calls above makes that call fail with ERROR_ACCESS_DENIED (what an
// unelevated caller gets). A process ended by TerminateProcess runs no
// detach code, so its file stays although the system would drop its
// filters: tests end the client through its own exit.
//
// Every other export is forwarded to wine's own fwpuclnt (installed beside
// this one under another name), so other callers find what they found.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// The FWP_E_ codes come from winerror.h.
#define SESSION_FLAG_DYNAMIC 0x1u
#define VALUE_UINT8 1u
#define VALUE_UINT32 3u
#define VALUE_BYTE_BLOB 12u
#define ACTION_PERMIT 0x1002u

// The documented layouts, as far as this stand-in reads them.
typedef struct { wchar_t* name; wchar_t* description; } DisplayData;
typedef struct { UINT32 size; UINT8* data; } ByteBlob;
typedef struct {
  GUID sessionKey;
  DisplayData displayData;
  UINT32 flags;
  UINT32 txnWaitTimeoutInMSec;
  DWORD processId;
  void* sid;
  wchar_t* username;
  BOOL kernelMode;
} Session;
typedef struct {
  GUID subLayerKey;
  DisplayData displayData;
  UINT32 flags;
  GUID* providerKey;
  ByteBlob providerData;
  UINT16 weight;
} Sublayer;
typedef struct {
  UINT32 type;
  union { UINT8 uint8; UINT16 uint16; UINT32 uint32; UINT64* uint64; ByteBlob* byteBlob; void* any; };
} Value;
typedef struct { GUID fieldKey; UINT32 matchType; Value conditionValue; } Condition;
typedef struct { UINT32 type; GUID filterType; } Action;
typedef struct {
  GUID filterKey;
  DisplayData displayData;
  UINT32 flags;
  GUID* providerKey;
  ByteBlob providerData;
  GUID layerKey;
  GUID subLayerKey;
  Value weight;
  UINT32 numFilterConditions;
  Condition* filterCondition;
  Action action;
  union { UINT64 rawContext; GUID providerContextKey; };
  GUID* reserved;
  UINT64 filterId;
  Value effectiveWeight;
} Filter;

static const GUID kAppIdKey = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
static const GUID kInterfaceIndexKey = {0x667fd755, 0xd695, 0x434a, {0x8a, 0xf5, 0xd3, 0x83, 0x5a, 0x12, 0x59, 0xbc}};

typedef struct {
  UINT64 id;
  char line[512];  // the record's text after the id
} Entry;

// One state of a session's objects: a transaction works on a copy.
typedef struct {
  Entry* filters;
  size_t count;
  GUID sublayers[8];
  size_t sublayerCount;
} Objects;

typedef struct EngineT {
  struct EngineT* next;
  BOOL dynamic;
  BOOL inTxn;
  Objects committed;
  Objects working;
} Engine;

static CRITICAL_SECTION lock;
static Engine* engines;
static UINT64 nextId = 1000;

static BOOL FailOnCue(const char* call) {
  char want[64];
  DWORD n = GetEnvironmentVariableA("KESTRELON_WFP_FAIL", want, sizeof want);
  return n > 0 && n < sizeof want && strcmp(want, call) == 0;
}

static void CopyObjects(Objects* to, const Objects* from) {
  free(to->filters);
  *to = *from;
  to->filters = NULL;
  if (from->count > 0) {
    to->filters = malloc(from->count * sizeof(Entry));
    memcpy(to->filters, from->filters, from->count * sizeof(Entry));
  }
}

static void ClearObjects(Objects* o) {
  free(o->filters);
  memset(o, 0, sizeof *o);
}

// The objects a call changes: the transaction's, or (implicitly) the live ones.
static Objects* Target(Engine* e) { return e->inTxn ? &e->working : &e->committed; }

// Rewrites the record from the committed filters of every open session. Under lock.
static void WriteRecord(void) {
  char folder[MAX_PATH], path[MAX_PATH + 32], temp[MAX_PATH + 40];
  DWORD n = GetEnvironmentVariableA("KESTRELON_WFP_RECORD", folder, sizeof folder);
  if (n == 0 || n >= sizeof folder) return;
  snprintf(path, sizeof path, "%s\\%lu.txt", folder, (unsigned long)GetCurrentProcessId());
  size_t total = 0;
  for (Engine* e = engines; e != NULL; e = e->next) total += e->committed.count;
  if (total == 0) {
    DeleteFileA(path);
    return;
  }
  // Whole or not at all: the test reads it while the client runs.
  snprintf(temp, sizeof temp, "%s.new", path);
  FILE* f = fopen(temp, "w");
  if (f == NULL) return;
  for (Engine* e = engines; e != NULL; e = e->next)
    for (size_t i = 0; i < e->committed.count; ++i)
      fprintf(f, "%llu %s\n", (unsigned long long)e->committed.filters[i].id, e->committed.filters[i].line);
  fclose(f);
  MoveFileExA(temp, path, MOVEFILE_REPLACE_EXISTING);
}

static Engine* Find(HANDLE h) {
  for (Engine* e = engines; e != NULL; e = e->next)
    if (e == (Engine*)h) return e;
  return NULL;
}

DWORD WINAPI FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, void* authIdentity,
                             const Session* session, HANDLE* engineHandle) {
  (void)authnService;
  (void)authIdentity;
  if (engineHandle == NULL || serverName != NULL) return ERROR_INVALID_PARAMETER;
  if (FailOnCue("FwpmEngineOpen0")) return ERROR_ACCESS_DENIED;
  Engine* e = calloc(1, sizeof *e);
  e->dynamic = session != NULL && (session->flags & SESSION_FLAG_DYNAMIC) != 0;
  EnterCriticalSection(&lock);
  e->next = engines;
  engines = e;
  LeaveCriticalSection(&lock);
  *engineHandle = (HANDLE)e;
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmEngineClose0(HANDLE engineHandle) {
  EnterCriticalSection(&lock);
  Engine** at = &engines;
  while (*at != NULL && *at != (Engine*)engineHandle) at = &(*at)->next;
  if (*at == NULL) {
    LeaveCriticalSection(&lock);
    return ERROR_INVALID_HANDLE;
  }
  Engine* e = *at;
  *at = e->next;
  // On Windows only a dynamic session's objects go with it; the client
  // opens no other kind, so this stand-in keeps nothing beyond a session.
  ClearObjects(&e->committed);
  ClearObjects(&e->working);
  free(e);
  WriteRecord();
  LeaveCriticalSection(&lock);
  return ERROR_SUCCESS;
}

// Every call on a session: `op` runs under the lock with the session behind
// the handle; an unknown handle is ERROR_INVALID_HANDLE.
typedef DWORD (*SessionOp)(Engine* e, const void* arg);
static DWORD WithSession(HANDLE engineHandle, SessionOp op, const void* arg) {
  EnterCriticalSection(&lock);
  Engine* e = Find(engineHandle);
  DWORD r = e == NULL ? ERROR_INVALID_HANDLE : op(e, arg);
  LeaveCriticalSection(&lock);
  return r;
}

static DWORD Begin(Engine* e, const void* arg) {
  (void)arg;
  if (e->inTxn) return (DWORD)FWP_E_TXN_IN_PROGRESS;
  CopyObjects(&e->working, &e->committed);
  e->inTxn = TRUE;
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
  (void)flags;
  if (FailOnCue("FwpmTransactionBegin0")) return ERROR_ACCESS_DENIED;
  return WithSession(engineHandle, Begin, NULL);
}

static DWORD Commit(Engine* e, const void* arg) {
  (void)arg;
  if (!e->inTxn) return (DWORD)FWP_E_NO_TXN_IN_PROGRESS;
  if (FailOnCue("FwpmTransactionCommit0")) {
    // A failed commit leaves nothing of the transaction in force.
    ClearObjects(&e->working);
    e->inTxn = FALSE;
    return ERROR_ACCESS_DENIED;
  }
  CopyObjects(&e->committed, &e->working);
  ClearObjects(&e->working);
  e->inTxn = FALSE;
  WriteRecord();
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmTransactionCommit0(HANDLE engineHandle) { return WithSession(engineHandle, Commit, NULL); }

static DWORD Abort(Engine* e, const void* arg) {
  (void)arg;
  if (!e->inTxn) return (DWORD)FWP_E_NO_TXN_IN_PROGRESS;
  ClearObjects(&e->working);
  e->inTxn = FALSE;
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmTransactionAbort0(HANDLE engineHandle) { return WithSession(engineHandle, Abort, NULL); }

static DWORD AddSublayer(Engine* e, const void* arg) {
  const Sublayer* subLayer = arg;
  // Keys are the machine's: another open session may hold it too.
  for (Engine* o = engines; o != NULL; o = o->next) {
    const Objects* objects = o == e ? Target(e) : &o->committed;
    for (size_t i = 0; i < objects->sublayerCount; ++i)
      if (IsEqualGUID(&objects->sublayers[i], &subLayer->subLayerKey)) return (DWORD)FWP_E_ALREADY_EXISTS;
  }
  Objects* t = Target(e);
  if (t->sublayerCount == sizeof t->sublayers / sizeof t->sublayers[0]) return ERROR_NOT_ENOUGH_MEMORY;
  t->sublayers[t->sublayerCount++] = subLayer->subLayerKey;
  if (!e->inTxn) WriteRecord();
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmSubLayerAdd0(HANDLE engineHandle, const Sublayer* subLayer, void* sd) {
  (void)sd;
  if (subLayer == NULL) return ERROR_INVALID_PARAMETER;
  if (FailOnCue("FwpmSubLayerAdd0")) return ERROR_ACCESS_DENIED;
  return WithSession(engineHandle, AddSublayer, subLayer);
}

// "<permit|block> <weight> [app=...] [if=...] <name>"
static void Describe(const Filter* f, char* out, size_t size) {
  int used = snprintf(out, size, "%s %u", f->action.type == ACTION_PERMIT ? "permit" : "block",
                      f->weight.type == VALUE_UINT8 ? f->weight.uint8 : 0xFFFFu);
  for (UINT32 i = 0; i < f->numFilterConditions && used > 0 && (size_t)used < size; ++i) {
    const Condition* c = &f->filterCondition[i];
    if (IsEqualGUID(&c->fieldKey, &kAppIdKey) && c->conditionValue.type == VALUE_BYTE_BLOB &&
        c->conditionValue.byteBlob != NULL) {
      used += snprintf(out + used, size - used, " app=%ls", (const wchar_t*)c->conditionValue.byteBlob->data);
    } else if (IsEqualGUID(&c->fieldKey, &kInterfaceIndexKey) && c->conditionValue.type == VALUE_UINT32) {
      used += snprintf(out + used, size - used, " if=%u", c->conditionValue.uint32);
    }
  }
  if (used > 0 && (size_t)used < size)
    snprintf(out + used, size - used, " %ls", f->displayData.name != NULL ? f->displayData.name : L"");
}

typedef struct {
  const Filter* filter;
  UINT64* id;
} FilterToAdd;

static DWORD AddFilter(Engine* e, const void* arg) {
  const FilterToAdd* add = arg;
  Objects* t = Target(e);
  BOOL known = FALSE;
  for (size_t i = 0; i < t->sublayerCount; ++i)
    if (IsEqualGUID(&t->sublayers[i], &add->filter->subLayerKey)) known = TRUE;
  if (!known) return (DWORD)FWP_E_SUBLAYER_NOT_FOUND;
  Entry* grown = realloc(t->filters, (t->count + 1) * sizeof(Entry));
  if (grown == NULL) return ERROR_NOT_ENOUGH_MEMORY;
  t->filters = grown;
  Entry* entry = &t->filters[t->count++];
  entry->id = nextId++;
  Describe(add->filter, entry->line, sizeof entry->line);
  if (add->id != NULL) *add->id = entry->id;
  if (!e->inTxn) WriteRecord();
  return ERROR_SUCCESS;
}

DWORD WINAPI FwpmFilterAdd0(HANDLE engineHandle, const Filter* filter, void* sd, UINT64* id) {
  (void)sd;
  if (filter == NULL || (filter->numFilterConditions > 0 && filter->filterCondition == NULL))
    return ERROR_INVALID_PARAMETER;
  if (FailOnCue("FwpmFilterAdd0")) return ERROR_ACCESS_DENIED;
  const FilterToAdd add = {filter, id};
  return WithSession(engineHandle, AddFilter, &add);
}

static DWORD DeleteFilter(Engine* e, const void* arg) {
  const UINT64 id = *(const UINT64*)arg;
  Objects* t = Target(e);
  for (size_t i = 0; i < t->count; ++i) {
    if (t->filters[i].id != id) continue;
    memmove(&t->filters[i], &t->filters[i + 1], (t->count - i - 1) * sizeof(Entry));
    --t->count;
    if (!e->inTxn) WriteRecord();
    return ERROR_SUCCESS;
  }
  return (DWORD)FWP_E_FILTER_NOT_FOUND;
}

DWORD WINAPI FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) {
  if (FailOnCue("FwpmFilterDeleteById0")) return ERROR_ACCESS_DENIED;
  return WithSession(engineHandle, DeleteFilter, &id);
}

DWORD WINAPI FwpmGetAppIdFromFileName0(const wchar_t* fileName, ByteBlob** appId) {
  if (fileName == NULL || appId == NULL) return ERROR_INVALID_PARAMETER;
  if (FailOnCue("FwpmGetAppIdFromFileName0")) return ERROR_ACCESS_DENIED;
  if (GetFileAttributesW(fileName) == INVALID_FILE_ATTRIBUTES) return GetLastError();
  size_t chars = wcslen(fileName) + 1;
  ByteBlob* blob = malloc(sizeof *blob + chars * sizeof(wchar_t));
  if (blob == NULL) return ERROR_NOT_ENOUGH_MEMORY;
  blob->size = (UINT32)(chars * sizeof(wchar_t));
  blob->data = (UINT8*)(blob + 1);
  wchar_t* text = (wchar_t*)blob->data;
  for (size_t i = 0; i < chars; ++i) text[i] = towlower(fileName[i]);
  *appId = blob;
  return ERROR_SUCCESS;
}

void WINAPI FwpmFreeMemory0(void** p) {
  if (p == NULL) return;
  free(*p);
  *p = NULL;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved) {
  (void)instance;
  if (reason == DLL_PROCESS_ATTACH) {
    InitializeCriticalSection(&lock);
  } else if (reason == DLL_PROCESS_DETACH) {
    // The end of the process ends its sessions: dynamic objects go.
    EnterCriticalSection(&lock);
    while (engines != NULL) {
      Engine* e = engines;
      engines = e->next;
      ClearObjects(&e->committed);
      ClearObjects(&e->working);
      free(e);
    }
    WriteRecord();
    LeaveCriticalSection(&lock);
    if (reserved == NULL) DeleteCriticalSection(&lock);
  }
  return TRUE;
}
