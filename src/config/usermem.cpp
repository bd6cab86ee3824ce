/*
 * Keeps a singly linked list of records, each naming a block and a copy of the call that handed it
 * out, appended at the tail. Every operation holds one recursive mutex for its whole run. Records
 * and call names come from MemAlloc; only UserMemReleaseAll frees the blocks themselves.
 */
#include "config/usermem.h"

#include <mutex>
#include <new>

#include "config/memory.h"
#include "config/text.h"

namespace {

UserMemRec *g_head = nullptr;

// Built in place and never destroyed: shutdown at library unload may still
// use the list after static destructors have run.
alignas(std::recursive_mutex) unsigned char g_lockStorage[sizeof(std::recursive_mutex)];

std::recursive_mutex &ListLock()
{
    // Function-local static initialisation builds the mutex exactly once, thread-safely, on the
    // first lock.
    static auto *lock = new (g_lockStorage) std::recursive_mutex;
    return *lock;
}

struct Guard : std::lock_guard<std::recursive_mutex> {
    Guard() : std::lock_guard<std::recursive_mutex>(ListLock()) {}
};

void FreeRecord(UserMemRec *rec)
{
    MemFree(rec->call);
    MemFree(rec);
}

// Under the list lock: unlinks the first record for which match is true.
template <typename Match>
UserMemRec *Unlink(Match match)
{
    // Walking the link pointer itself, not the record, lets the head and inner records be unlinked
    // by the same assignment.
    for (UserMemRec **link = &g_head; *link; link = &(*link)->next) {
        if (match(*link)) {
            UserMemRec *rec = *link;
            *link = rec->next;
            return rec;
        }
    }
    return nullptr;
}

}  // namespace

UserMemRec *UserMemAdd(const char *call, void *addr)
{
    auto *rec = static_cast<UserMemRec *>(MemAlloc(sizeof(UserMemRec)));
    if (!rec)
        return nullptr;
    rec->next = nullptr;
    rec->call = StrDup(call);
    rec->addr = addr;
    // A null call is allowed and leaves call null; only a failed copy of a real name gives up the
    // record.
    if (call && !rec->call) {
        MemFree(rec);
        return nullptr;
    }
    Guard g;
    UserMemRec **link = &g_head;
    // Appending at the tail means that for a duplicate address UserMemFind and UserMemTake match
    // the earliest record.
    while (*link)
        link = &(*link)->next;
    *link = rec;
    return rec;
}

UserMemRec *UserMemFind(const void *addr)
{
    Guard g;
    for (UserMemRec *rec = g_head; rec; rec = rec->next)
        if (rec->addr == addr)
            return rec;
    return nullptr;
}

int32_t UserMemRemove(UserMemRec *rec)
{
    if (!rec)
        return -1;
    Guard g;
    UserMemRec *found = Unlink([rec](const UserMemRec *r) { return r == rec; });
    if (!found)
        return -1;
    FreeRecord(found);
    return 0;
}

int32_t UserMemTake(const void *addr)
{
    Guard g;
    UserMemRec *found = Unlink([addr](const UserMemRec *r) { return r->addr == addr; });
    if (!found)
        return -1;
    FreeRecord(found);
    return 0;
}

void UserMemForEach(void (*visit)(const UserMemRec *rec, void *user), void *user)
{
    if (!visit)
        return;
    Guard g;
    for (const UserMemRec *rec = g_head; rec; rec = rec->next)
        visit(rec, user);
}

void UserMemReleaseAll(void (*report)(const UserMemRec *rec, void *user), void *user)
{
    Guard g;
    while (UserMemRec *rec = g_head) {
        if (report)
            report(rec, user);
        // The head moves on before the record is freed.
        g_head = rec->next;
        MemFree(rec->addr);
        FreeRecord(rec);
    }
}

void UserMemClear()
{
    Guard g;
    while (UserMemRec *rec = g_head) {
        g_head = rec->next;
        FreeRecord(rec);
    }
}
