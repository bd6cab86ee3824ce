"""python-can's acceptance filters as the driver's filter objects.

python-can passes a frame when it matches any filter (``id & can_mask ==
can_id & can_mask``, and the frame kind where "extended" is given). The
driver's filter objects work the other way round: a frame that matches an
enabled one (not passing frames on) is kept out of every receive FIFO. So
the objects serve as the reject stage: their union is exactly the set of
frames that match none of python-can's filters, and only wanted frames reach
the bus's FIFO. Filters on identifiers or blocks of them become the ranges
between them; other masks the bit patterns outside them.
"""
from . import library as zl

# Above this many filter objects the driver tries too many on every frame;
# the bus then filters in Python instead.
MAX_REJECT_FILTERS = 64

_STD_ID_BITS = 0x7FF
_EXT_ID_BITS = 0x1FFFFFFF


def _within(a, b):
    """Term a = (mask, code) is a subset of term b: every bit b fixes, a fixes alike."""
    return (b[0] & ~a[0]) == 0 and ((a[1] ^ b[1]) & b[0]) == 0


def _add_minimal(terms, t):
    if any(_within(t, have) for have in terms):
        return
    terms[:] = [have for have in terms if not _within(have, t)]
    terms.append(t)


def _complement(accept):
    """Terms whose union holds the identifiers matching none of ``accept``.

    The complement of one filter is the union over its mask bits of "this bit
    differs"; the complement of several is the intersection of those unions,
    multiplied out and kept minimal. None when it needs too many terms.
    """
    terms = [(0, 0)]
    for can_id, mask in accept:
        nxt = []
        for t_mask, t_code in terms:
            if ((t_code ^ can_id) & t_mask & mask) != 0:
                _add_minimal(nxt, (t_mask, t_code))  # already outside this filter
                continue
            bit = 1
            while bit <= mask:
                if (mask & bit) and not (t_mask & bit):
                    _add_minimal(nxt, (t_mask | bit, (t_code & ~bit) | (~can_id & bit)))
                bit <<= 1
        terms = nxt
        if len(terms) > MAX_REJECT_FILTERS:
            return None
    return terms


def _accept_terms(filters, extended):
    """(can_id, mask) of the filters that apply to one frame kind."""
    width = _EXT_ID_BITS if extended else _STD_ID_BITS
    out = []
    for f in filters:
        if "extended" in f and bool(f["extended"]) != extended:
            continue
        can_id, mask = int(f["can_id"]), int(f["can_mask"])
        if (can_id & mask) & ~width:
            continue  # wants a bit set that no identifier of this kind has
        out.append((can_id & width, mask & width))
    return out


def _range_complement(accept, width):
    """The identifier ranges outside every filter, when each filter's mask
    fixes only leading bits (an identifier or a block of them); else None."""
    spans = []
    for can_id, mask in accept:
        free = width & ~mask
        if free & (free + 1):
            return None
        low = can_id & mask
        spans.append((low, low | free))
    gaps, start = [], 0
    for low, high in sorted(spans):
        if low > start:
            gaps.append((start, low - 1))
        start = max(start, high + 1)
    if start <= width:
        gaps.append((start, width))
    return gaps


def _records(extended, accept):
    """(mode, mask or upper bound, code or lower bound) of one frame kind."""
    width = _EXT_ID_BITS if extended else _STD_ID_BITS
    gaps = _range_complement(accept, width)
    if gaps is not None:
        return [(zl.FILTER_MODE_RANGE, high, low) for low, high in gaps]
    terms = _complement(accept)
    if terms is None:
        return None
    return [(zl.FILTER_MODE_MASK, mask, code) for mask, code in terms]


def reject_filters(filters):
    """The driver filter records that drop every frame ``filters`` does not accept.

    [] for no filters (everything passes); None when more than
    MAX_REJECT_FILTERS records would be needed.
    """
    if not filters:
        return []
    records = []
    for extended in (False, True):
        plan = _records(extended, _accept_terms(filters, extended))
        if plan is None:
            return None
        for mode, mask, code in plan:
            for remote in (False, True):
                flags = zl.FILTER_ENABLE | mode
                flags |= (zl.FILTER_EFF if extended else 0) | (zl.FILTER_RTR if remote else 0)
                records.append(zl.CanFilter(Mask=mask, Code=code, FilterFlags=flags))
        if len(records) > MAX_REJECT_FILTERS:
            return None
    return records


def disabled_filter():
    """A record that takes part in no routing (filter objects are never deleted)."""
    return zl.CanFilter(Mask=0, Code=0, FilterFlags=0)
