/* qelutil: the Qel media utility library. */
#ifndef ZELK_QELUTIL_H
#define ZELK_QELUTIL_H

#include "zelk/platform_features.h"
#include "zelk/zelk_api.h"

/* ---- Memory ------------------------------------------------------------ */

/* The library allocator (32-byte aligned blocks; sizes 0 and 0xFFFFFFFF are
 * refused and give NULL). Free with utilfree; NULL is ignored. */
ZELK_API void* utilmalloc(uint32_t bytes);
ZELK_API void utilfree(void* block);

#endif
