// GF(256) of ISO/IEC 18004 (x^8 + x^4 + x^3 + x^2 + 1, alpha = 2) and
// polynomials over it. A field is an arena: every polynomial made over it
// lives in the field's memory and goes with the field, never on its own.
// Polynomials never change after they are made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <vector>

class TGenericGF;

class TGenericGFPoly {
public:
    // Registers a new polynomial with Field. Coefficients: highest power
    // first, at least one entry; leading zeros are stripped, all zeros give [0].
    static const TGenericGFPoly* Create(TGenericGF& field, std::span<const int32_t> coefficients);

    TGenericGF* GaloisField() const { return FField; }
    std::span<const int32_t> Terms() const { return FTerms; }
    int32_t Degree() const { return static_cast<int32_t>(FTerms.size()) - 1; }
    bool IsZeroPoly() const { return FTerms[0] == 0; }
    // Power: 0 to Degree().
    int32_t CoefficientAt(int32_t power) const { return FTerms[FTerms.size() - 1 - power]; }

    // Each yields a polynomial over the same field, or null for an operand that
    // is null or over another field (or a negative degree).
    const TGenericGFPoly* AddPoly(const TGenericGFPoly* other) const;
    const TGenericGFPoly* MulPoly(const TGenericGFPoly* other) const;
    const TGenericGFPoly* MulMonomial(int32_t degree, int32_t coefficient) const;
    // [quotient, remainder]; empty for a zero divisor or one over another field.
    std::vector<const TGenericGFPoly*> DivMod(const TGenericGFPoly* divisor) const;

private:
    friend class TGenericGF;
    TGenericGFPoly(TGenericGF* field, std::span<const int32_t> terms) : FField(field), FTerms(terms) {}

    TGenericGF* FField;
    std::span<const int32_t> FTerms; // in the field's arena
};

using TGenericGFPolyArray = std::vector<const TGenericGFPoly*>;

class TGenericGF {
public:
    // Builds no table and makes no polynomial. The arena starts in Initial (which
    // must outlive the field) and takes further memory from the heap.
    TGenericGF(int32_t primitivePoly, int32_t fieldSize, int32_t firstRootExponent,
               std::span<std::byte> initial = {});
    TGenericGF(const TGenericGF&) = delete;
    TGenericGF& operator=(const TGenericGF&) = delete;

    // Elements 0 to FieldSize - 1 (at most 256); N: 0 to 255.
    int32_t AlphaPower(int32_t n);
    int32_t Reciprocal(int32_t a);
    int32_t MulElements(int32_t a, int32_t b);
    static int32_t AddElements(int32_t a, int32_t b) { return a ^ b; }
    // Null for a negative degree; ZeroPoly itself for coefficient 0.
    const TGenericGFPoly* NewMonomial(int32_t degree, int32_t coefficient);
    const TGenericGFPoly* ZeroPoly();
    int32_t FirstRootExponent() const { return FFirstRootExponent; }

    bool TablesBuilt() const { return FTablesBuilt; }
    // Every polynomial made over this field, in the order of making.
    std::span<const TGenericGFPoly* const> OwnedPolys() const { return FOwnedPolys; }

private:
    friend class TGenericGFPoly;
    void EnsureTables()
    {
        if (!FTablesBuilt)
            BuildTables();
    }
    void BuildTables();
    // Arena storage for n terms, filled by the caller before Adopt.
    int32_t* AllocTerms(size_t n);
    // Registers a polynomial over terms[0..n) (already in the arena), normalised.
    const TGenericGFPoly* Adopt(int32_t* terms, size_t n);
    int32_t MulNonZero(int32_t a, int32_t b) const
    {
        int32_t e = FAlphaLogs[a] + FAlphaLogs[b];
        if (e >= FFieldSize - 1)
            e -= FFieldSize - 1;
        return FAlphaPowers[e];
    }

    std::pmr::monotonic_buffer_resource FArena;
    int32_t FAlphaPowers[256] = {};
    int32_t FAlphaLogs[256] = {};
    const TGenericGFPoly* FZeroPoly = nullptr;
    const TGenericGFPoly* FOnePoly = nullptr;
    int32_t FFieldSize;
    int32_t FPrimitivePoly;
    int32_t FFirstRootExponent;
    bool FTablesBuilt = false;
    std::pmr::vector<const TGenericGFPoly*> FOwnedPolys;
};

// The QR code field: 0x11D, 256 elements, first root exponent 0; tables not built.
std::unique_ptr<TGenericGF> NewQRField(std::span<std::byte> initial = {});
