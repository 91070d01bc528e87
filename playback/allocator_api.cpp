/*
 * Exposes the zelk::mem allocation and allocator-installation routines through the entry points
 * declared in zelk/playback.h.
 */
#include "platform/allocator.h"
#include "zelk/playback.h"

void* ZelkAllocate(uint32_t bytes) { return zelk::mem::Allocate(bytes); }

void ZelkFree(void* block) { zelk::mem::Free(block); }

void ZelkInstallAllocator(void* (*allocate)(uint32_t bytes), void (*release)(void* block)) {
  zelk::mem::InstallAllocator(allocate, release);
}
