/*
 * Reads the -I, -L and -D values of zepcan gen into a GenPlan, settles how they combine, and lets
 * Generator turn frame numbers into frames. Each parse function sets only its own fields, so
 * FinishGenPlan must run after all of them: it needs the identifier's digit count together with
 * -e, and whether -L was given. Generator::Make calls Id, then Len, then fills the data bytes. All
 * random draws come from one mt19937, so a fixed seed repeats the same frame sequence.
 */
#include "zepcan/gen_plan.h"

#include "zepcan/frame_text.h"
#include "zepcan/options.h"

bool ParseGenId(const std::string &text, GenPlan &plan, std::string &err)
{
    // Lower-case letters are modes; a hexadecimal E is written "E" or "00E".
    if (text == "r" || text == "i" || text == "e" || text == "o") {
        plan.idMode = text == "r" ? GenPlan::Id::Random
                      : text == "i" ? GenPlan::Id::Increment
                      : text == "e" ? GenPlan::Id::Even
                                    : GenPlan::Id::Odd;
        return true;
    }
    uint64_t value = 0;
    // The size check catches nine or more digits. Eight digits mark the identifier as extended
    // whatever its value: "00000123" is extended.
    if (text.size() > 8 || !ParseHexNumber(text, 0x1FFFFFFF, value)) {
        err = "the identifier is r, i, e, o or up to 8 hex digits (at most 1FFFFFFF)";
        return false;
    }
    plan.idMode = GenPlan::Id::Fixed;
    plan.id = static_cast<uint32_t>(value);
    plan.idExtended = text.size() == 8;
    return true;
}

bool ParseGenLen(const std::string &text, GenPlan &plan, std::string &err)
{
    // Records that -L was seen, so that FinishGenPlan does not replace len with the length of -D's
    // bytes.
    plan.lenGiven = true;
    uint64_t n = 0;
    if (text == "r") {
        plan.lenMode = GenPlan::Len::Random;
    } else if (text == "i") {
        plan.lenMode = GenPlan::Len::Increment;
    } else if (ParseDecimal(text, 8, n)) {
        plan.lenMode = GenPlan::Len::Fixed;
        plan.len = static_cast<uint8_t>(n);
    } else {
        err = "the length is 0 to 8, r or i";
        return false;
    }
    return true;
}

bool ParseGenData(const std::string &text, GenPlan &plan, std::string &err)
{
    if (text == "i" || text == "r") {
        plan.data = text == "i" ? GenPlan::Data::Increment : GenPlan::Data::Random;
        return true;
    }
    CanMsg m;
    // Reuses the frame parser behind a dummy "000#" identifier, so dotted bytes are accepted. A
    // zero length, such as an empty value or "R", is rejected here.
    if (!ParseFrameText("000#" + text, m, err) || (m.Flags & CAN_FLAG_LEN_MASK) == 0) {
        err = "data is i, r or 1 to 8 bytes in hex";
        return false;
    }
    plan.data = GenPlan::Data::Fixed;
    plan.fixedLen = static_cast<uint8_t>(m.Flags & CAN_FLAG_LEN_MASK);
    for (int i = 0; i < 8; ++i)
        plan.fixed[i] = m.Data[i];
    return true;
}

bool FinishGenPlan(GenPlan &plan, std::string &err)
{
    // An eight-digit -I makes frames extended even without -e.
    if (plan.idMode == GenPlan::Id::Fixed && plan.idExtended)
        plan.extended = true;
    // Only a fixed identifier needs this check. The random and incrementing modes mask their
    // values down to the width instead.
    if (plan.idMode == GenPlan::Id::Fixed && !plan.extended && plan.id > 0x7FF) {
        err = "a standard identifier is at most 7FF";
        return false;
    }
    // Fixed data without -L sends as many bytes as were given.
    if (plan.data == GenPlan::Data::Fixed && !plan.lenGiven)
        plan.len = plan.fixedLen;
    return true;
}

uint32_t Generator::Id(uint64_t number)
{
    // max also serves as the mask, so every generated identifier fits the frame kind.
    const uint32_t max = plan_.extended ? 0x1FFFFFFFu : 0x7FFu;
    switch (plan_.idMode) {
    case GenPlan::Id::Fixed:
        return plan_.id;
    case GenPlan::Id::Random:
        return static_cast<uint32_t>(rng_()) & max;
    case GenPlan::Id::Increment:
        // Incrementing wraps at the width: for standard frames, number 0x800 gives identifier 0
        // again.
        return static_cast<uint32_t>(number) & max;
    case GenPlan::Id::Even:
        // Even clears bit 0 of the draw and Odd sets it. Both use one draw per frame.
        return static_cast<uint32_t>(rng_()) & max & ~1u;
    case GenPlan::Id::Odd:
        return (static_cast<uint32_t>(rng_()) & max) | 1u;
    }
    return plan_.id;
}

uint8_t Generator::Len(uint64_t number)
{
    uint8_t len = plan_.len;
    if (plan_.lenMode == GenPlan::Len::Random)
        len = static_cast<uint8_t>(rng_() % 9);
    else if (plan_.lenMode == GenPlan::Len::Increment)
        len = static_cast<uint8_t>(number % 9);
    // A counter needs a byte to count in (cangen does the same).
    if (plan_.data == GenPlan::Data::Increment && len == 0 && !plan_.remote)
        len = 1;
    return len;
}

CanMsg Generator::Make(uint64_t number)
{
    CanMsg m{};
    m.Id = Id(number);
    if (plan_.extended)
        m.Flags |= CAN_FLAG_EFF;
    // Len runs after Id, and the data loop runs after Len. This fixed order of random draws is
    // what keeps a seeded run repeatable.
    const uint8_t len = Len(number);
    m.Flags |= len;
    if (plan_.remote) {
        m.Flags |= CAN_FLAG_RTR;
        return m;
    }
    for (uint8_t i = 0; i < len; ++i) {
        switch (plan_.data) {
        case GenPlan::Data::Number:
            // Number is written most significant byte first within len bytes: number 0x0102 with
            // len 8 gives 00 00 00 00 00 00 01 02, while Increment gives 02 01 00 00 00 00 00 00.
            m.Data[i] = static_cast<uint8_t>(number >> (8 * (len - 1 - i)));
            break;
        case GenPlan::Data::Increment:
            m.Data[i] = static_cast<uint8_t>(number >> (8 * i));
            break;
        case GenPlan::Data::Random:
            m.Data[i] = static_cast<uint8_t>(rng_());
            break;
        case GenPlan::Data::Fixed:
            // When -L is longer than the -D bytes, the extra bytes come from the zero-filled rest
            // of fixed.
            m.Data[i] = plan_.fixed[i];
            break;
        }
    }
    return m;
}
