/*
 * Tests the registry of blocks handed out to application calls, a linked list of UserMemRec
 * records kept in the order they were added. The list is process-wide, so the fixture clears it
 * before and after each test. Calls walks it with UserMemForEach and collects each record's call
 * name, or "(null)" for a null name, giving a snapshot of the list's order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "config/memory.h"
#include "config/usermem.h"

namespace {

class UserMem : public ::testing::Test {
protected:
    void SetUp() override { UserMemClear(); }
    void TearDown() override { UserMemClear(); }

    static std::vector<std::string> Calls()
    {
        std::vector<std::string> out;
        UserMemForEach([](const UserMemRec *rec, void *user) {
            static_cast<std::vector<std::string> *>(user)->push_back(rec->call ? rec->call : "(null)");
        }, &out);
        return out;
    }
};

// Distinct addresses 16 bytes apart that are never dereferenced, so the list only stores and
// compares them; FakeBlock(2) is 0x1020.
void *FakeBlock(uintptr_t n)
{
    return reinterpret_cast<void *>(0x1000 + n * 16);
}

TEST_F(UserMem, RecordsInHandOutOrder)
{
    UserMemRec *a = UserMemAdd("CanExGetAsString", FakeBlock(1));
    UserMemRec *b = UserMemAdd("CanExGetDeviceList", FakeBlock(2));
    // A null block is recorded like any other and is found again by UserMemFind(nullptr).
    UserMemRec *c = UserMemAdd("CanExGetAsString", nullptr);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(c->next, nullptr);
    EXPECT_EQ((std::vector<std::string>{"CanExGetAsString", "CanExGetDeviceList", "CanExGetAsString"}),
              Calls());

    EXPECT_EQ(UserMemFind(FakeBlock(2)), b);
    EXPECT_EQ(UserMemFind(nullptr), c);
    EXPECT_EQ(UserMemFind(FakeBlock(3)), nullptr);

    EXPECT_EQ(UserMemRemove(b), 0);
    // A record already removed, or a null one, gives -1.
    EXPECT_EQ(UserMemRemove(b), -1);
    EXPECT_EQ(UserMemRemove(nullptr), -1);
    // Removing b linked its predecessor straight to its successor.
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(UserMemRemove(a), 0);
    EXPECT_EQ(UserMemFind(nullptr), c);
    EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(UserMem, TakeRemovesTheFirstRecordOfABlockOnce)
{
    UserMemAdd("first", FakeBlock(1));
    UserMemAdd("second", FakeBlock(2));
    // Take finds the record by block and unlinks it; a second Take of the same block finds nothing
    // and returns -1.
    EXPECT_EQ(UserMemTake(FakeBlock(1)), 0);
    EXPECT_EQ(UserMemTake(FakeBlock(1)), -1);
    EXPECT_EQ(Calls(), std::vector<std::string>{"second"});
}

TEST_F(UserMem, ReleaseAllReportsInOrderAndFreesTheBlocks)
{
    // Real MemAlloc blocks are needed here, because ReleaseAll frees each block after reporting
    // its record.
    UserMemAdd("CanExGetAsString", MemAlloc(8));
    UserMemAdd("CanExGetDeviceList", MemAlloc(364));
    std::vector<std::string> reported;
    UserMemReleaseAll([](const UserMemRec *rec, void *user) {
        static_cast<std::vector<std::string> *>(user)->push_back(rec->call);
    }, &reported);
    EXPECT_EQ((std::vector<std::string>{"CanExGetAsString", "CanExGetDeviceList"}), reported);
    EXPECT_TRUE(Calls().empty());
    // A null callback on the now empty list must be accepted.
    UserMemReleaseAll(nullptr, nullptr);
}

TEST_F(UserMem, ClearEmptiesTheList)
{
    UserMemAdd("a", FakeBlock(1));
    UserMemAdd("b", FakeBlock(2));
    UserMemClear();
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(UserMemFind(FakeBlock(1)), nullptr);
}

// Application threads hand out and return blocks at the same time.
TEST_F(UserMem, ConcurrentAddAndRemove)
{
    // Each thread works on its own blocks, numbered t * 500 + i, so no two threads touch one
    // record; even turns remove by Take, odd turns by Find and Remove, and the last turn, 499,
    // re-adds one record per thread. A walker reads the list all the while, and at the end exactly
    // four DeviceList records must remain.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                void *block = FakeBlock(static_cast<uintptr_t>(t * kPerThread + i));
                ASSERT_NE(UserMemAdd("CanExGetAsString", block), nullptr);
                if (i % 2 == 0) {
                    ASSERT_EQ(UserMemTake(block), 0);
                } else {
                    UserMemRec *rec = UserMemFind(block);
                    ASSERT_NE(rec, nullptr);
                    ASSERT_EQ(UserMemRemove(rec), 0);
                }
                // Keep one record per thread in the list.
                if (i == kPerThread - 1) {
                    ASSERT_NE(UserMemAdd("CanExGetDeviceList", block), nullptr);
                }
            }
        });
    std::atomic<bool> stop{false};
    std::thread walker([&] {
        while (!stop)
            Calls();
    });
    for (auto &th : threads)
        th.join();
    stop = true;
    walker.join();
    EXPECT_EQ(Calls(), std::vector<std::string>(kThreads, "CanExGetDeviceList"));
}

}  // namespace
