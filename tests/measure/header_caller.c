/* A C caller that links against Mensulo through its header, as a C program would. */
#include "Mensulo.h"

#include "header_caller.h"

float headerRealLengthOfLine(int32_t x1, int32_t y1, int32_t x2, int32_t y2, float pixelSize)
{
    return CalcRealLine(GetPixelLine(x1, y1, x2, y2), pixelSize);
}

float headerCalibrate(float pixelLength, float realLength)
{
    return CalibrPixel(pixelLength, realLength);
}

int32_t headerExponent(float value)
{
    return CalcExponentPart(value);
}
