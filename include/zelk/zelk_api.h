/* Export and linkage conventions shared by every public Zelk header. */
#ifndef ZELK_ZELK_API_H
#define ZELK_ZELK_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZELK_EXTERN_C extern "C"
#else
#define ZELK_EXTERN_C
#endif

/* Marks a function as part of a library's public surface. Everything else is
 * built with hidden visibility, and each shared library also links with a
 * version script listing exactly these names. */
#define ZELK_API ZELK_EXTERN_C __attribute__((visibility("default")))

#endif
