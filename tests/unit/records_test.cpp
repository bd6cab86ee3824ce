/*
 * Checks CanErrorText byte for byte: codes 0 and above give "Ok", and negative codes past the
 * table give one fallback text. It also checks the three status name functions, including their
 * fallback name. A global device slot table is reset around each test. Those tests check how
 * registration hands out indexes, how lookup reads only the slot bits, how a full table refuses,
 * and that concurrent registration gives distinct slots.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"

namespace {

struct TextCase {
    int32_t code;
    const char *text;
};

// Byte for byte, Latin-1 (umlauts and sharp s as single bytes).
TEST(CanErrorText, EveryCodeLatin1)
{
    // Both 0 and a positive code give "Ok". -29, -1000 and INT32_MIN all fall back to the same
    // text.
    const TextCase cases[] = {
        {0, "Ok"},
        {5, "Ok"},
        {-1, "Treiber nicht Initialisiert"},
        {-2, "Es wurden ungueltige Parameter Werte uebergeben"},
        {-3, "Ungueltiger Index-Wert"},
        {-4, "Ungueltiger CAN-Kanal"},
        {-5, "Allgemeiner Fehler"},
        {-6, "In das Fifo kann nicht geschrieben werden"},
        {-7, "Der Puffer kann nicht geschrieben werden"},
        {-8, "Das Fifo kann icht gelesen werden"},
        {-9, "Der Puffer kann nicht gelesen werden"},
        {-10, "Variable nicht gefunden"},
        {-11, "Lesen der Variable nicht erlaubt"},
        {-12, "Lesepuffer f\xFCr Variable zu klein"},
        {-13, "Schreiben der Variable nicht erlaubt"},
        {-14, "Der zu schreibende String/Stream ist zu gro\xDF"},
        {-15, "Min Wert unterschritten"},
        {-16, "Max Wert \xFC" "berschritten"},
        {-17, "Zugriff verweigert"},
        {-18, "Ung\xFCltiger Wert f\xFCr CAN-Speed"},
        {-19, "Ung\xFCltiger Wert f\xFCr Baudrate"},
        {-20, "Value nicht gesetzt"},
        {-21, "Keine Verbindung zur Hardware"},
        {-22, "Kommunikationsfehler zur Hardware"},
        {-23, "Hardware sendet falsche Anzahl Parameter"},
        {-24, "Zu wenig Arbeitsspeicher"},
        {-25, "Das System kann die ben\xF6tigten Resourcen nicht bereitstellen"},
        {-26, "Ein System-CALL kehrt mit einen Fehler zur\xFC" "ck"},
        {-27, "Der Main-Thread ist besch\xE4" "ftigt"},
        {-28, "User Allocierter Speicher nicht gefunden"},
        {-29, "Unbekannter Fehler"},
        {-1000, "Unbekannter Fehler"},
        {INT32_MIN, "Unbekannter Fehler"},
    };
    // Comparing as std::string makes every byte count, including the single-byte Latin-1
    // characters.
    for (const auto &c : cases)
        EXPECT_EQ(std::string(CanErrorText(c.code)), std::string(c.text)) << "code " << c.code;
    // Spot check of the raw bytes: no UTF-8 sneaked in.
    EXPECT_EQ(std::strlen(CanErrorText(-12)), std::strlen("Lesepuffer fuer Variable zu klein") - 1);
}

struct NameCase {
    // A function pointer lets one table cover all three name functions.
    const char *(*name)(int32_t);
    int32_t value;
    const char *text;
};

// Values past either end of a table, negative or too large, give "UNBEKANNT".
TEST(StatusNames, TablesAndUnknown)
{
    const NameCase cases[] = {
        {DrvStatusName, 0, "NOT_LOAD"},     {DrvStatusName, 1, "NOT_INIT"},   {DrvStatusName, 2, "INIT"},
        {DrvStatusName, 3, "PORT_NOT_OPEN"}, {DrvStatusName, 4, "PORT_OPEN"}, {DrvStatusName, 5, "DEVICE_FOUND"},
        {DrvStatusName, 6, "CAN_OPEN"},     {DrvStatusName, 7, "CAN_RUN_TX"}, {DrvStatusName, 8, "CAN_RUN"},
        {DrvStatusName, 9, "UNBEKANNT"},    {DrvStatusName, -1, "UNBEKANNT"},
        {CanStatusName, 0, "OK"},           {CanStatusName, 1, "ERROR"},      {CanStatusName, 2, "WARNING"},
        {CanStatusName, 3, "PASSIV"},       {CanStatusName, 4, "BUS_OFF"},    {CanStatusName, 5, "UNBEKANNT"},
        {CanStatusName, 7, "UNBEKANNT"},    {CanStatusName, 255, "UNBEKANNT"},
        {FifoStatusName, 0, "OK"},          {FifoStatusName, 1, "HW_OVERRUN"}, {FifoStatusName, 2, "SW_OVERRUN"},
        {FifoStatusName, 3, "HW_SW_OVERRUN"}, {FifoStatusName, 4, "UNBEKANNT"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.name(c.value), c.text) << c.value;
}

// Devices are only ever named by pointer here; the table never looks inside.
SlcanDevice *FakeDevice(int n)
{
    // The pointers are distinct for each n and are never dereferenced. n must stay below 64, and
    // the concurrent test uses up to kDeviceSlots + 3.
    static char storage[64];
    return reinterpret_cast<SlcanDevice *>(&storage[n]);
}

class DeviceSlotTest : public ::testing::Test {
protected:
    // The slot table is global, so it is reset both before and after each test to keep slots from
    // leaking between tests.
    void SetUp() override { DeviceSlotsReset(); }
    void TearDown() override { DeviceSlotsReset(); }
};

TEST_F(DeviceSlotTest, FirstFreeSlotAndReuse)
{
    // Slot n appears in the index as n times 0x00100000. Slot 2 is therefore 0x00200000.
    EXPECT_EQ(RegisterDeviceSlot(FakeDevice(0)), 0x00000000u);
    EXPECT_EQ(RegisterDeviceSlot(FakeDevice(1)), 0x00100000u);
    EXPECT_EQ(RegisterDeviceSlot(FakeDevice(2)), 0x00200000u);
    // Registering again finds the device's own slot.
    EXPECT_EQ(RegisterDeviceSlot(FakeDevice(1)), 0x00100000u);
    UnregisterDeviceSlot(FakeDevice(1));
    EXPECT_EQ(DeviceSlotGet(0x00100000u), nullptr);
    // After the unregister, the lowest free slot, slot 1, goes to the new device.
    EXPECT_EQ(RegisterDeviceSlot(FakeDevice(3)), 0x00100000u);
}

TEST_F(DeviceSlotTest, LookupUsesOnlySlotBits)
{
    ASSERT_EQ(RegisterDeviceSlot(FakeDevice(0)), 0u);
    ASSERT_EQ(RegisterDeviceSlot(FakeDevice(1)), 0x00100000u);
    EXPECT_EQ(DeviceSlotGet(0x00000000u), FakeDevice(0));
    // 0x0310FFFF carries slot 1 in its slot bits and still resolves to device 1. Slot 5 was never
    // registered, so it gives null.
    EXPECT_EQ(DeviceSlotGet(0x0310FFFFu), FakeDevice(1));  // flags, channel and sub-index ignored
    EXPECT_EQ(DeviceSlotGet(0x00500000u), nullptr);
}

TEST_F(DeviceSlotTest, FullTableRefusesAndHandsOutNoUsedIndex)
{
    // Slots fill in order, and each index matches CAN_INDEX_OF_SLOT for its slot.
    for (int i = 0; i < kDeviceSlots; ++i)
        ASSERT_EQ(RegisterDeviceSlot(FakeDevice(i)), CAN_INDEX_OF_SLOT(i));
    // Once every slot is taken, a new device gets CAN_INDEX_INVALID, and the existing entries stay
    // as they were.
    EXPECT_EQ(RegisterDeviceSlot(FakeDevice(16)), CAN_INDEX_INVALID);
    for (int i = 0; i < kDeviceSlots; ++i)
        EXPECT_EQ(DeviceSlotGet(CAN_INDEX_OF_SLOT(i)), FakeDevice(i));
    // A null device is refused even though it has no slot.
    EXPECT_EQ(RegisterDeviceSlot(nullptr), CAN_INDEX_INVALID);
}

TEST_F(DeviceSlotTest, ConcurrentCreationGivesDistinctSlots)
{
    // Four threads more than there are slots register at once. Exactly kDeviceSlots distinct
    // indexes are handed out and exactly four threads are refused.
    std::vector<uint32_t> got(kDeviceSlots + 4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = RegisterDeviceSlot(FakeDevice(static_cast<int>(i))); });
    for (auto &t : threads)
        t.join();
    std::set<uint32_t> valid;
    int refused = 0;
    for (uint32_t index : got) {
        if (index == CAN_INDEX_INVALID)
            ++refused;
        else
            EXPECT_TRUE(valid.insert(index).second) << std::hex << index << " handed out twice";
    }
    EXPECT_EQ(valid.size(), static_cast<size_t>(kDeviceSlots));
    EXPECT_EQ(refused, 4);
}

}  // namespace
