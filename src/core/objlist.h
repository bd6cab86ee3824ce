// Object lists: every object addressed by number or name (FIFOs, filter
// objects, variables) is a record that begins with an ObjNode and lives in
// an ObjList, optionally guarded by the lock of an EventObj.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct EventObj;
struct ObjNode;
struct ObjList;

constexpr int32_t OBJ_KIND_VAR = 1;
constexpr int32_t OBJ_KIND_FIFO = 3;
constexpr int32_t OBJ_KIND_FILTER = 4;

using ObjReleaseFn = void (*)(ObjNode *node);
using ObjHookFn = void (*)(ObjNode *node, void *user);

struct ObjClass {
    ObjReleaseFn Release;
};

struct ObjHook {
    ObjHook *Next;
    ObjHookFn Func;
    void *User;
};

struct ObjNode {
    ObjNode *Next;
    ObjNode *ReadyNext;
    uint32_t Index;
    char *Name;
    int32_t Kind;
    ObjList *List;
    int32_t ReadyQueued;
    int32_t ReadyCount;
    const ObjClass *Class;
    std::atomic<EventObj *> Event;
    std::atomic<uint32_t> EventBits;
    ObjHook *ChangeHooks;
};

struct ObjList {
    char *Name;
    ObjNode *First;
    ObjNode *ReadyHead;
    ObjNode *ReadyTail;
    int32_t ReadyRebuild;
    EventObj *LockHolder;
};

ObjList *ObjListCreate(const char *name, EventObj *lockHolder);
void ObjListDestroy(ObjList **list);
void ObjListClear(ObjList *list);
void ObjListLock(ObjList *list);
void ObjListUnlock(ObjList *list);

// RAII hold of a list lock (no-op for a null or unguarded list).
class ObjListGuard {
public:
    explicit ObjListGuard(ObjList *list) : list_(list) { ObjListLock(list_); }
    ~ObjListGuard() { ObjListUnlock(list_); }
    ObjListGuard(const ObjListGuard &) = delete;
    ObjListGuard &operator=(const ObjListGuard &) = delete;

private:
    ObjList *list_;
};

ObjNode *ObjCreate(ObjList *list, int32_t kind, uint32_t index, const char *name,
                   const ObjClass *cls, size_t size);
ObjNode *ObjFindByIndex(ObjList *list, uint32_t index);
ObjNode *ObjFindByIndexHeld(ObjList *list, uint32_t index);
ObjNode *ObjFindByName(ObjList *list, const char *name);
ObjNode *ObjFindByNameHeld(ObjList *list, const char *name);
int32_t ObjDelete(ObjNode *node);
int32_t ObjDeleteHeld(ObjNode *node);
int32_t ObjDeleteByIndex(ObjList *list, uint32_t index);
int32_t ObjBindEvent(ObjNode *node, EventObj *event, uint32_t bits);
int32_t ObjSignal(ObjNode *node);
int32_t ObjSignalHeld(ObjNode *node);
ObjNode *ObjTakeReady(ObjList *list);
int32_t ObjAddChangeHook(ObjNode *node, ObjHookFn func, void *user);
int32_t ObjRemoveChangeHook(ObjNode *node, ObjHookFn func);
int32_t ObjNotifyChanged(ObjNode *node);

int32_t ObjRootCreate();
void ObjRootDestroy();
// Load state: no root (frees nothing).
void ObjRootReset();
ObjList *ObjRootDriverVars();
ObjList *ObjRootFifos();
ObjList *ObjRootFilters();
