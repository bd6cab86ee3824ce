// Object lists: creation by unique index or name, lookup, deletion through
// the kind's Release hook, a ready queue for consumer threads, event binding
// and change hooks. The list lock is the re-entrant lock of the lock holder.
#include "core/objlist.h"

#include <cstdint>
#include <mutex>
#include <new>

#include "config/memory.h"
#include "config/text.h"
#include "core/event.h"

namespace {

const ObjClass kEmptyClass = {nullptr};

// Hook chains are edited without the list lock and walked while no list lock
// is held, possibly from another thread. This lock guards only the links of
// every chain; the hooks themselves always run outside it.
std::mutex g_hookLock;

struct ObjRoot {
    ObjList *DriverVars;
    ObjList *Fifos;
    ObjList *Filters;
    EventObj *LockHolder;
};

// Set once by ObjRootCreate; device threads read it while routing.
std::atomic<ObjRoot *> g_root{nullptr};

void FreeRoot(ObjRoot *root) {
    ObjListDestroy(&root->Fifos);
    ObjListDestroy(&root->Filters);
    ObjListDestroy(&root->DriverVars);
    EventDestroy(&root->LockHolder);
    MemFree(root);
}

void FreeHooks(ObjNode *node) {
    ObjHook *hook;
    {
        std::lock_guard<std::mutex> hold(g_hookLock);
        hook = node->ChangeHooks;
        node->ChangeHooks = nullptr;
    }
    while (hook) {
        ObjHook *next = hook->Next;
        MemFree(hook);
        hook = next;
    }
}

void ReleaseNode(ObjNode *node) {
    FreeHooks(node);
    if (node->Class->Release) node->Class->Release(node);
    MemFree(node->Name);
    node->~ObjNode();
    MemFree(node);
}

void AppendReady(ObjList *list, ObjNode *node) {
    node->ReadyQueued = 1;
    node->ReadyNext = nullptr;
    if (list->ReadyTail)
        list->ReadyTail->ReadyNext = node;
    else
        list->ReadyHead = node;
    list->ReadyTail = node;
}

// A node signalled again before it is taken keeps its place in the queue.
void MarkReady(ObjList *list, ObjNode *node) {
    // Only "ready or not" is ever asked; a list nobody takes from (a FIFO read
    // by index alone) must not count past the type's end.
    if (node->ReadyCount < INT32_MAX) node->ReadyCount += 1;
    if (!node->ReadyQueued) AppendReady(list, node);
}

// Deletions leave stale links in the ready queue; rebuilding from the list
// itself is the only way to drop them without searching the queue.
void RebuildReadyQueue(ObjList *list) {
    list->ReadyHead = nullptr;
    list->ReadyTail = nullptr;
    for (ObjNode *node = list->First; node; node = node->Next) {
        if (node->ReadyCount > 0)
            AppendReady(list, node);
        else
            node->ReadyQueued = 0;
    }
    list->ReadyRebuild = 0;
}

}  // namespace

ObjList *ObjListCreate(const char *name, EventObj *lockHolder) {
    if (!name) return nullptr;
    void *mem = MemCalloc(1, sizeof(ObjList));
    if (!mem) return nullptr;
    ObjList *list = new (mem) ObjList{};
    list->Name = StrDup(name);
    if (!list->Name) {
        MemFree(mem);
        return nullptr;
    }
    list->LockHolder = lockHolder;
    return list;
}

void ObjListDestroy(ObjList **list) {
    if (!list || !*list) return;
    ObjListClear(*list);
    MemFree((*list)->Name);
    MemFree(*list);
    *list = nullptr;
}

void ObjListClear(ObjList *list) {
    if (!list) return;
    ObjNode *node = list->First;
    list->First = nullptr;
    while (node) {
        ObjNode *next = node->Next;
        ReleaseNode(node);
        node = next;
    }
    list->ReadyHead = nullptr;
    list->ReadyTail = nullptr;
    list->ReadyRebuild = 0;
}

void ObjListLock(ObjList *list) {
    if (list && list->LockHolder) EventLock(list->LockHolder);
}

