/* qelutil: palette reduction for 8-bit output. */
#ifndef ZELK_QELUTIL_PALETTE_H
#define ZELK_QELUTIL_PALETTE_H

#include "zelk/zelk_api.h"

typedef struct GFile GFile;

/* Builds the palette of the analysis input's next run of frames into the
 * slots [palette_first, palette_first + palette_count) of palette_out (768
 * bytes R, G, B, whose current contents are the colours on screen; other
 * slots are left alone). The frames are read from `analysis` through the
 * filters of GFileGet (median .. threshold). current_image (NULL for none)
 * is the 8-bit frame on screen: a picture of width x height pixels at
 * (offset_x, offset_y) in a window of (width + border_x) x (height +
 * border_y) pixels of `pitch` bytes a row, the window outside the picture
 * counting as index 0; the slots it uses change least. Returns the number
 * of frames analysed, 0x10000 when the analysis input ended, 0 when the
 * user cancelled through the status callback. */
ZELK_API uint32_t GFileBestPalette(GFile* analysis, uint8_t* palette_out, const uint8_t* current_image,
                                   uint32_t width, uint32_t height, uint32_t pitch, uint32_t offset_x,
                                   uint32_t offset_y, uint32_t border_x, uint32_t border_y, uint32_t median,
                                   uint32_t soften, uint32_t levels, int32_t brightness, float gamma,
                                   int32_t threshold);

#endif
