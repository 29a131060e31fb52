// The Mensulo library loaded by path and called through its exported names, as other programs do.
#include "elfinfo.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using GetPixelLineFn = float (*)(std::int32_t, std::int32_t, std::int32_t, std::int32_t);
using CalcRealLineFn = float (*)(float, float);
using CalibrPixelFn = float (*)(float, float);
using CalcExponentPartFn = std::int32_t (*)(float);

// Lets a unique_ptr own the dlopen handle. The deleter is not run for a null handle, so a failed
// dlopen leads to no dlclose.
struct DlCloser
{
    void operator()(void *h) const noexcept { dlclose(h); }
};
using LibraryHandle = std::unique_ptr<void, DlCloser>;

// Opens the library once for the suite and looks the four functions up again before each test. The
// pointers are valid only while s_library stays open, which is why it is closed in the suite's
// tear-down and not after a test.
class MensuloTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // RTLD_NOW resolves the library's function references at load, so a missing one fails here
        // instead of at a first call. RTLD_LOCAL keeps its names out of the global scope, so they
        // are reached through dlsym.
        s_library.reset(dlopen(MENSULO_PATH, RTLD_NOW | RTLD_LOCAL));
        ASSERT_TRUE(s_library) << dlerror();
    }
    static void TearDownTestSuite() { s_library.reset(); }

    template <typename Fn> static Fn resolve(const char *name)
    {
        void *p = dlsym(s_library.get(), name);
        // ASSERT_NE cannot be used in a function that returns a value. A missing name is therefore
        // only recorded here, and the null pointer goes on to the check in SetUp.
        EXPECT_NE(p, nullptr) << name << ": " << dlerror();
        return reinterpret_cast<Fn>(p);
    }

    void SetUp() override
    {
        getPixelLine = resolve<GetPixelLineFn>("_GetPixelLine");
        calcRealLine = resolve<CalcRealLineFn>("_CalcRealLine");
        calibrPixel = resolve<CalibrPixelFn>("_CalibrPixel");
        calcExponentPart = resolve<CalcExponentPartFn>("_CalcExponentPart");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test calls through a
        // null pointer.
        ASSERT_TRUE(getPixelLine && calcRealLine && calibrPixel && calcExponentPart);
    }

    static inline LibraryHandle s_library;
    GetPixelLineFn getPixelLine = nullptr;
    CalcRealLineFn calcRealLine = nullptr;
    CalibrPixelFn calibrPixel = nullptr;
    CalcExponentPartFn calcExponentPart = nullptr;
};

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

struct LineCase
{
    const char *name;
    std::int32_t x1, y1, x2, y2;
    float expected;
};

TEST_F(MensuloTest, GetPixelLineMeasuresDistance)
{
    // Corner to corner of the whole coordinate range: (2^32 - 1) * sqrt(2), correctly rounded.
    const float diagonal = static_cast<float>(std::hypot(4294967295.0, 4294967295.0));
    // From kMin to kMax is 2^32 - 1, which overflows a 32-bit subtraction, so the full range cases
    // need the differences taken in a wider type. Along x the expected value is 4294967296 because
    // a float cannot hold 4294967295 and rounds it up.
    const LineCase cases[] = {
        {"3-4-5", 0, 0, 3, 4, 5.0f},
        {"3-4-5 swapped", 3, 4, 0, 0, 5.0f},
        {"equal points", 7, -9, 7, -9, 0.0f},
        {"vertical", 10, 20, 10, 120, 100.0f},
        {"horizontal negative", -50, 3, 50, 3, 100.0f},
        {"full range corners", kMin, kMin, kMax, kMax, diagonal},
        {"full range corners swapped", kMax, kMax, kMin, kMin, diagonal},
        {"full range along x", kMin, 0, kMax, 0, 4294967296.0f},
        {"full range anti-diagonal", kMin, kMax, kMax, kMin, diagonal},
    };
    for (const auto &c : cases) {
        const float d = getPixelLine(c.x1, c.y1, c.x2, c.y2);
        EXPECT_TRUE(std::isfinite(d)) << c.name;
        EXPECT_FLOAT_EQ(d, c.expected) << c.name;
    }
}

