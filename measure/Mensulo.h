/* Mensulo: measurement functions for calibrated microscope images (a C shared library).
 *
 * Typical use: measure a line of known real length with GetPixelLine, derive the real size of
 * one pixel with CalibrPixel(pixelLength, realLength), then turn further pixel lengths into real
 * lengths with CalcRealLine(pixelLength, pixelSize). CalcExponentPart gives the decimal order
 * of a number, e.g. to choose units for display.
 *
 * Symbol names: the library exports exactly _GetPixelLine, _CalcRealLine, _CalibrPixel and
 * _CalcExponentPart (leading underscore included), so that programs resolving them by name find
 * them. Identifiers that begin with an underscore and a capital letter are reserved in C, so this
 * header declares the functions under ordinary names and binds each to its exported symbol with
 * a GCC/Clang asm label: calling GetPixelLine links against _GetPixelLine. Programs that load the
 * library at run time look up the underscored names (dlsym(handle, "_GetPixelLine")).
 *
 * All functions are pure: no state, no initialisation, safe from any number of threads at once.
 * Results are 32-bit floats (or a signed 32-bit integer for CalcExponentPart).
 */
#ifndef MENSULO_H
#define MENSULO_H

#include <stdint.h>

#if defined(MENSULO_BUILDING)
#define MENSULO_API __attribute__((visibility("default")))
#else
#define MENSULO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Distance in pixels between (x1, y1) and (x2, y2). The differences are formed without overflow
 * for any pair of 32-bit coordinates, each converted to float; the sum of their squares and its
 * square root are computed in double and rounded to float once. Never negative, always finite. */
MENSULO_API float GetPixelLine(int32_t x1, int32_t y1, int32_t x2, int32_t y2) __asm__("_GetPixelLine");

/* Real length of a line of pixelLength pixels whose pixels measure pixelSize each:
 * pixelLength * pixelSize. */
MENSULO_API float CalcRealLine(float pixelLength, float pixelSize) __asm__("_CalcRealLine");

/* Real size of one pixel, from a line of pixelLength pixels whose real length is realLength:
 * realLength / pixelLength. A line of zero pixels (pixelLength == +0 or -0) calibrates nothing
 * and gives 0.0f, a pixel size no calibration can produce otherwise from positive lengths;
 * callers test for it. No floating-point exception is raised then. */
MENSULO_API float CalibrPixel(float pixelLength, float realLength) __asm__("_CalibrPixel");

/* Decimal logarithm of value (widened to double), truncated toward zero: 250 -> 2, 1 -> 0,
 * 0.5 -> 0, 0.05 -> -1 (below 1 that is one more than the scientific-notation exponent).
 * For every finite non-zero float the result lies in -45..38. The other inputs:
 *   negative value  -> the result for its magnitude, -value (-250 -> 2);
 *   +0 or -0        -> INT32_MIN (log10 tends to minus infinity);
 *   +inf or -inf    -> INT32_MAX (log10 tends to plus infinity);
 *   NaN             -> INT32_MIN (no order at all).
 * No floating-point exception is raised for these. */
MENSULO_API int32_t CalcExponentPart(float value) __asm__("_CalcExponentPart");

#ifdef __cplusplus
}
#endif

#endif /* MENSULO_H */
