// Each table ends with a row without a name.
#include "config/vardefs.h"

#include "zepslcan.h"

namespace {

// One static constant per default value, so a row can point at a value of
// its type's width.
template <typename T, T V>
constexpr T kDef = V;

template <uint32_t V>
constexpr const void *ULong = &kDef<uint32_t, V>;
template <int32_t V>
constexpr const void *Long = &kDef<int32_t, V>;
template <uint16_t V>
constexpr const void *UWord = &kDef<uint16_t, V>;
template <uint8_t V>
constexpr const void *UByte = &kDef<uint8_t, V>;

constexpr uint32_t A07 = 0xFF07;  // application, open list and driver
constexpr uint32_t A01 = 0xFF01;  // application only
constexpr uint32_t AFF = 0xFFFF;  // every caller
constexpr uint32_t ARO = AFF | VAR_ACCESS_READ_ONLY;  // every caller reads, the driver alone writes

constexpr VarDef kEnd = {nullptr, VarType::Byte, 0, 0, nullptr};

// FIFO sizes in frames. For the drivers 0 means "no FIFO of this kind", for
// a device "the driver's size". A larger value than the limit is taken as
// the limit (option strings) or refused (typed setters).
constexpr uint32_t kFifoMax = CAN_FIFO_SIZE_MAX;

}  // namespace

const VarDef DriverVarDefs[] = {
    {"CanRxDFifoSize", VarType::ULong, 0, A07, ULong<2048>, 0, kFifoMax},
    {"CanTxDFifoSize", VarType::ULong, 0, A07, ULong<32768>, 0, kFifoMax},
    {"CanRxDMode", VarType::UByte, 0, A07, UByte<0>},
    {"CanRxDBufferSize", VarType::ULong, 0, A07, ULong<50>},
    {"CanCallThread", VarType::UByte, 0, A07, UByte<1>},
    {"CallThreadPriority", VarType::ULong, 0, A07, ULong<2>},
    {"MinEventSleepTime", VarType::ULong, 0, A01, ULong<5>},
    {"Hardware", VarType::UByte, 0, A07, UByte<0>},
    {"CfgFile", VarType::String, 0, A07, ""},
    {"Section", VarType::String, 0, A07, "Default"},
    {"LogFile", VarType::String, 0, A07, ""},
    {"LogFlags", VarType::ULong, 0, A07, ULong<0>},
    {"AutoConnect", VarType::UByte, 0, AFF, UByte<0>},
    {"AutoReopen", VarType::UByte, 0, AFF, UByte<0>},
    {"UsbIds", VarType::String, 0, A07, ""},
    {"DevListDetails", VarType::UByte, 0, A07, UByte<0>},
    kEnd,
};

const VarDef ExDriverVarDefs[] = {
    {"CanRxDFifoSize", VarType::ULong, 0, A07, ULong<0>, 0, kFifoMax},
    {"CanTxDFifoSize", VarType::ULong, 0, A07, ULong<2048>, 0, kFifoMax},
    {"CanRxDMode", VarType::UByte, 0, A07, UByte<0>},
    {"CanRxDBufferSize", VarType::ULong, 0, A07, ULong<50>},
    {"CanCallThread", VarType::UByte, 0, A07, UByte<1>},
    {"CallThreadPriority", VarType::ULong, 0, A07, ULong<2>},
    {"MinEventSleepTime", VarType::ULong, 0, A01, ULong<5>},
    {"LogFile", VarType::String, 0, A07, ""},
    {"LogFlags", VarType::ULong, 0, A07, ULong<0>},
    {"UsbIds", VarType::String, 0, A07, ""},
    {"DevListDetails", VarType::UByte, 0, A07, UByte<0>},
    kEnd,
};