TEST_F(MensuloTest, CalibrationAndRealLength)
{
    EXPECT_FLOAT_EQ(calibrPixel(200.0f, 1.0f), 0.005f);
    EXPECT_FLOAT_EQ(calcRealLine(100.0f, 0.005f), 0.5f);
    EXPECT_FLOAT_EQ(calibrPixel(4.0f, 10.0f), 2.5f); // quotient is realLength / pixelLength
    EXPECT_FLOAT_EQ(calcRealLine(-3.0f, 1.5f), -4.5f);

    // The calibration round trip: a line measured, calibrated and converted gives its real length.
    const float pixels = getPixelLine(0, 0, 300, 400);
    // The line is 500 pixels long, so the pixel size is 2 / 500 = 0.004, and 250 pixels convert to
    // 1.
    const float pixelSize = calibrPixel(pixels, 2.0f);
    EXPECT_FLOAT_EQ(calcRealLine(pixels, pixelSize), 2.0f);
    EXPECT_FLOAT_EQ(calcRealLine(250.0f, pixelSize), 1.0f);
}

// A plain division would give infinity, or NaN for 0 / 0; the contract is zero instead. EXPECT_EQ
// takes -0 and 0 as equal, so the sign of the result is left open.
TEST_F(MensuloTest, CalibrPixelOfZeroLengthIsZero)
{
    EXPECT_EQ(calibrPixel(0.0f, 1.0f), 0.0f);
    EXPECT_EQ(calibrPixel(-0.0f, 5.0f), 0.0f);
    EXPECT_EQ(calibrPixel(0.0f, 0.0f), 0.0f);
}

struct ExponentCase
{
    const char *name;
    float value;
    std::int32_t expected;
};

// The exponent is the decimal logarithm cut toward zero: 0.05 has about -1.3 and gives -1, where
// rounding down would give -2. The float nearest 0.001 lies slightly above it, so its logarithm is
// just above -3 and gives -2. Zero, NaN and infinity have no logarithm that fits an integer, so
// fixed limits stand for them.
TEST_F(MensuloTest, CalcExponentPartTruncatesTowardZero)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const ExponentCase cases[] = {
        {"250", 250.0f, 2},
        {"1", 1.0f, 0},
        {"0.5", 0.5f, 0},
        {"0.05", 0.05f, -1},
        {"1000", 1000.0f, 3},
        {"999", 999.0f, 2},
        {"0.001", 0.001f, -2},
        {"largest float", std::numeric_limits<float>::max(), 38},
        {"smallest denormal", std::numeric_limits<float>::denorm_min(), -44},
        {"negative uses magnitude", -250.0f, 2},
        {"negative below one", -0.05f, -1},
        {"zero", 0.0f, kMin},
        {"negative zero", -0.0f, kMin},
        {"nan", nan, kMin},
        {"negative nan", -nan, kMin},
        {"infinity", inf, kMax},
        {"negative infinity", -inf, kMax},
    };
    for (const auto &c : cases)
        EXPECT_EQ(calcExponentPart(c.value), c.expected) << c.name;
}

TEST(MensuloBinary, ExportsExactlyFourNamesAndNeedsOnlyLibcAndLibm)
{
    const ElfDynamicInfo info = readElfDynamicInfo(MENSULO_PATH);

    std::vector<std::string> exported = info.definedSymbols;
    // Symbol table order carries no meaning, so the names are sorted before the comparison, which
    // then catches missing and additional exports alike.
    std::sort(exported.begin(), exported.end());
    const std::vector<std::string> expected = {"_CalcExponentPart", "_CalcRealLine", "_CalibrPixel",
                                               "_GetPixelLine"};
    EXPECT_EQ(exported, expected);

    // Without this the loop below would pass with nothing to look at, for instance when no dynamic
    // section was found.
    ASSERT_FALSE(info.needed.empty());
    // rfind at position 0 tests for a prefix, so a version suffix as in libc.so.6 is accepted.
    for (const auto &lib : info.needed)
        EXPECT_TRUE(lib.rfind("libc.so", 0) == 0 || lib.rfind("libm.so", 0) == 0) << lib;
}

TEST(MensuloBinary, CarriesVersionOnePointZero)
{
    const std::string path = MENSULO_PATH;
    // With no slash in the path, npos + 1 wraps to 0 and the whole path is taken as the file name.
    const std::string fileName = path.substr(path.find_last_of('/') + 1);
    EXPECT_EQ(fileName, "libMensulo.so.1.0.0.0");
    EXPECT_EQ(readElfDynamicInfo(path).soname, "libMensulo.so.1");
}

} // namespace
