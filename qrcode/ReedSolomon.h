// Reed-Solomon error-correction codewords of one block over GF(256):
// the remainder of data(x) * x^e divided by g_e(x) = (x + a^0)...(x + a^(e-1)).
#pragma once

#include "BitArray.h"
#include "GenericGF.h"

#include <vector>

class TReedSolomonEncoder {
public:
    // The field must outlive the encoder; it owns every polynomial made here.
    explicit TReedSolomonEncoder(TGenericGF& field);

    // Degree 0 or more; grows the cache of generators up to it first.
    const TGenericGFPoly* GeneratorOfDegree(int32_t degree);
    // Values: the data codewords followed by ECCount entries, which receive the
    // EC codewords. Nothing changes when ECCount <= 0 or no data codeword is left.
    void EncodeBlock(TIntegerArray& values, int32_t ecCount);

    int32_t CachedDegrees() const { return static_cast<int32_t>(FGeneratorCache.size()); }

private:
    TGenericGF& FField;
    std::vector<const TGenericGFPoly*> FGeneratorCache; // entry d has degree d
};
