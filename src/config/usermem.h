// The list of blocks handed to the application (CanExGetAsString,
// CanExGetDeviceList), so that CanExDataFree can release them and shutdown
// can report those never returned. One process-wide list under its own lock;
// the list owns its records, never the blocks.
#pragma once

#include <cstdint>

struct UserMemRec {
    UserMemRec *next;
    char *call;  // name of the call that handed the block out
    void *addr;
};

// Appends a record; null when it cannot be allocated (the block then goes
// unrecorded).
UserMemRec *UserMemAdd(const char *call, void *addr);
// First record naming addr. The record stays valid only while no other
// thread removes it; UserMemTake is the safe find-then-remove.
UserMemRec *UserMemFind(const void *addr);
// Unlinks and frees the record (not the block); -1 when it is not listed.
int32_t UserMemRemove(UserMemRec *rec);
// Frees every record (not the blocks).
void UserMemClear();

// Finds the first record naming addr and removes it, in one step under the
// lock. 0 when one was removed (the block is then the caller's to free), -1
// when addr is not recorded.
int32_t UserMemTake(const void *addr);
// Calls visit for every record in list order, under the lock; visit must not
// call back into this list.
void UserMemForEach(void (*visit)(const UserMemRec *rec, void *user), void *user);
// Calls report (may be null) for every record in list order, frees the block
// with MemFree, and empties the list, all under the lock.
void UserMemReleaseAll(void (*report)(const UserMemRec *rec, void *user), void *user);
