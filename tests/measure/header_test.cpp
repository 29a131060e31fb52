// Mensulo.h binds its ordinary C names to the exported symbols: linking through it must work,
// from C and from C++.
#include "Mensulo.h"
#include "header_caller.h"

#include <gtest/gtest.h>

TEST(MensuloHeader, CCallerLinksToExportedSymbols)
{
    EXPECT_FLOAT_EQ(headerRealLengthOfLine(0, 0, 3, 4, 0.5f), 2.5f);
    EXPECT_FLOAT_EQ(headerCalibrate(200.0f, 1.0f), 0.005f);
    EXPECT_EQ(headerExponent(0.05f), -1);
}

TEST(MensuloHeader, CppCallerLinksToExportedSymbols)
{
    EXPECT_FLOAT_EQ(GetPixelLine(10, 20, 10, 120), 100.0f);
    EXPECT_FLOAT_EQ(CalcRealLine(100.0f, 0.005f), 0.5f);
    EXPECT_EQ(CalcExponentPart(250.0f), 2);
}