void ObjListUnlock(ObjList *list) {
    if (list && list->LockHolder) EventUnlock(list->LockHolder);
}

ObjNode *ObjCreate(ObjList *list, int32_t kind, uint32_t index, const char *name,
                   const ObjClass *cls, size_t size) {
    if (!list || size < sizeof(ObjNode)) return nullptr;
    // Named nodes are keyed by name alone, so variables may all carry index 0.
    if (name ? ObjFindByNameHeld(list, name) != nullptr
             : ObjFindByIndexHeld(list, index) != nullptr)
        return nullptr;
    void *mem = MemCalloc(1, size);
    if (!mem) return nullptr;
    ObjNode *node = new (mem) ObjNode{};
    if (name) {
        node->Name = StrDup(name);
        if (!node->Name) {
            MemFree(mem);
            return nullptr;
        }
    }
    node->List = list;
    node->Kind = kind;
    node->Index = index;
    node->Class = cls ? cls : &kEmptyClass;

    ObjNode **link = &list->First;
    while (*link) link = &(*link)->Next;
    *link = node;
    return node;
}

ObjNode *ObjFindByIndexHeld(ObjList *list, uint32_t index) {
    if (!list) return nullptr;
    for (ObjNode *node = list->First; node; node = node->Next)
        if (node->Index == index) return node;
    return nullptr;
}

ObjNode *ObjFindByIndex(ObjList *list, uint32_t index) {
    ObjListGuard hold(list);
    return ObjFindByIndexHeld(list, index);
}

ObjNode *ObjFindByNameHeld(ObjList *list, const char *name) {
    if (!list || !name) return nullptr;
    for (ObjNode *node = list->First; node; node = node->Next)
        if (node->Name && StrEqualNoCase(node->Name, name) == 0) return node;
    return nullptr;
}

ObjNode *ObjFindByName(ObjList *list, const char *name) {
    ObjListGuard hold(list);
    return ObjFindByNameHeld(list, name);
}

int32_t ObjDeleteHeld(ObjNode *node) {
    if (!node) return 0;
    ObjList *list = node->List;
    if (!list) return -1;
    list->ReadyRebuild = 1;
    // The queue may still link the node; a signal before the rebuild would
    // append behind it. The rebuild finds every counted node again.
    list->ReadyHead = nullptr;
    list->ReadyTail = nullptr;
    ObjNode **link = &list->First;
    while (*link && *link != node) link = &(*link)->Next;
    if (!*link) return -1;
    *link = node->Next;
    ReleaseNode(node);
    return 0;
}

int32_t ObjDelete(ObjNode *node) {
    if (!node) return 0;
    ObjListGuard hold(node->List);
    return ObjDeleteHeld(node);
}

int32_t ObjDeleteByIndex(ObjList *list, uint32_t index) {
    if (!list) return 0;
    ObjListGuard hold(list);
    ObjNode *node = ObjFindByIndexHeld(list, index);
    if (!node) return -1;
    return ObjDeleteHeld(node);
}

int32_t ObjBindEvent(ObjNode *node, EventObj *event, uint32_t bits) {
    if (!node) return -1;
    // Bits before the event: a signal that sees the new event also sees its bits.
    node->EventBits.store(bits, std::memory_order_relaxed);
    node->Event.store(event, std::memory_order_release);
    return 0;
}

int32_t ObjSignalHeld(ObjNode *node) {
    if (!node) return -1;
    ObjList *list = node->List;
    if (list) MarkReady(list, node);
    EventObj *event = node->Event.load(std::memory_order_acquire);
    if (!event) return 0;
    uint32_t bits = node->EventBits.load(std::memory_order_relaxed);
    // The caller holds the list lock; when that lock is the event's own,
    // the ordinary set would take it a second time for nothing.
    if (list && event == list->LockHolder)
        EventSetHeld(event, bits);
    else
        EventSet(event, bits);
    return 0;
}

int32_t ObjSignal(ObjNode *node) {
    if (!node) return -1;
    ObjListGuard hold(node->List);
    return ObjSignalHeld(node);
}

