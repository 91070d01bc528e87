/* The Zelk playback library: opening and decoding Zelk streams.
 * Linked into zelkplay and (without display and sound outputs) into qelutil. */
#ifndef ZELK_PLAYBACK_H
#define ZELK_PLAYBACK_H

#include "zelk/zelk_api.h"

/* ---- Library allocator ------------------------------------------------ */

/* Returns a 32-byte aligned block of at least `bytes` bytes, or NULL (sizes
 * 0 and 0xFFFFFFFF are refused). The caller owns the block and frees it
 * with ZelkFree. */
ZELK_API void* ZelkAllocate(uint32_t bytes);
/* Frees a block from ZelkAllocate; NULL is ignored. */
ZELK_API void ZelkFree(void* block);
/* Makes later allocations come from the application's pair (the allocate
 * function gets the full size including the library's header bytes). Blocks
 * remember the free function they were made with. NULL restores the
 * library's private heap. */
ZELK_API void ZelkInstallAllocator(void* (*allocate)(uint32_t bytes), void (*release)(void* block));

#endif
