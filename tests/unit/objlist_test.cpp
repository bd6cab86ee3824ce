/*
 * Tests object lists. A list is locked through an event object it holds, and its nodes are keyed
 * by index or by case-insensitive name. Deleting a node runs its class's release function.
 * ObjSignal queues a node for ObjTakeReady and sets the event bits bound to it, and
 * ObjNotifyChanged runs the node's change hooks. The fixture builds a fresh three-node list for
 * each test; table tests call TearDown and SetUp again to restart it per case. Further tests cover
 * lists sharing one holder, the root lists created and destroyed together, and concurrent
 * signalling, taking and hook edits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/event.h"
#include "core/objlist.h"

namespace {

// Counts release calls from kCountingClass nodes; SetUp resets it.
int g_released = 0;
void CountRelease(ObjNode *) { ++g_released; }
// CountRelease is the class's first member, the one that node deletion calls and these tests
// count.
const ObjClass kCountingClass = {CountRelease};

// A list X, Y, Z (indices 1, 2, 3) guarded by its own event object.
class ObjListTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_released = 0;
        holder = EventCreate();
        ASSERT_NE(holder, nullptr);
        // The holder event serves as this list's lock.
        list = ObjListCreate("", holder);
        ASSERT_NE(list, nullptr);
        for (uint32_t i = 1; i <= 3; ++i) {
            // Each record has 16 bytes beyond the header; nodes[0] stays unused so that the array
            // index equals the node index.
            nodes[i] = ObjCreate(list, OBJ_KIND_FIFO, i, nullptr, &kCountingClass, sizeof(ObjNode) + 16);
            ASSERT_NE(nodes[i], nullptr);
        }
    }
    void TearDown() override {
        ObjListDestroy(&list);
        EventDestroy(&holder);
    }
    // Indices of the nodes ObjTakeReady yields until it yields nothing.
    std::vector<uint32_t> TakeAll() {
        std::vector<uint32_t> taken;
        // The stop after more than 10 takes ends a queue that keeps yielding; since there are only
        // three nodes, any result longer than three means a node was taken twice.
        while (ObjNode *node = ObjTakeReady(list)) {
            taken.push_back(node->Index);
            if (taken.size() > 10) break;
        }
        return taken;
    }

    EventObj *holder = nullptr;
    ObjList *list = nullptr;
    ObjNode *nodes[4] = {};
};

TEST_F(ObjListTest, CreationKeepsKeysUnique) {
    // Unnamed nodes are keyed by index.
    EXPECT_EQ(ObjCreate(list, OBJ_KIND_FIFO, 2, nullptr, nullptr, sizeof(ObjNode)), nullptr);
    // Named nodes are keyed by name, ignoring case, and may share index 0.
    ObjNode *a = ObjCreate(list, OBJ_KIND_VAR, 0, "LogFile", nullptr, sizeof(ObjNode));
    ObjNode *b = ObjCreate(list, OBJ_KIND_VAR, 0, "LogFlags", nullptr, sizeof(ObjNode));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // This name differs from "LogFile" only in case, so it collides.
    EXPECT_EQ(ObjCreate(list, OBJ_KIND_VAR, 0, "LOGFILE", nullptr, sizeof(ObjNode)), nullptr);
    // A record too small for the header is refused.
    EXPECT_EQ(ObjCreate(list, OBJ_KIND_VAR, 0, "Tiny", nullptr, sizeof(ObjNode) - 1), nullptr);

    // Creation order is list order; lookups.
    std::vector<std::string> order;
    // Unnamed nodes show as "#" so the order of all nodes can be compared.
    for (ObjNode *n = list->First; n; n = n->Next) order.push_back(n->Name ? n->Name : "#");
    EXPECT_EQ(order, (std::vector<std::string>{"#", "#", "#", "LogFile", "LogFlags"}));
    EXPECT_EQ(ObjFindByName(list, "logflags"), b);
    EXPECT_EQ(ObjFindByName(list, nullptr), nullptr);
    EXPECT_EQ(ObjFindByIndex(list, 3), nodes[3]);
    // Index 0 is shared by both named nodes; the lookup returns the first in list order.
    EXPECT_EQ(ObjFindByIndex(list, 0), a);
    EXPECT_EQ(ObjFindByIndex(list, 9), nullptr);
    // A node created with a null class still gets a non-null class pointer.
    EXPECT_NE(a->Class, nullptr);  // the empty class stands in for none
}

TEST_F(ObjListTest, DeleteRunsReleaseOnce) {
    EXPECT_EQ(ObjDeleteByIndex(list, 2), 0);
    EXPECT_EQ(g_released, 1);
    // The node is already gone, so the second delete fails.
    EXPECT_EQ(ObjDeleteByIndex(list, 2), -1);
    // A null list or a null node counts as success.
    EXPECT_EQ(ObjDeleteByIndex(nullptr, 2), 0);
    EXPECT_EQ(ObjDelete(nullptr), 0);
    // The list lock is re-entrant: a locking delete under a held lock.
    ObjListLock(list);
    EXPECT_EQ(ObjDelete(nodes[1]), 0);
    ObjListUnlock(list);
    EXPECT_EQ(g_released, 2);
    // Clearing releases the last node, 3, and empties the list.
    ObjListClear(list);
    EXPECT_EQ(g_released, 3);
    EXPECT_EQ(list->First, nullptr);
}

// The indices to signal, an optional delete, the expected take order, and signals made after the
// delete.
struct ReadyCase {
    const char *what;
    std::vector<uint32_t> signals;
    uint32_t deleteIndex;  // 0: none
    std::vector<uint32_t> expected;
    std::vector<uint32_t> signalsAfterDelete = {};
};

TEST_F(ObjListTest, ReadyQueueOrder) {
    // "rebuild gives list order": 3 and 1 are signalled and 2 is deleted, and the takes come out
    // 1, 3. "signal after deleting the queue's tail": 1 and 3 are signalled, 3 is deleted, and 2
    // is signalled, giving 1, 2.
    const ReadyCase cases[] = {
        {"three signals, one take", {1, 1, 1}, 0, {1}},
        {"first signal order", {3, 1}, 0, {3, 1}},
        {"repeat keeps place", {3, 1, 3, 2}, 0, {3, 1, 2}},
        {"rebuild gives list order", {3, 1}, 2, {1, 3}},
        {"deleted node never taken", {1, 3}, 1, {3}},
        {"deleted only node", {2}, 2, {}},
        {"nothing signalled", {}, 0, {}},
        // The queue's tail is freed; a signal before the next take must not
        // link a node behind it.
        {"signal after deleting the queue's tail", {1, 3}, 3, {1, 2}, {2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Restarts with a fresh list and a reset release count for each case.
        TearDown();
        SetUp();
        for (uint32_t i : c.signals) ASSERT_EQ(ObjSignal(nodes[i]), 0);
        if (c.deleteIndex) {
            ASSERT_EQ(ObjDeleteByIndex(list, c.deleteIndex), 0);
        }
        for (uint32_t i : c.signalsAfterDelete) ASSERT_EQ(ObjSignal(nodes[i]), 0);
        EXPECT_EQ(TakeAll(), c.expected);
    }
}

TEST_F(ObjListTest, TakenNodeQueuesAgain) {
    ObjSignal(nodes[2]);
    // A taken node leaves the queue and can be signalled into it again.
    EXPECT_EQ(ObjTakeReady(list), nodes[2]);
    ObjSignal(nodes[1]);
    ObjSignal(nodes[2]);
    EXPECT_EQ(TakeAll(), (std::vector<uint32_t>{1, 2}));
    // After a rebuild the queue goes on working in first-signal order.
    ObjSignal(nodes[3]);
    ObjDeleteByIndex(list, 1);
    ObjSignal(nodes[2]);
    // 2 comes out before 3 although 3 was signalled first: after the delete, pending nodes come
    // out in list order.
    EXPECT_EQ(TakeAll(), (std::vector<uint32_t>{2, 3}));
    ObjSignal(nodes[3]);
    ObjSignal(nodes[2]);
    EXPECT_EQ(TakeAll(), (std::vector<uint32_t>{3, 2}));
}

TEST_F(ObjListTest, SignalSetsBoundEventBits) {
    EventObj *ev = EventCreate();
    ASSERT_NE(ev, nullptr);
    EventSetMask(ev, 0xFFFFFFFF);
    EXPECT_EQ(ObjBindEvent(nullptr, ev, 1), -1);
    // Node 1 gets bit 0x4 and node 2 bit 0x1.
    ASSERT_EQ(ObjBindEvent(nodes[1], ev, 0x4), 0);
    ASSERT_EQ(ObjBindEvent(nodes[2], ev, 0x1), 0);
    ObjSignal(nodes[1]);
    ObjListLock(list);
    // ObjSignalHeld is the variant called while the lock is already held.
    ObjSignalHeld(nodes[2]);
    ObjListUnlock(list);
    // The two signals together give 0x4 | 0x1 = 0x5.
    EXPECT_EQ(EventWait(ev, 1000), 0x5u);

    // Unbound: the node is still queued, the event stays quiet.
    ObjBindEvent(nodes[1], nullptr, 0);
    ObjSignal(nodes[1]);
    // Nothing is bound, so the 10 ms wait ends with no bits.
    EXPECT_EQ(EventWait(ev, 10), 0u);
    EventDestroy(&ev);

    // Bound to the list's own lock holder, signalled under the held lock.
    EventSetMask(holder, 0xFFFFFFFF);
    ObjBindEvent(nodes[3], holder, 0x8);
    ObjListLock(list);
    EXPECT_EQ(ObjSignalHeld(nodes[3]), 0);
    ObjListUnlock(list);
    EXPECT_EQ(EventWait(holder, 1000), 0x8u);
    // Node 1 was signalled twice but is taken once; the order is first-signal order.
    EXPECT_EQ(TakeAll(), (std::vector<uint32_t>{1, 2, 3}));
}

struct HookLog {
    std::vector<std::string> calls;
};
void HookA(ObjNode *, void *user) { static_cast<HookLog *>(user)->calls.push_back("A"); }
void HookB(ObjNode *, void *user) { static_cast<HookLog *>(user)->calls.push_back("B"); }
// Removes itself from the node while the node's hooks are running.
void HookSelfRemoving(ObjNode *node, void *user) {
    static_cast<HookLog *>(user)->calls.push_back("S");
    ObjRemoveChangeHook(node, HookSelfRemoving);
}

TEST_F(ObjListTest, ChangeHooks) {
    HookLog first, second;
    ObjNode *n = nodes[1];
    EXPECT_EQ(ObjAddChangeHook(nullptr, HookA, &first), -1);
    EXPECT_EQ(ObjAddChangeHook(n, HookA, &first), 0);
    // Adding the same function again leaves the first user in place, so second never sees a call.
    EXPECT_EQ(ObjAddChangeHook(n, HookA, &second), 0);  // same function: first user stays
    EXPECT_EQ(ObjAddChangeHook(n, HookB, &first), 0);
    EXPECT_EQ(ObjNotifyChanged(n), 0);
    EXPECT_EQ(first.calls, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(second.calls.empty());

    EXPECT_EQ(ObjRemoveChangeHook(n, HookA), 0);
    // The hook is already removed, so the second removal fails.
    EXPECT_EQ(ObjRemoveChangeHook(n, HookA), -1);
    first.calls.clear();
    ObjNotifyChanged(n);
    EXPECT_EQ(first.calls, (std::vector<std::string>{"B"}));

    // A hook may remove itself while the hooks run.
    ObjAddChangeHook(n, HookSelfRemoving, &first);
    first.calls.clear();
    ObjNotifyChanged(n);
    ObjNotifyChanged(n);
    // The first notification runs B and then S, which removes itself; the second runs only B.
    EXPECT_EQ(first.calls, (std::vector<std::string>{"B", "S", "B"}));
    EXPECT_EQ(ObjNotifyChanged(nullptr), -1);
}

// Counts runs in a shared atomic, because the editor thread adds and removes it while the producer
// notifies.
void HookCount(ObjNode *, void *user) { ++*static_cast<std::atomic<int> *>(user); }
template <int I>
void HookNth(ObjNode *, void *user) {
    static_cast<std::vector<int> *>(user)->push_back(I);
}

// Hooks beyond the snapshot portion all run, once each, in order.
TEST_F(ObjListTest, ManyHooksRunInOrder) {
    std::vector<int> order;
    ObjNode *n = nodes[2];
    // Adds twenty distinct functions, HookNth<0> to HookNth<19>, each of which records its number.
    [&]<int... I>(std::integer_sequence<int, I...>) {
        (ObjAddChangeHook(n, HookNth<I>, &order), ...);
    }(std::make_integer_sequence<int, 20>{});
    ObjNotifyChanged(n);
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(ObjListShared, DestroyLeavesSharedHolderWorking) {
    EventObj *holder = EventCreate();
    ObjList *a = ObjListCreate("a", holder);
    ObjList *b = ObjListCreate("b", holder);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // A null name is refused, while the fixture shows an empty one is accepted.
    EXPECT_EQ(ObjListCreate(nullptr, holder), nullptr);
    ObjCreate(a, OBJ_KIND_FIFO, 1, nullptr, nullptr, sizeof(ObjNode));
    ObjNode *kept = ObjCreate(b, OBJ_KIND_FIFO, 1, nullptr, nullptr, sizeof(ObjNode));
    // Destroying a list clears the caller's pointer; the shared holder must keep serving list b.
    ObjListDestroy(&a);
    EXPECT_EQ(a, nullptr);
    ObjListDestroy(&a);  // a null reference does nothing
    EXPECT_EQ(ObjFindByIndex(b, 1), kept);
    ObjSignal(kept);
    EXPECT_EQ(ObjTakeReady(b), kept);
    ObjListDestroy(&b);
    EventDestroy(&holder);
}

TEST(ObjRoot, CreateOnceAndDestroy) {
    EXPECT_EQ(ObjRootFifos(), nullptr);
    ASSERT_EQ(ObjRootCreate(), 0);
    ObjList *fifos = ObjRootFifos();
    ASSERT_NE(fifos, nullptr);
    ASSERT_NE(ObjRootFilters(), nullptr);
    ASSERT_NE(ObjRootDriverVars(), nullptr);
    // The fifo and driver-variable lists share one lock holder.
    EXPECT_EQ(fifos->LockHolder, ObjRootDriverVars()->LockHolder);
    // A second creation succeeds and keeps the existing lists.
    EXPECT_EQ(ObjRootCreate(), 0);
    EXPECT_EQ(ObjRootFifos(), fifos);  // a second creation keeps the root
    g_released = 0;
    ObjCreate(ObjRootFifos(), OBJ_KIND_FIFO, 7, nullptr, &kCountingClass, sizeof(ObjNode));
    ObjCreate(ObjRootDriverVars(), OBJ_KIND_VAR, 0, "x", &kCountingClass, sizeof(ObjNode));
    // Destruction releases the nodes in every root list: one fifo and one variable, so two calls.
    ObjRootDestroy();
    EXPECT_EQ(g_released, 2);
    EXPECT_EQ(ObjRootFifos(), nullptr);
    EXPECT_EQ(ObjRootDriverVars(), nullptr);
    // Destroying with no root in place does nothing.
    ObjRootDestroy();
}

// Producers signal while a consumer takes and hooks are edited: every node
// signalled is taken after its last signal, and nothing is lost or doubled.
TEST(ObjListConcurrency, SignalTakeAndHookEdits) {
    EventObj *holder = EventCreate();
    ObjList *list = ObjListCreate("", holder);
    constexpr int kNodes = 8;
    ObjNode *nodes[kNodes];
    for (int i = 0; i < kNodes; ++i)
        nodes[i] = ObjCreate(list, OBJ_KIND_FIFO, static_cast<uint32_t>(i), nullptr, nullptr, sizeof(ObjNode));
    EventObj *ev = EventCreate();
    EventSetMask(ev, 0xFFFFFFFF);

    std::atomic<bool> stop{false};
    std::atomic<int> hookRuns{0};
    std::thread producer([&] {
        for (int round = 0; round < 20000; ++round) {
            ObjNode *n = nodes[round % kNodes];
            // Odd rounds bind the event and even rounds unbind it, so signals race with rebinding;
            // the bit cycles with the node index.
            ObjBindEvent(n, round % 2 ? ev : nullptr, 1u << (round % kNodes));
            ObjSignal(n);
            ObjNotifyChanged(n);
        }
        stop = true;
    });
    std::thread hookEditor([&] {
        int count = 0;
        while (!stop) {
            ObjNode *n = nodes[count++ % kNodes];
            ObjAddChangeHook(n, HookCount, &hookRuns);
            ObjRemoveChangeHook(n, HookCount);
        }
    });
    std::vector<int> taken(kNodes, 0);
    while (!stop)
        if (ObjNode *n = ObjTakeReady(list)) ++taken[n->Index];
    producer.join();
    hookEditor.join();
    while (ObjNode *n = ObjTakeReady(list)) ++taken[n->Index];
    EXPECT_EQ(ObjTakeReady(list), nullptr);
    for (int i = 0; i < kNodes; ++i) {
        EXPECT_GT(taken[i], 0);
        // With each node signalled 2500 times, every node must have been taken at least once, and
        // nothing may stay counted as pending.
        EXPECT_EQ(nodes[i]->ReadyCount, 0);
    }
    ObjListDestroy(&list);
    EventDestroy(&ev);
    EventDestroy(&holder);
}

}  // namespace
