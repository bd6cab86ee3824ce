// The interface arguments of dump in candump's form: "[NAME=]ADAPTER" followed
// by comma-separated filters ("ID:MASK", "ID~MASK", "#ERRMASK", "j").
//
// A filter compares the frame's identifier the way SocketCAN does: with the
// extended-frame flag in bit 31 and the remote flag in bit 30, so that
// "123:7FF" takes identifier 123 of either kind and "123:C00007FF" only
// standard data frames. Eight identifier digits set the extended flag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zepcan/frame_text.h"
#include "zepslcan.h"

constexpr uint32_t kRawEff = 0x80000000u;
constexpr uint32_t kRawRtr = 0x40000000u;
// Every error class: what -e asks for.
constexpr uint32_t kAllErrorClasses = 0x1FFFFFFFu;

struct RawFilter {
    uint32_t id = 0;    // with kRawEff for eight digits
    uint32_t mask = 0;
    bool inverted = false;  // "ID~MASK": passes what "ID:MASK" does not
};

// The filters of one interface. Without data filters every data frame
// passes; several pass a frame when any matches, or all with join.
struct FilterSet {
    std::vector<RawFilter> filters;
    bool join = false;
    uint32_t errorMask = kAllErrorClasses;  // which error classes are shown
    bool errorMaskGiven = false;

    bool Passes(const CanMsg &msg) const;
    bool PassesError(uint32_t errorClass) const { return (errorClass & errorMask) != 0; }
};

// One interface argument: "can0=/dev/ttyACM0,123:7FF,#4".
struct InterfaceArg {
    std::string name;    // "" when none was given
    std::string target;  // the tty path, serial number or location
    FilterSet filters;
};

// The identifier as the filters see it: flags in bits 31 and 30.
uint32_t RawId(const CanMsg &msg);

bool ParseRawFilter(const std::string &text, RawFilter &filter, std::string &err);
// Adds one filter item ("ID:MASK", "ID~MASK", "#ERRMASK", "j" or "J").
bool AddFilterItem(const std::string &item, FilterSet &set, std::string &err);
bool ParseInterfaceArg(const std::string &text, InterfaceArg &arg, std::string &err);

// Acceptance filters for the driver that let through at least every frame
// the set passes (the tool then applies the set exactly). False when the
// set cannot be narrowed that way (inverted filters, join): then the driver
// takes every frame.
bool DriverPrefilter(const FilterSet &set, std::vector<IdFilter> &out);