ObjNode *ObjTakeReady(ObjList *list) {
    if (!list) return nullptr;
    ObjListGuard hold(list);
    if (list->ReadyRebuild) RebuildReadyQueue(list);
    ObjNode *head = list->ReadyHead;
    if (!head) return nullptr;
    ObjNode *result = nullptr;
    if (head->ReadyCount > 0) {
        result = head;
        head->ReadyCount = 0;
    }
    head->ReadyQueued = 0;
    list->ReadyHead = head->ReadyNext;
    head->ReadyNext = nullptr;
    if (!list->ReadyHead) list->ReadyTail = nullptr;
    return result;
}

int32_t ObjAddChangeHook(ObjNode *node, ObjHookFn func, void *user) {
    if (!node) return -1;
    std::lock_guard<std::mutex> hold(g_hookLock);
    ObjHook **link = &node->ChangeHooks;
    for (; *link; link = &(*link)->Next)
        if ((*link)->Func == func) return 0;
    auto *hook = static_cast<ObjHook *>(MemAlloc(sizeof(ObjHook)));
    if (!hook) return -1;
    hook->Next = nullptr;
    hook->Func = func;
    hook->User = user;
    *link = hook;
    return 0;
}

int32_t ObjRemoveChangeHook(ObjNode *node, ObjHookFn func) {
    if (!node) return -1;
    ObjHook *found = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_hookLock);
        for (ObjHook **link = &node->ChangeHooks; *link; link = &(*link)->Next) {
            if ((*link)->Func == func) {
                found = *link;
                *link = found->Next;
                break;
            }
        }
    }
    if (!found) return -1;
    MemFree(found);
    return 0;
}

int32_t ObjNotifyChanged(ObjNode *node) {
    if (!node) return -1;
    // Hooks run without any lock and may add or remove hooks themselves, so
    // they are called from a snapshot of the chain. A variable carries one or
    // two hooks; a longer chain is walked in portions.
    constexpr int kPortion = 8;
    struct {
        ObjHookFn func;
        void *user;
    } batch[kPortion];
    int done = 0;
    for (;;) {
        int n = 0;
        {
            std::lock_guard<std::mutex> hold(g_hookLock);
            int pos = 0;
            for (ObjHook *hook = node->ChangeHooks; hook && n < kPortion; hook = hook->Next) {
                if (pos++ < done) continue;
                batch[n].func = hook->Func;
                batch[n].user = hook->User;
                ++n;
            }
        }
        for (int i = 0; i < n; ++i)
            if (batch[i].func) batch[i].func(node, batch[i].user);
        if (n < kPortion) return 0;
        done += n;
    }
}

int32_t ObjRootCreate() {
    if (g_root.load()) return 0;
    void *mem = MemCalloc(1, sizeof(ObjRoot));
    if (!mem) return -1;
    ObjRoot *root = new (mem) ObjRoot{};
    root->LockHolder = EventCreate();
    // One lock for every list: routing walks the filters and the FIFOs under
    // a single hold.
    if (root->LockHolder) {
        root->DriverVars = ObjListCreate("", root->LockHolder);
        root->Fifos = ObjListCreate("", root->LockHolder);
        root->Filters = ObjListCreate("", root->LockHolder);
    }
    if (!root->LockHolder || !root->DriverVars || !root->Fifos || !root->Filters) {
        FreeRoot(root);
        return -1;
    }
    ObjRoot *expected = nullptr;
    if (!g_root.compare_exchange_strong(expected, root))
        FreeRoot(root);  // another thread made the root meanwhile; keep that one
    return 0;
}

void ObjRootDestroy() {
    ObjRoot *root = g_root.exchange(nullptr);
    if (root) FreeRoot(root);
}

void ObjRootReset() { g_root.store(nullptr); }

ObjList *ObjRootDriverVars() {
    ObjRoot *root = g_root.load();
    return root ? root->DriverVars : nullptr;
}

ObjList *ObjRootFifos() {
    ObjRoot *root = g_root.load();
    return root ? root->Fifos : nullptr;
}

ObjList *ObjRootFilters() {
    ObjRoot *root = g_root.load();
    return root ? root->Filters : nullptr;
}
