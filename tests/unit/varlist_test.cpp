/*
 * Tests the variable list: definition tables loaded into an ObjList, reloading over existing
 * entries, access masks, typed accessors, change hooks and the storage each variable owns. The
 * fixture builds a fresh event holder and list for every test. Tests that loop over cases call
 * TearDown and then SetUp, so each case starts on an empty list. Variables come either from a
 * table through VarListAddDefs or one at a time through Create. They are read back through the
 * name-based getters, or directly through VarEntry fields reached with Find. The file-wide counter
 * g_hookRuns is reset before CountHook is attached, so each test counts only its own hook runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/memory.h"
#include "config/options.h"
#include "config/vardefs.h"
#include "config/varlist.h"
#include "core/event.h"
#include "zepslcan.h"

namespace {

// The mask used for reads and writes in tests that are not about access, so that every table
// entry's flags let them through.
constexpr uint32_t kDrv = VAR_MASK_DRIVER;

class VarListTest : public ::testing::Test {
protected:
    // The holder is made first because the list is created on it; an empty name is passed for the
    // list itself.
    void SetUp() override {
        holder = EventCreate();
        list = ObjListCreate("", holder);
        ASSERT_NE(list, nullptr);
    }
    // Reverse order of SetUp: the list goes before the holder it was made on. Looping tests call
    // this and SetUp again to reset mid-test.
    void TearDown() override {
        ObjListDestroy(&list);
        EventDestroy(&holder);
    }
    // Access defaults to 0xFFFF, so a variable made here passes any mask that shares a bit with
    // it. When VarCreate returns nullptr (a taken name, the odd type or the negative capacity
    // below), nothing is written and nullptr is returned. The guard lives until return, so the
    // access write happens in the same scope as the create.
    VarEntry *Create(const char *name, VarType type, int32_t capacity = 0, uint32_t access = 0xFFFF) {
        ObjListGuard hold(list);
        VarEntry *var = VarCreate(name, type, capacity, list);
        if (var) var->access = access;
        return var;
    }
    // Returns what VarFromNode gives for the lookup; the test near the end expects nullptr for a
    // name never created.
    VarEntry *Find(const char *name) { return VarFromNode(ObjFindByName(list, name)); }

    EventObj *holder = nullptr;
    ObjList *list = nullptr;
};

// Counts rows up to the first one with a null name, the table's terminator, which is itself not
// counted.
int RowCount(const VarDef *defs) {
    int n = 0;
    while (defs[n].name) ++n;
    return n;
}

// The tables transcribed once more, independently, as "type access default".
struct TableRow {
    const char *name;
    VarType type;
    // Compared whole against the entry's access field, so high-byte and read-only bits must match
    // too.
    uint32_t access;
    const char *def;  // decimal number or quoted text
};

// A table under test together with the rows it is expected to hold, in list order; what labels the
// SCOPED_TRACE output.
struct TableCase {
    const char *what;
    const VarDef *defs;
    std::vector<TableRow> rows;
};

// Renders a default so it can be compared with TableRow::def: numbers in decimal, strings in
// quotes, a null string as "null". Any other type gives "?", which matches no row, so a table
// entry of an unhandled type fails the comparison instead of passing silently.
std::string DefaultAsText(ObjList *list, const TableRow &row) {
    switch (row.type) {
    case VarType::UByte: return std::to_string(VarGetAsUByte(row.name, kDrv, list));
    case VarType::UWord: return std::to_string(VarGetAsUWord(row.name, kDrv, list));
    case VarType::Long: return std::to_string(VarGetAsLong(row.name, kDrv, list));
    case VarType::ULong: return std::to_string(VarGetAsULong(row.name, kDrv, list));
    case VarType::String: {
        const char *text = VarGetAsString(row.name, kDrv, list);
        return text ? "\"" + std::string(text) + "\"" : "null";
    }
    default: return "?";
    }
}

// Checks every built-in table row by row against an independent copy: name, type, access flags,
// capacity and default value, in list order.
TEST_F(VarListTest, DefinitionTablesAsDocumented) {
    using T = VarType;
    // Read-only entries keep the full 0xFFFF access and add the read-only bit on top.
    constexpr uint32_t kReadOnly = 0xFFFF | VAR_ACCESS_READ_ONLY;
    const TableCase cases[] = {
        {"driver", DriverVarDefs,
         {{"CanRxDFifoSize", T::ULong, 0xFF07, "2048"},
          {"CanTxDFifoSize", T::ULong, 0xFF07, "32768"},
          {"CanRxDMode", T::UByte, 0xFF07, "0"},
          {"CanRxDBufferSize", T::ULong, 0xFF07, "50"},
          {"CanCallThread", T::UByte, 0xFF07, "1"},
          {"CallThreadPriority", T::ULong, 0xFF07, "2"},
          {"MinEventSleepTime", T::ULong, 0xFF01, "5"},
          {"Hardware", T::UByte, 0xFF07, "0"},
          {"CfgFile", T::String, 0xFF07, "\"\""},
          {"Section", T::String, 0xFF07, "\"Default\""},
          {"LogFile", T::String, 0xFF07, "\"\""},
          {"LogFlags", T::ULong, 0xFF07, "0"},
          {"AutoConnect", T::UByte, 0xFFFF, "0"},
          {"AutoReopen", T::UByte, 0xFFFF, "0"},
          {"UsbIds", T::String, 0xFF07, "\"\""},
          {"DevListDetails", T::UByte, 0xFF07, "0"}}},
        {"extended driver", ExDriverVarDefs,
         {{"CanRxDFifoSize", T::ULong, 0xFF07, "0"},
          {"CanTxDFifoSize", T::ULong, 0xFF07, "2048"},
          {"CanRxDMode", T::UByte, 0xFF07, "0"},
          {"CanRxDBufferSize", T::ULong, 0xFF07, "50"},
          {"CanCallThread", T::UByte, 0xFF07, "1"},
          {"CallThreadPriority", T::ULong, 0xFF07, "2"},
          {"MinEventSleepTime", T::ULong, 0xFF01, "5"},
          {"LogFile", T::String, 0xFF07, "\"\""},
          {"LogFlags", T::ULong, 0xFF07, "0"},
          {"UsbIds", T::String, 0xFF07, "\"\""},
          {"DevListDetails", T::UByte, 0xFF07, "0"}}},
        {"device", DeviceVarDefs,
         {{"MainThreadPriority", T::ULong, 0xFF07, "3"},
          {"TimeStampMode", T::ULong, 0xFF07, "0"},
          {"CanRxDFifoSize", T::ULong, 0xFF07, "0"},
          {"CanTxDFifoSize", T::ULong, 0xFF07, "0"},
          {"ComDrvType", T::Long, 0xFF07, "1"},
          {"Port", T::Long, 0xFF07, "1"},
          {"DeviceName", T::String, 0xFF07, "\"\""},
          {"BaudRate", T::ULong, 0xFF07, "0"},
          {"VendorId", T::Long, 0xFF07, "0"},
          {"ProductId", T::Long, 0xFF07, "0"},
          {"Snr", T::String, 0xFF07, "\"\""},
          {"UsbLocId", T::ULong, 0xFF07, "0"},
          {"CanSpeed1", T::UWord, 0xFFFF, "125"},
          {"CanSpeed1User", T::ULong, 0xFFFF, "0"},
          {"ExecuteCommandTimeout", T::ULong, 0xFFFF, "6000"},
          // How the adapter behaves: forced choices, then what was found.
          {"AdapterAnswers", T::ULong, 0xFF07, "0"},
          {"TimeStampSource", T::ULong, 0xFF07, "0"},
          {"ListenOnlyCommand", T::ULong, 0xFF07, "0"},
          {"StatusPollInterval", T::ULong, 0xFFFF, "250"},
          {"CanBitTimingText", T::String, 0xFFFF, "\"\""},
          {"AdapterVersion", T::String, kReadOnly, "\"\""},
          {"AdapterSerial", T::String, kReadOnly, "\"\""},
          {"AdapterAnswersFound", T::ULong, kReadOnly, "0"},
          {"TimeStampSourceFound", T::ULong, kReadOnly, "0"},
          {"ListenOnlyCommandFound", T::ULong, kReadOnly, "0"},
          {"StatusPollFound", T::ULong, kReadOnly, "0"},
          {"NodeStatusPollFound", T::ULong, kReadOnly, "0"},
          {"BusErrors", T::ULong, kReadOnly, "0"},
          {"CanNodeState", T::ULong, kReadOnly, "0"},
          {"TxErrorCount", T::ULong, kReadOnly, "0"},
          {"RxErrorCount", T::ULong, kReadOnly, "0"},
          {"BusLoad", T::ULong, kReadOnly, "0"},
          {"RxMalformed", T::ULong, kReadOnly, "0"},
          {"AdapterDialect", T::String, kReadOnly, "\"\""},
          {"LastCommandFailure", T::ULong, kReadOnly, "0"},
          {"LastCommandLine", T::String, kReadOnly, "\"\""},
          {"LinkOpenFailure", T::ULong, kReadOnly, "0"},
          {"TxWindow", T::ULong, 0xFFFF, "16"},
          {"TxAckMode", T::UByte, 0xFFFF, "0"},
          {"TxAnswerTimeout", T::ULong, 0xFFFF, "500"},
          {"TxDrainTimeout", T::ULong, 0xFFFF, "2000"},
          {"TxSent", T::ULong, kReadOnly, "0"},
          {"TxRefused", T::ULong, kReadOnly, "0"},
          {"TxUnanswered", T::ULong, kReadOnly, "0"},
          {"TxRetried", T::ULong, kReadOnly, "0"}}},
        {"usb transport", UsbVarDefs,
         {{"VendorId", T::Long, 0xFFFF, "1027"},
          {"ProductId", T::Long, 0xFFFF, "24577"},
          {"SerialNr", T::String, 0xFFFF, "\"\""},
          {"BaudRate", T::ULong, 0xFFFF, "57600"},
          {"RxDTimeout", T::ULong, 0xFFFF, "100"},
          {"UsbLocId", T::ULong, 0xFFFF, "0"},
          {"UsbDescription", T::String, 0xFFFF, "\"\""},
          {"UsbDeviceType", T::ULong, 0xFFFF, "5"}}},
        {"serial transport", SerialVarDefs,
         {{"PortNr", T::Long, 0xFFFF, "1"},
          {"DeviceName", T::String, 0xFFFF, "\"\""},
          {"BaudRate", T::ULong, 0xFFFF, "57600"},
          {"RxDTimeout", T::ULong, 0xFFFF, "500"}}},
    };
    // Each table gets an empty list of its own, so entries from one table cannot satisfy another's
    // rows.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // Guards the walk below: if the table's length differs from the row count, the node walk
        // would go out of step, so the case stops here.
        ASSERT_EQ(RowCount(c.defs), static_cast<int>(c.rows.size()));
        // VarListAddDefs returns the number of rows it handled, which on a fresh list equals the
        // table length.
        EXPECT_EQ(VarListAddDefs(list, c.defs), static_cast<int32_t>(c.rows.size()));
        // List order is table order.
        ObjNode *node = list->First;
        for (const auto &row : c.rows) {
            SCOPED_TRACE(row.name);
            ASSERT_NE(node, nullptr);
            EXPECT_STREQ(node->Name, row.name);
            VarEntry *var = VarFromNode(node);
            EXPECT_EQ(var->type, row.type);
            EXPECT_EQ(var->access, row.access);
            // Every entry in these tables is a scalar or string with no list capacity.
            EXPECT_EQ(var->capacity, 0);
            EXPECT_EQ(DefaultAsText(list, row), row.def);
            node = node->Next;
        }
        // Nothing follows the last row, so the list holds no extra entries.
        EXPECT_EQ(node, nullptr);
    }
}

// Reset to 0 by each test before hooks are attached; CountHook only adds to it.
int g_hookRuns = 0;
void CountHook(ObjNode *, void *) { ++g_hookRuns; }

// Loading a table a second time puts back values and access flags without running change hooks. A
// second table then overlays only its own entries.
TEST_F(VarListTest, ReloadRestoresDefaultsWithoutHooks) {
    ASSERT_EQ(VarListAddDefs(list, DriverVarDefs), 16);
    ASSERT_EQ(VarSetAsString("LogFile", "/tmp/x.log", kDrv, list), 0);
    ASSERT_EQ(VarSetAsULong("CanTxDFifoSize", 7, kDrv, list), 0);
    // Access narrowed to one bit, so the reload below must restore the table's 0xFF07.
    Find("LogFile")->access = 0x0001;
    g_hookRuns = 0;
    ObjAddChangeHook(&Find("LogFile")->Node, CountHook, nullptr);
    ObjAddChangeHook(&Find("CanTxDFifoSize")->Node, CountHook, nullptr);

    // Still 16: rows for names already present count as handled.
    EXPECT_EQ(VarListAddDefs(list, DriverVarDefs), 16);
    EXPECT_STREQ(VarGetAsString("LogFile", kDrv, list), "");
    EXPECT_EQ(VarGetAsULong("CanTxDFifoSize", kDrv, list), 32768u);
    EXPECT_EQ(Find("LogFile")->access, 0xFF07u);
    // Both values changed back, yet neither hook ran.
    EXPECT_EQ(g_hookRuns, 0);

    // The extended table on the same list changes the FIFO sizes only.
    EXPECT_EQ(VarListAddDefs(list, ExDriverVarDefs), 11);
    // The extended table sets CanTxDFifoSize from 32768 to its own 2048.
    EXPECT_EQ(VarGetAsULong("CanTxDFifoSize", kDrv, list), 2048u);
    // Lookups ignore case: the lower-case name finds CanRxDFifoSize, now 0 from the extended
    // table.
    EXPECT_EQ(VarGetAsULong("canrxdfifosize", kDrv, list), 0u);
    // Section is absent from the extended table, so the driver table's value stays.
    EXPECT_STREQ(VarGetAsString("SECTION", kDrv, list), "Default");

    // A null list or a null table adds nothing and reports 0.
    EXPECT_EQ(VarListAddDefs(nullptr, DriverVarDefs), 0);
    EXPECT_EQ(VarListAddDefs(list, nullptr), 0);
}

// When a name already exists with another type, VarListAddDefs keeps that entry's type and value
// and resets only its access.
TEST_F(VarListTest, ExistingVariableOfOtherTypeKeepsItsValue) {
    // Access 0x1 shares a bit with the 0xFFFF mask used on the next line, so the set succeeds.
    Create("CanRxDMode", VarType::String, 0, 0x1);
    VarSetAsString("CanRxDMode", "kept", 0xFFFF, list);
    EXPECT_EQ(VarListAddDefs(list, DriverVarDefs), 16);
    VarEntry *var = Find("CanRxDMode");
    EXPECT_EQ(var->type, VarType::String);
    // The table row's access replaces the 0x1 given at creation.
    EXPECT_EQ(var->access, 0xFF07u);
    EXPECT_STREQ(VarGetAsString("CanRxDMode", kDrv, list), "kept");
}

// One access check: the variable's flags, the caller's mask, and whether reads and writes are
// expected to go through.
struct AccessCase {
    uint32_t flags;
    uint32_t mask;
    bool granted;
};

// Every case agrees with the rule that access is granted when flags and mask share a bit. For
// example, 0x0006 with 0x0004 shares 0x0004 and is granted, while 0x0004 with 0x0003 shares
// nothing and is refused. Refusal makes setters return ERR_ACCESS_DENIED, makes number getters
// return 0 and makes string and pointer getters return nullptr.
TEST_F(VarListTest, AccessMask) {
    const AccessCase cases[] = {
        {0xFF07, VAR_MASK_APP, true},    {0xFF01, VAR_MASK_DRIVER, true},  // high byte shared
        {0x0001, VAR_MASK_APP, true},    {0x0001, 0x0002, false},
        {0x0004, 0x0003, false},         {0x0006, 0x0004, true},
        {0x0000, 0xFFFF, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags << " & " << c.mask);
        TearDown();
        SetUp();
        // One variable of each of the three kinds, all with the case's flags, so every accessor
        // family is checked against the same rule.
        Create("N", VarType::ULong, 0, c.flags);
        Create("S", VarType::String, 0, c.flags);
        Create("P", VarType::Pointer, 0, c.flags);
        // Written through the field directly, bypassing access, so a refused getter is seen to
        // return 0 instead of the stored 5.
        Find("N")->value.num = 5;
        int32_t refused = c.granted ? 0 : ERR_ACCESS_DENIED;
        EXPECT_EQ(VarGetAsULong("N", c.mask, list), c.granted ? 5u : 0u);
        EXPECT_EQ(VarSetAsULong("N", 6, c.mask, list), refused);
        // A refused set leaves the stored 5 untouched.
        EXPECT_EQ(Find("N")->value.num, c.granted ? 6u : 5u);
        EXPECT_EQ(VarSetAsString("S", "t", c.mask, list), refused);
        // A granted string read returns a non-null pointer; a refused one returns nullptr.
        EXPECT_EQ(VarGetAsString("S", c.mask, list) != nullptr, c.granted);
        EXPECT_EQ(VarSetAsPointer("P", this, c.mask, list), refused);
        EXPECT_EQ(VarGetAsPointer("P", c.mask, list), c.granted ? this : nullptr);
    }
}

// A count the driver keeps: every caller reads it, only the driver writes it.
TEST_F(VarListTest, ReadOnlyVariableIsWrittenByTheDriverAlone) {
    // Full access plus the read-only bit: reads follow the mask as usual, writes are accepted only
    // with the driver's mask.
    Create("N", VarType::ULong, 0, 0xFFFF | VAR_ACCESS_READ_ONLY);
    for (uint32_t mask : {VAR_MASK_APP, VAR_MASK_OPEN}) {
        SCOPED_TRACE(testing::Message() << std::hex << mask);
        EXPECT_EQ(VarSetAsULong("N", 7, mask, list), ERR_ACCESS_DENIED);
        // The read is granted; it gives 0 because the refused write stored nothing.
        EXPECT_EQ(VarGetAsULong("N", mask, list), 0u);
    }
    // The same value slot accepts the driver's write, and the application's mask then reads it
    // back.
    EXPECT_EQ(VarSetAsULong("N", 9, VAR_MASK_DRIVER, list), 0);
    EXPECT_EQ(VarGetAsULong("N", VAR_MASK_APP, list), 9u);
}

// Each width's setter replaces only its own low bytes of a ULong variable, and each getter reads
// only its width, sign-extended for the signed ones.
TEST_F(VarListTest, NumericAccessorsUseTheirOwnWidth) {
    Create("V", VarType::ULong);
    VarSetAsULong("V", 0x5678, kDrv, list);
    // Only the low byte changes: 0x5678 becomes 0x56AB.
    VarSetAsUByte("V", 0xAB, kDrv, list);
    EXPECT_EQ(VarGetAsULong("V", kDrv, list), 0x56ABu);
    VarSetAsULong("V", 0x0123, kDrv, list);
    EXPECT_EQ(VarGetAsUByte("V", kDrv, list), 0x23);
    VarSetAsULong("V", 131075, kDrv, list);
    VarSetAsUWord("V", 1, kDrv, list);
    // 131075 is 0x20003; the word setter replaces the low 16 bits with 1, giving 0x20001 = 131073.
    EXPECT_EQ(VarGetAsULong("V", kDrv, list), 131073u);
    VarSetAsULong("V", 0x1234FFFE, kDrv, list);
    // The low byte 0xFE read as signed is -2; the low word 0xFFFE gives -2 as well.
    EXPECT_EQ(VarGetAsByte("V", kDrv, list), -2);
    EXPECT_EQ(VarGetAsWord("V", kDrv, list), -2);
    EXPECT_EQ(VarGetAsLong("V", kDrv, list), 0x1234FFFE);
    // -1 as a byte is 0xFF in the low byte: 0x1234FFFE becomes 0x1234FFFF.
    VarSetAsByte("V", -1, kDrv, list);
    EXPECT_EQ(VarGetAsULong("V", kDrv, list), 0x1234FFFFu);
    // -32768 is 0x8000 in the low word, so the upper half 0x1234 stays.
    VarSetAsWord("V", -32768, kDrv, list);
    EXPECT_EQ(VarGetAsULong("V", kDrv, list), 0x12348000u);
    VarSetAsLong("V", -1, kDrv, list);
    EXPECT_EQ(VarGetAsULong("V", kDrv, list), 0xFFFFFFFFu);
}

// Unknown names make setters return -1 and getters return 0 or nullptr. A null name reads 0. With
// a null list, setters report 0 and getters still return nothing.
TEST_F(VarListTest, MissingVariableOrList) {
    VarListAddDefs(list, DriverVarDefs);
    EXPECT_EQ(VarSetAsULong("NoSuch", 1, kDrv, list), -1);
    EXPECT_EQ(VarSetAsString("NoSuch", "x", kDrv, list), -1);
    EXPECT_EQ(VarGetAsULong("NoSuch", kDrv, list), 0u);
    EXPECT_EQ(VarGetAsString("NoSuch", kDrv, list), nullptr);
    // A null name is handled like an unknown one: the getter gives 0.
    EXPECT_EQ(VarGetAsULong(nullptr, kDrv, list), 0u);
    EXPECT_EQ(VarSetAsULong("LogFlags", 1, kDrv, nullptr), 0);
    EXPECT_EQ(VarGetAsULong("LogFlags", kDrv, nullptr), 0u);
    EXPECT_EQ(VarGetAsStringCopy("LogFile", kDrv, nullptr), nullptr);
}

// An accessor of another kind neither reads nor writes the value slot.
TEST_F(VarListTest, OtherKindIsRefused) {
    // One variable of each storage kind. The list and block are made with a capacity, so each owns
    // storage whose address is saved below.
    Create("Text", VarType::String);
    Create("Num", VarType::ULong);
    Create("Ptr", VarType::Pointer);
    Create("List", VarType::UWordList, 4);
    Create("Blk", VarType::Block, 8);
    VarSetAsString("Text", "abc", kDrv, list);
    VarSetAsULong("Num", 77, kDrv, list);
    VarSetAsPointer("Ptr", this, kDrv, list);
    // The list's and block's storage addresses, kept to show later that wrong-kind calls never
    // replace them.
    void *listStorage = Find("List")->value.ptr;
    void *blockStorage = Find("Blk")->value.ptr;
    g_hookRuns = 0;
    for (const char *name : {"Text", "Num", "Ptr", "List", "Blk"})
        ObjAddChangeHook(&Find(name)->Node, CountHook, nullptr);

    // Number accessors are refused on every non-number variable: set returns -1, get returns 0.
    for (const char *name : {"Text", "Ptr", "List", "Blk"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(VarSetAsULong(name, 1, kDrv, list), -1);
        EXPECT_EQ(VarSetAsUByte(name, 1, kDrv, list), -1);
        EXPECT_EQ(VarGetAsULong(name, kDrv, list), 0u);
        EXPECT_EQ(VarGetAsByte(name, kDrv, list), 0);
    }
    // String accessors are refused on non-strings, including the copying getter.
    for (const char *name : {"Num", "Ptr", "List", "Blk"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(VarSetAsString(name, "x", kDrv, list), -1);
        EXPECT_EQ(VarGetAsString(name, kDrv, list), nullptr);
        EXPECT_EQ(VarGetAsStringCopy(name, kDrv, list), nullptr);
    }
    // Pointer accessors are refused on non-pointers; setting nullptr shows no write happens even
    // when the value is null.
    for (const char *name : {"Text", "Num", "List", "Blk"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(VarSetAsPointer(name, nullptr, kDrv, list), -1);
        EXPECT_EQ(VarGetAsPointer(name, kDrv, list), nullptr);
    }
    EXPECT_STREQ(VarGetAsString("Text", kDrv, list), "abc");
    EXPECT_EQ(VarGetAsULong("Num", kDrv, list), 77u);
    EXPECT_EQ(VarGetAsPointer("Ptr", kDrv, list), this);
    EXPECT_EQ(Find("List")->value.ptr, listStorage);
    EXPECT_EQ(Find("Blk")->value.ptr, blockStorage);
    // No refused call counts as a change.
    EXPECT_EQ(g_hookRuns, 0);

    uint32_t number = 5;
    // The typed store checks the requested type against the variable's and returns -1 on mismatch,
    // as does the block setter on a string.
    EXPECT_EQ(VarSetTyped(Find("Text"), VarType::ULong, &number), -1);
    EXPECT_EQ(VarSetTyped(Find("Num"), VarType::String, "5"), -1);
    EXPECT_EQ(VarSetBlock(Find("Text"), "ab", 2), -1);
}

// A setter run against a fresh list with hooks on LogFlags and LogFile, and how many hook runs it
// should cause.
struct HookCase {
    const char *what;
    int32_t (*set)(ObjList *list);
    int expectedRuns;
};

// Hooks run only when a set actually changes the stored value, never for an equal value or a
// refused call. The refused case adds 17 to the setter's result, so the shared check for 0 holds
// only when the refusal returns -17.
TEST_F(VarListTest, ChangeHooksRunOncePerChange) {
    const HookCase cases[] = {
        {"same number", [](ObjList *l) { return VarSetAsULong("LogFlags", 0, kDrv, l); }, 0},
        {"new number", [](ObjList *l) { return VarSetAsULong("LogFlags", 3, kDrv, l); }, 1},
        {"same low byte", [](ObjList *l) { return VarSetAsUByte("LogFlags", 0, kDrv, l); }, 0},
        {"same text", [](ObjList *l) { return VarSetAsString("LogFile", "", kDrv, l); }, 0},
        {"new text", [](ObjList *l) { return VarSetAsString("LogFile", "a.log", kDrv, l); }, 1},
        {"null text", [](ObjList *l) { return VarSetAsString("LogFile", nullptr, kDrv, l); }, 1},
        {"null text twice",
         [](ObjList *l) {
             // The first null replaces the default empty string and counts as a change; the second
             // finds null already stored and runs nothing.
             VarSetAsString("LogFile", nullptr, kDrv, l);
             return VarSetAsString("LogFile", nullptr, kDrv, l);
         },
         1},
        {"refused", [](ObjList *l) { return VarSetAsULong("LogFlags", 3, 0x0002, l) + 17; }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        VarListAddDefs(list, DriverVarDefs);
        // Narrowed to 0x0004 so that the refused case's mask 0x0002 shares no bit with it.
        Find("LogFlags")->access = 0x0004;
        g_hookRuns = 0;
        ObjAddChangeHook(&Find("LogFlags")->Node, CountHook, nullptr);
        ObjAddChangeHook(&Find("LogFile")->Node, CountHook, nullptr);
        // Every case except the refused one is expected to succeed.
        EXPECT_EQ(c.set(list), 0);
        EXPECT_EQ(g_hookRuns, c.expectedRuns);
    }
}

// A hook may use the list it belongs to, from another thread too: the
// setter has released the list lock before the hooks run.
void ReadFromOtherThread(ObjNode *node, void *user) {
    // The hook finds its list through the node, not through the test fixture.
    ObjList *list = node->List;
    uint32_t seen = 0;
    // A second thread reads the same variable; if the setter still held the list lock, this read
    // could wait on it and the join below would not return.
    std::thread reader([&] { seen = VarGetAsULong("LogFlags", kDrv, list); });
    reader.join();
    *static_cast<uint32_t *>(user) = seen;
}

// The hook runs after the new value is stored and after the lock is released: the other thread's
// read sees 42.
TEST_F(VarListTest, HooksRunWithoutTheLock) {
    VarListAddDefs(list, DriverVarDefs);
    uint32_t seen = 0;
    ObjAddChangeHook(&Find("LogFlags")->Node, ReadFromOtherThread, &seen);
    EXPECT_EQ(VarSetAsULong("LogFlags", 42, kDrv, list), 0);
    EXPECT_EQ(seen, 42u);
}

// VarGetAsStringCopy returns separate memory that the caller frees with MemFree, and later sets do
// not change it.
TEST_F(VarListTest, StringCopyBelongsToCaller) {
    VarListAddDefs(list, DriverVarDefs);
    char *copy = VarGetAsStringCopy("Section", kDrv, list);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "Default");
    // The copy is a different buffer from the one the plain getter returns.
    EXPECT_NE(copy, VarGetAsString("Section", kDrv, list));
    VarSetAsString("Section", "Other", kDrv, list);
    // Setting a new value leaves the earlier copy's text unchanged.
    EXPECT_STREQ(copy, "Default");
    MemFree(copy);
    VarSetAsString("Section", nullptr, kDrv, list);
    // A null string value gives a null copy, not an empty one.
    EXPECT_EQ(VarGetAsStringCopy("Section", kDrv, list), nullptr);
}

// Storage kinds allocate zeroed memory sized by capacity, creation refuses bad input, and the
// typed store reports whether it changed anything.
TEST_F(VarListTest, StorageKindsAndTypedStore) {
    struct {
        VarType type;
        int32_t capacity;
        // Bytes the storage is expected to hold: capacity times element size, where each range
        // counts as two elements. For example, three ULong ranges take 3 * 2 * 4 = 24 bytes.
        size_t bytes;
    } const kinds[] = {
        {VarType::ByteList, 3, 3},      {VarType::UWordList, 4, 8},   {VarType::LongList, 2, 8},
        {VarType::ByteRanges, 2, 4},    {VarType::WordRanges, 2, 8},  {VarType::ULongRanges, 3, 24},
        {VarType::Block, 5, 5},
    };
    // Names V0, V1 and so on; V1 is the UWord list and V6 the block used further down.
    int i = 0;
    for (const auto &k : kinds) {
        std::string name = "V" + std::to_string(i++);
        VarEntry *var = Create(name.c_str(), k.type, k.capacity);
        ASSERT_NE(var, nullptr);
        EXPECT_EQ(var->capacity, k.capacity);
        EXPECT_EQ(var->count, 0);
        ASSERT_NE(var->value.ptr, nullptr);
        // Only the expected byte count is compared, and all of it must be zero on creation.
        std::vector<uint8_t> zero(k.bytes, 0);
        EXPECT_EQ(std::memcmp(var->value.ptr, zero.data(), k.bytes), 0);
    }
    // V0 exists already, so a second create under that name fails whatever the type.
    EXPECT_EQ(Create("V0", VarType::ULong), nullptr);      // name taken
    // The cast type value is refused.
    EXPECT_EQ(Create("Bad", static_cast<VarType>(19)), nullptr);
    EXPECT_EQ(Create("Neg", VarType::Block, -1), nullptr);
    // A refused create leaves nothing behind under its name.
    EXPECT_EQ(Find("Neg"), nullptr);

    VarEntry *block = Find("V6");
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    // VarSetTyped returns 1 when the bytes changed and 0 when the same data is stored again.
    EXPECT_EQ(VarSetTyped(block, VarType::Block, data), 1);
    EXPECT_EQ(VarSetTyped(block, VarType::Block, data), 0);
    EXPECT_EQ(std::memcmp(block->value.ptr, data, 5), 0);
    // A short block is zero-filled behind its bytes.
    EXPECT_EQ(VarSetBlock(block, "ab", 2), 1);
    // "ab" fills the first two bytes and the other three are cleared, not left from the earlier 3,
    // 4, 5.
    EXPECT_EQ(std::memcmp(block->value.ptr, "ab\0\0\0", 5), 0);

    uint16_t word = 0x1234;
    VarEntry *uword = Create("W", VarType::UWord);
    EXPECT_EQ(VarSetTyped(uword, VarType::UWord, &word), 1);
    EXPECT_EQ(VarSetTyped(uword, VarType::UWord, &word), 0);
    EXPECT_EQ(VarGetAsUWord("W", kDrv, list), 0x1234);
    // List kinds have no typed store, so the call reports 0, not an error.
    EXPECT_EQ(VarSetTyped(Find("V1"), VarType::UWordList, &word), 0);  // no typed store

    // Release frees what the variable owns; the pointer is never freed.
    VarEntry *ptr = Create("P", VarType::Pointer);
    VarSetAsPointer("P", &word, kDrv, list);
    // Releasing a pointer variable leaves the pointed-to object alone and the field unchanged.
    VarRelease(&ptr->Node);
    EXPECT_EQ(ptr->value.ptr, &word);
    VarRelease(&block->Node);
    // Releasing a block frees its storage and nulls the field.
    EXPECT_EQ(block->value.ptr, nullptr);
}

}  // namespace

// What the driver found out (an adapter's answers) is shown to every caller
// and written by the driver alone: neither the application's setters, the
// open's parameter list nor any option string change it.
TEST_F(VarListTest, ReadOnlyVariablesAreWrittenOnlyByTheDriver) {
    // A one-row table ended by a null-name row. The read-only bit is set on top of 0xFF07.
    const VarDef defs[] = {{"Found", VarType::ULong, 0, 0xFF07 | VAR_ACCESS_READ_ONLY, nullptr},
                           {nullptr, VarType::Byte, 0, 0, nullptr}};
    // The terminator row is not counted.
    ASSERT_EQ(VarListAddDefs(list, defs), 1);
    EXPECT_EQ(VarSetAsULong("Found", 2, VAR_MASK_APP, list), ERR_ACCESS_DENIED);
    EXPECT_EQ(VarSetAsULong("Found", 2, VAR_MASK_OPEN, list), ERR_ACCESS_DENIED);
    EXPECT_EQ(VarSetAsULong("Found", 2, VAR_MASK_DRIVER, list), 0);
    EXPECT_EQ(VarGetAsULong("Found", VAR_MASK_APP, list), 2u);
    // Text setting is refused even with the driver's mask, while the driver's numeric setter above
    // was accepted; the value stays 2.
    EXPECT_EQ(VarSetFromText("Found", "5", VAR_MASK_DRIVER, list), ERR_ACCESS_DENIED);
    EXPECT_EQ(VarGetAsULong("Found", VAR_MASK_DRIVER, list), 2u);
}
