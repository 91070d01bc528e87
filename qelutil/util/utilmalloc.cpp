/*
 * Passes the utility library's allocations and frees straight to the platform allocator.
 */
#include "platform/allocator.h"
#include "zelk/qelutil.h"

void* utilmalloc(uint32_t bytes) { return zelk::mem::Allocate(bytes); }

void utilfree(void* block) { zelk::mem::Free(block); }
