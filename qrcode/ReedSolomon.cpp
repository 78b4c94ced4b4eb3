/*
 * Computes the Reed–Solomon EC codewords of one block. The constructor seeds the generator cache
 * with the constant polynomial 1, and GeneratorOfDegree extends the cache one linear factor at a
 * time. EncodeBlock divides the shifted data polynomial by the generator of the EC count and
 * writes the remainder into the tail of the array.
 */
#include "ReedSolomon.h"

#include <cassert>

TReedSolomonEncoder::TReedSolomonEncoder(TGenericGF& field) : FField(field)
{
    const int32_t one[] = {1};
    FGeneratorCache.push_back(TGenericGFPoly::Create(field, one));
}

const TGenericGFPoly* TReedSolomonEncoder::GeneratorOfDegree(int32_t degree)
{
    assert(degree >= 0);
    if (degree >= static_cast<int32_t>(FGeneratorCache.size())) {
        const TGenericGFPoly* last = FGeneratorCache.back();
        for (int32_t d = static_cast<int32_t>(FGeneratorCache.size()); d <= degree; ++d) {
            // Each step multiplies by x + a^(d-1+first root exponent). With exponent 0, the
            // degree-2 generator is (x+1)(x+2) = x^2+3x+2.
            const int32_t factor[] = {1, FField.AlphaPower(d - 1 + FField.FirstRootExponent())};
            last = last->MulPoly(TGenericGFPoly::Create(FField, factor));
            FGeneratorCache.push_back(last);
        }
    }
    return FGeneratorCache[degree];
}

void TReedSolomonEncoder::EncodeBlock(TIntegerArray& values, int32_t ecCount)
{
    if (ecCount <= 0)
        return;
    const int32_t dataCount = static_cast<int32_t>(values.size()) - ecCount;
    if (dataCount <= 0)
        return;
    const TGenericGFPoly* generator = GeneratorOfDegree(ecCount);
    const TGenericGFPoly* info = TGenericGFPoly::Create(FField, std::span(values.data(), dataCount));
    // Shifting by x^ecCount leaves room for ecCount remainder terms. In the NewQRField field with
    // the degree-2 generator above, data {1, 0} becomes x^3, and the remainder 7x+6 completes the
    // block as {1, 0, 7, 6}.
    info = info->MulMonomial(ecCount, 1);
    const std::span<const int32_t> r = info->DivMod(generator)[1]->Terms();
    // A remainder of lower degree stands for leading zero codewords.
    const int32_t z = ecCount - static_cast<int32_t>(r.size());
    for (int32_t i = 0; i < z; ++i)
        values[dataCount + i] = 0;
    for (size_t i = 0; i < r.size(); ++i)
        values[dataCount + z + i] = r[i];
}
