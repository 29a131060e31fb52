/* Calls into Mensulo made from C code compiled against Mensulo.h. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

float headerRealLengthOfLine(int32_t x1, int32_t y1, int32_t x2, int32_t y2, float pixelSize);
float headerCalibrate(float pixelLength, float realLength);
int32_t headerExponent(float value);

#ifdef __cplusplus
}
#endif
