// The command engine of a device: the main thread that alone talks to the
// adapter, the mailbox through which application threads hand it mode
// commands, the SLCAN command lines and the publication of status changes.
#pragma once

#include <cstdint>

#include "slcan/mailbox.h"

struct SlcanDevice;

// Command codes of the mode commands.
constexpr int32_t CMD_STOP = 4;
constexpr int32_t CMD_START = 5;
constexpr int32_t CMD_RESET = 6;
constexpr int32_t CMD_KEEP = 12;
constexpr int32_t CMD_LISTEN = 14;
constexpr int32_t CMD_START_ALT = 15;
// The open's own command: closes the adapter's channel ("C") and asks who
// it is ("V", "N").
constexpr int32_t CMD_PROBE = 100;

// FIFO command bits of SlcanCmdRec.FifoCmd.
constexpr uint16_t FIFO_CMD_RX_RESET = 0x0001;
constexpr uint16_t FIFO_CMD_RX_CLEAR = 0x0002;
constexpr uint16_t FIFO_CMD_TX_RESET = 0x0004;
constexpr uint16_t FIFO_CMD_TX_CLEAR = 0x0008;

// Event bits of the main thread's event object.
constexpr uint32_t SLCAN_EV_COMMAND = 0x1;   // a command is pending
constexpr uint32_t SLCAN_EV_TRANSMIT = 0x2;  // frames were queued for sending

// The command code for a CanSetMode mode 0..5, or -1 for any other mode.
int32_t SlcanModeToCommand(uint32_t mode);

// Hands a command to the main thread and returns its result: 0 when the
// main thread is not running, -26 when the mailbox stayed taken, -27 when the
// command did not finish within ExecuteCommandTimeout, else the result of the
// command (0 or -1). -1 for no device.
int32_t SlcanExecuteCommand(SlcanDevice *device, int32_t code, const void *record, int32_t size);

// Wakes the main thread of a running device after frames were queued for it,
// so the first frame leaves at once rather than at the next loop turn.
void SlcanNotifyTransmit(SlcanDevice *device);

// The main thread's function (argument: the device).
void SlcanMainLoop(void *device);

// Sends one command line (letter, optional argument of at most 12
// characters, CR) and waits for the adapter's answer (SlcanCommandLine):
// 0 when it was taken, -1 on BEL, silence of an answering adapter or a
// failed write.
int32_t SlcanCommand(SlcanDevice *device, char letter, const char *argument);
// The bit-rate line for CanSpeed1 (kbit/s) and CanSpeed1User into line
// (room for 16 characters, without CR); -1 when the rate is not in the table.
int32_t SlcanBitRateLine(uint16_t speed, uint32_t user, char *line, uint32_t size);
void SlcanApplyFifoCommand(SlcanDevice *device, const SlcanCmdRec *record);
void SlcanPublishStatus(SlcanDevice *device);
