/*
 * Checks TReedSolomonEncoder over the field from NewQRField. Generators are checked as powers of
 * alpha, or as raw values for degree 2. Tests also check that generators are cached per encoder
 * and that each new degree adds polys owned by the field. EC codewords are compared for fixed
 * inputs, including zero and leading-zero data. EncodeBlock writes the EC into the tail of the
 * array in place and leaves the array alone when there is nothing to do.
 */
#include "ReedSolomon.h"

#include <gtest/gtest.h>

namespace {

// Exponents of alpha of a generator's coefficients, highest power first.
std::vector<int> Exponents(TGenericGF& field, const TGenericGFPoly* poly)
{
    std::vector<int> out;
    for (int32_t c : poly->Terms()) {
        // Finds each coefficient's exponent by trying powers of alpha upwards from 0.
        int e = 0;
        while (field.AlphaPower(e) != c)
            ++e;
        out.push_back(e);
    }
    return out;
}

TIntegerArray Encoded(TIntegerArray data, int ecCount)
{
    auto field = NewQRField();
    TReedSolomonEncoder encoder(*field);
    // Appends ecCount zero slots for EncodeBlock to fill, then returns only those slots.
    data.resize(data.size() + ecCount, 0);
    encoder.EncodeBlock(data, ecCount);
    return TIntegerArray(data.end() - ecCount, data.end());
}

TEST(ReedSolomon, GeneratorPolynomials)
{
    auto field = NewQRField();
    TReedSolomonEncoder encoder(*field);
    EXPECT_EQ(Exponents(*field, encoder.GeneratorOfDegree(7)), (std::vector<int>{0, 87, 229, 146, 149, 238, 102, 21}));
    EXPECT_EQ(Exponents(*field, encoder.GeneratorOfDegree(10)),
              (std::vector<int>{0, 251, 67, 46, 61, 118, 70, 64, 94, 32, 45}));
    const auto g2 = encoder.GeneratorOfDegree(2)->Terms();
    // The degree-2 generator's raw coefficients; its lower two terms equal the EC of the
    // single-byte block {1} below.
    EXPECT_EQ(TIntegerArray(g2.begin(), g2.end()), (TIntegerArray{1, 3, 2}));
}

TEST(ReedSolomon, GeneratorsAreCachedPerEncoder)
{
    auto field = NewQRField();
    TReedSolomonEncoder encoder(*field);
    const TGenericGFPoly* g10 = encoder.GeneratorOfDegree(10);
    // Asking for degree 10 caches degrees 0 to 10, which is 11 entries. Lower degrees then come
    // from the cache and add nothing.
    EXPECT_EQ(encoder.CachedDegrees(), 11);
    const TGenericGFPoly* g5 = encoder.GeneratorOfDegree(5);
    EXPECT_EQ(encoder.CachedDegrees(), 11);
    EXPECT_EQ(encoder.GeneratorOfDegree(10), g10);
    EXPECT_EQ(encoder.GeneratorOfDegree(5), g5);
    const size_t polys = field->OwnedPolys().size();
    encoder.GeneratorOfDegree(12);
    EXPECT_EQ(encoder.CachedDegrees(), 13);
    // Going from 10 to 12 adds degrees 11 and 12.
    EXPECT_EQ(field->OwnedPolys().size(), polys + 4); // two factors and two products
}

TEST(ReedSolomon, ECCodewords)
{
    struct {
        const char* name;
        TIntegerArray data;
        int ecCount;
        TIntegerArray ec;
    } cases[] = {
        {"symbol example of the standard",
         {0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11},
         10,
         {0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55}},
        {"single 1 gives g2", {1}, 2, {3, 2}},
        {"single 1 gives g7", {1}, 7, {127, 122, 154, 164, 11, 68, 117}},
        {"constant remainder", {1, 246}, 2, {0, 247}},
        {"leading zero codewords", {0, 1, 246}, 2, {0, 247}},
        {"all zero", {0, 0, 0, 0}, 5, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Encoded(c.data, c.ecCount), c.ec) << c.name;
}

TEST(ReedSolomon, DataIsKeptAndOldECSlotsAreNotRead)
{
    auto field = NewQRField();
    TReedSolomonEncoder encoder(*field);
    TIntegerArray values = {1, 246, 99, 98};
    // The 99 and 98 in the EC slots are overwritten, not treated as data. The result equals the EC
    // of {1, 246}.
    encoder.EncodeBlock(values, 2);
    EXPECT_EQ(values, (TIntegerArray{1, 246, 0, 247}));
}

TEST(ReedSolomon, NoDataOrNoECLeavesValuesAlone)
{
    auto field = NewQRField();
    TReedSolomonEncoder encoder(*field);
    // Zero or negative EC counts, and counts that leave no data in front (3 or 4 of 3 values),
    // must leave the array untouched.
    for (int ecCount : {0, -1, 3, 4}) {
        TIntegerArray values = {5, 6, 7};
        encoder.EncodeBlock(values, ecCount);
        EXPECT_EQ(values, (TIntegerArray{5, 6, 7})) << ecCount;
    }
}

} // namespace