const VarDef DeviceVarDefs[] = {
    {"MainThreadPriority", VarType::ULong, 0, A07, ULong<3>},
    {"TimeStampMode", VarType::ULong, 0, A07, ULong<0>},
    {"CanRxDFifoSize", VarType::ULong, 0, A07, ULong<0>, 0, kFifoMax},
    {"CanTxDFifoSize", VarType::ULong, 0, A07, ULong<0>, 0, kFifoMax},
    {"ComDrvType", VarType::Long, 0, A07, Long<1>},
    {"Port", VarType::Long, 0, A07, Long<1>},
    {"DeviceName", VarType::String, 0, A07, ""},
    {"BaudRate", VarType::ULong, 0, A07, ULong<0>},
    {"VendorId", VarType::Long, 0, A07, Long<0>},
    {"ProductId", VarType::Long, 0, A07, Long<0>},
    {"Snr", VarType::String, 0, A07, ""},
    {"UsbLocId", VarType::ULong, 0, A07, ULong<0>},
    {"CanSpeed1", VarType::UWord, 0, AFF, UWord<125>},
    {"CanSpeed1User", VarType::ULong, 0, AFF, ULong<0>},
    {"ExecuteCommandTimeout", VarType::ULong, 0, AFF, ULong<6000>},
    // How the adapter behaves. A force row's 0 lets the driver learn it at
    // open and start; the read-only rows show what it found (0: not yet).
    {"AdapterAnswers", VarType::ULong, 0, A07, ULong<0>},         // 1 yes, 2 no: commands paced
    // 1 adapter ("Z" must be taken), 2 PC, 3 adapter where "Z" is taken, else PC
    {"TimeStampSource", VarType::ULong, 0, A07, ULong<0>},
    {"ListenOnlyCommand", VarType::ULong, 0, A07, ULong<0>},      // 1 "L", 2 "M1" + "O"
    {"StatusPollInterval", VarType::ULong, 0, AFF, ULong<250>},   // ms between "F" polls; 0 none
    {"CanBitTimingText", VarType::String, 0, AFF, ""},            // sent as it is instead of S/s
    {"AdapterVersion", VarType::String, 0, ARO, ""},              // answer to "V"
    {"AdapterSerial", VarType::String, 0, ARO, ""},               // answer to "N"
    {"AdapterAnswersFound", VarType::ULong, 0, ARO, ULong<0>},
    {"TimeStampSourceFound", VarType::ULong, 0, ARO, ULong<0>},
    {"ListenOnlyCommandFound", VarType::ULong, 0, ARO, ULong<0>},
    {"StatusPollFound", VarType::ULong, 0, ARO, ULong<0>},        // 1 answers "F", 2 does not
    {"NodeStatusPollFound", VarType::ULong, 0, ARO, ULong<0>},    // 1 answers "f", 2 does not
    // The bus as the adapter tells it: status lines with the bus-error flag,
    // and where "f" is answered the controller's state (1 error-active, 2
    // error-passive, 3 bus-off; 0 not told), its error counters and the bus
    // load in percent.
    {"BusErrors", VarType::ULong, 0, ARO, ULong<0>},
    {"CanNodeState", VarType::ULong, 0, ARO, ULong<0>},
    {"TxErrorCount", VarType::ULong, 0, ARO, ULong<0>},
    {"RxErrorCount", VarType::ULong, 0, ARO, ULong<0>},
    {"BusLoad", VarType::ULong, 0, ARO, ULong<0>},
    {"RxMalformed", VarType::ULong, 0, ARO, ULong<0>},            // frame lines dropped as malformed
    {"AdapterDialect", VarType::String, 0, ARO, ""},              // the found choices in words
    {"LastCommandFailure", VarType::ULong, 0, ARO, ULong<0>},     // 1 refused, 2 no answer, 3 link, 4 setting
    {"LastCommandLine", VarType::String, 0, ARO, ""},             // the line that failed
    {"LinkOpenFailure", VarType::ULong, 0, ARO, ULong<0>},        // 1 not found, 2 in use, 3 denied, 4 other
    // The transmit path: frames in flight, answers, drain, and its counts.
    {"TxWindow", VarType::ULong, 0, AFF, ULong<16>},
    {"TxAckMode", VarType::UByte, 0, AFF, UByte<0>},
    {"TxAnswerTimeout", VarType::ULong, 0, AFF, ULong<500>},
    {"TxDrainTimeout", VarType::ULong, 0, AFF, ULong<2000>},
    {"TxSent", VarType::ULong, 0, ARO, ULong<0>},
    {"TxRefused", VarType::ULong, 0, ARO, ULong<0>},
    {"TxUnanswered", VarType::ULong, 0, ARO, ULong<0>},
    {"TxRetried", VarType::ULong, 0, ARO, ULong<0>},              // refused for a full queue, sent again
    kEnd,
};

const VarDef UsbVarDefs[] = {
    {"VendorId", VarType::Long, 0, AFF, Long<0x0403>},
    {"ProductId", VarType::Long, 0, AFF, Long<0x6001>},
    {"SerialNr", VarType::String, 0, AFF, ""},
    {"BaudRate", VarType::ULong, 0, AFF, ULong<57600>},
    {"RxDTimeout", VarType::ULong, 0, AFF, ULong<100>},
    {"UsbLocId", VarType::ULong, 0, AFF, ULong<0>},
    {"UsbDescription", VarType::String, 0, AFF, ""},
    {"UsbDeviceType", VarType::ULong, 0, AFF, ULong<5>},
    kEnd,
};

const VarDef SerialVarDefs[] = {
    {"PortNr", VarType::Long, 0, AFF, Long<1>},
    {"DeviceName", VarType::String, 0, AFF, ""},
    {"BaudRate", VarType::ULong, 0, AFF, ULong<57600>},
    {"RxDTimeout", VarType::ULong, 0, AFF, ULong<500>},
    kEnd,
};
