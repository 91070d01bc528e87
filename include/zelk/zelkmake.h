/* zelkmake: the Zelk encoder library. */
#ifndef ZELK_ZELKMAKE_H
#define ZELK_ZELKMAKE_H

#include "zelk/platform_features.h"
#include "zelk/zelk_api.h"

#endif
