// What zepcan gen sends: cangen's generation modes for identifier, length
// and data, and the frames they make.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "zepslcan.h"

struct GenPlan {
    // -I: fixed (default 123), r random, i incrementing, e/o random even/odd.
    enum class Id { Fixed, Random, Increment, Even, Odd } idMode = Id::Fixed;
    uint32_t id = 0x123;
    bool idExtended = false;  // an eight-digit -I
    bool extended = false;    // -e
    // -L: fixed (default 8, or the length of -D HEX), r random, i incrementing.
    enum class Len { Fixed, Random, Increment } lenMode = Len::Fixed;
    uint8_t len = 8;
    bool lenGiven = false;
    // -D: the frame number most significant byte first (the default), i a
    // counter least significant byte first (as cangen counts), r random,
    // or fixed bytes.
    enum class Data { Number, Increment, Random, Fixed } data = Data::Number;
    uint8_t fixed[8] = {};
    uint8_t fixedLen = 0;
    bool remote = false;  // -R
};

bool ParseGenId(const std::string &text, GenPlan &plan, std::string &err);
bool ParseGenLen(const std::string &text, GenPlan &plan, std::string &err);
bool ParseGenData(const std::string &text, GenPlan &plan, std::string &err);
// The combination rules once all options are read; false with err set.
bool FinishGenPlan(GenPlan &plan, std::string &err);

class Generator {
public:
    explicit Generator(const GenPlan &plan, uint32_t seed = std::random_device{}()) : plan_(plan), rng_(seed) {}
    // Frame number n (0, 1, ...).
    CanMsg Make(uint64_t number);

private:
    uint32_t Id(uint64_t number);
    uint8_t Len(uint64_t number);

    GenPlan plan_;
    std::mt19937 rng_;
};
