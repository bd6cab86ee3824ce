#pragma once
// The one heap of the driver. Every block handed between modules or to the
// application is taken and returned here, so CanExDataFree can release what
// CanExGetAsString or CanExGetDeviceList handed out.

#include <cstddef>

void *MemAlloc(size_t size);
// Zero-filled count * size bytes; null also when the product overflows.
void *MemCalloc(size_t count, size_t size);
void MemFree(void *block);
// Copy of n bytes of source; null source or no memory gives null.
void *MemDup(const void *source, size_t n);
