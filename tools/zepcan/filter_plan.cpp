#include "zepcan/filter_plan.h"

#include <algorithm>

namespace {

// A set of identifiers given by fixed bits: id & mask == code.
struct Term {
    uint32_t mask;
    uint32_t code;
};

// a is a subset of b: every bit b fixes, a fixes to the same value.
bool Within(const Term &a, const Term &b)
{
    return (b.mask & ~a.mask) == 0 && ((a.code ^ b.code) & b.mask) == 0;
}

void AddMinimal(std::vector<Term> &terms, const Term &t)
{
    for (const Term &have : terms)
        if (Within(t, have))
            return;
    terms.erase(std::remove_if(terms.begin(), terms.end(), [&](const Term &have) { return Within(have, t); }),
                terms.end());
    terms.push_back(t);
}

// Terms whose union is the set of identifiers (of one frame kind) that match
// none of the filters: the complement of one filter is the union over its
// mask bits of "this bit differs"; the complement of several is the
// intersection of those unions, multiplied out and kept minimal.
bool Complement(const std::vector<IdFilter> &filters, std::vector<Term> &terms)
{
    terms = {Term{0, 0}};
    for (const IdFilter &f : filters) {
        std::vector<Term> next;
        for (const Term &t : terms) {
            // t already lies outside f when it fixes a bit of f's mask to the other value.
            if ((((t.code ^ f.id) & t.mask) & f.mask) != 0) {
                AddMinimal(next, t);
                continue;
            }
            for (uint32_t bit = 1; bit != 0 && bit <= f.mask; bit <<= 1) {
                if (!(f.mask & bit) || (t.mask & bit))
                    continue;  // bits t fixes agree with f here: no mismatch possible
                AddMinimal(next, Term{t.mask | bit, (t.code & ~bit) | (~f.id & bit)});
            }
        }
        terms = std::move(next);
        if (terms.size() > kMaxRejectFilters)
            return false;
    }
    return true;
}

}  // namespace

bool RejectFilters(const std::vector<IdFilter> &accept, std::vector<CanFilter> &out)
{
    out.clear();
    if (accept.empty())
        return true;
    for (bool extended : {false, true}) {
        std::vector<IdFilter> ofKind;
        for (const IdFilter &f : accept)
            if (f.extended == extended)
                ofKind.push_back(f);
        std::vector<Term> terms;
        if (!Complement(ofKind, terms)) {
            out.clear();
            return false;
        }
        for (const Term &t : terms)
            for (bool remote : {false, true}) {
                CanFilter filter{};
                filter.Mask = t.mask;
                filter.Code = t.code;
                filter.FilterFlags = FILTER_ENABLE | FILTER_MODE_MASK | (extended ? FILTER_EFF : 0u) |
                                     (remote ? FILTER_RTR : 0u);
                out.push_back(filter);
            }
        if (out.size() > kMaxRejectFilters) {
            out.clear();
            return false;
        }
    }
    return true;
}

bool DriverFilterMatches(const CanFilter &filter, const CanMsg &msg)
{
    if (!(filter.FilterFlags & FILTER_ENABLE))
        return false;
    if ((filter.FilterFlags & FILTER_EFF) != (msg.Flags & CAN_FLAG_EFF))
        return false;
    if ((filter.FilterFlags & FILTER_RTR) != (msg.Flags & CAN_FLAG_RTR))
        return false;
    switch (filter.FilterFlags & FILTER_MODE_BITS) {
    case FILTER_MODE_MASK:
        return ((msg.Id ^ filter.Code) & filter.Mask) == 0;
    case FILTER_MODE_RANGE:
        return filter.Code <= msg.Id && msg.Id <= filter.Mask;
    case FILTER_MODE_SINGLE:
        return msg.Id == filter.Code;
    default:
        return false;
    }
}

bool AcceptedBy(const std::vector<IdFilter> &accept, const CanMsg &msg)
{
    if (accept.empty())
        return true;
    for (const IdFilter &f : accept)
        if (IdFilterMatches(f, msg))
            return true;
    return false;
}
