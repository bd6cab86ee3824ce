/*
 * Wraps the C heap: zero-byte requests still get a one-byte block, overflowing calloc products
 * give null, and MemDup copies through MemAlloc.
 */
#include "config/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

void *MemAlloc(size_t size)
{
    // malloc(0) may answer null; a zero-byte request still deserves a block.
    return std::malloc(size ? size : 1);
}

void *MemCalloc(size_t count, size_t size)
{
    if (count == 0 || size == 0)
        return std::calloc(1, 1);
    // Dividing avoids the overflow that count * size itself would cause.
    if (count > SIZE_MAX / size)
        return nullptr;
    return std::calloc(count, size);
}

void MemFree(void *block)
{
    std::free(block);
}

void *MemDup(const void *source, size_t n)
{
    if (!source)
        return nullptr;
    void *block = MemAlloc(n);
    if (block && n)
        std::memcpy(block, source, n);
    return block;
}
