/* Mensulo: the four measurement functions. Only the names in Mensulo.map are exported. */
#define MENSULO_BUILDING
#include "Mensulo.h"

#include <math.h>

float GetPixelLine(int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    /* 64-bit differences: INT32_MAX - INT32_MIN does not fit in 32 bits. */
    const float dx = (float)((int64_t)x2 - (int64_t)x1);
    const float dy = (float)((int64_t)y2 - (int64_t)y1);
    const double s = (double)dx * (double)dx + (double)dy * (double)dy;
    return (float)sqrt(s);
}

float CalcRealLine(float pixelLength, float pixelSize)
{
    return pixelLength * pixelSize;
}

float CalibrPixel(float pixelLength, float realLength)
{
    if (pixelLength == 0.0f)
        return 0.0f;
    return realLength / pixelLength;
}

int32_t CalcExponentPart(float value)
{
    /* Converting NaN or an infinite logarithm to an integer is undefined: answer those first. */
    if (isnan(value) || value == 0.0f)
        return INT32_MIN;
    if (isinf(value))
        return INT32_MAX;
    /* |log10| of a finite non-zero float is below 46, so the conversion is always defined. */
    return (int32_t)log10(fabs((double)value));
}
