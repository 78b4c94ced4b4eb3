/*
 * Implements GF(256) arithmetic through power and log tables that are filled on first use, and
 * polynomials whose terms and records all come from the field's monotonic arena. Each method that
 * reads the tables first calls EnsureTables. A new polynomial is made in two steps. AllocTerms
 * hands out raw arena storage that the caller fills, and Adopt then places the record in the
 * arena, registers it in FOwnedPolys and trims leading zeros by narrowing the span. DivMod is
 * built from Reciprocal, MulElements, NewMonomial, MulMonomial and AddPoly, so every division step
 * leaves its intermediate polynomials in the arena until the field goes.
 */
#include "GenericGF.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <type_traits>

// Polynomials live in the field's arena and are never destroyed one by one.
static_assert(std::is_trivially_destructible_v<TGenericGFPoly>);

std::unique_ptr<TGenericGF> NewQRField(std::span<std::byte> initial)
{
    return std::make_unique<TGenericGF>(0x11D, 256, 0, initial);
}

// FOwnedPolys takes its storage from FArena, which is declared before it and so is built first; an
// empty Initial gives the arena no starting buffer.
TGenericGF::TGenericGF(int32_t primitivePoly, int32_t fieldSize, int32_t firstRootExponent,
                       std::span<std::byte> initial)
    : FArena(initial.empty() ? nullptr : initial.data(), initial.size()), FFieldSize(fieldSize), FPrimitivePoly(primitivePoly),
      FFirstRootExponent(firstRootExponent), FOwnedPolys(&FArena)
{
    // The power and log tables hold 256 entries each, which caps FieldSize.
    assert(fieldSize > 1 && fieldSize <= 256);
}

void TGenericGF::BuildTables()
{
    int32_t x = 1;
    // Each step multiplies by alpha: a shift, and when that reaches the field size, a reduction by
    // the primitive polynomial; with 0x11D, alpha^7 = 128 shifts to 256, and (256 ^ 0x11D) & 255
    // gives alpha^8 = 0x1D.
    for (int32_t i = 0; i < FFieldSize; ++i) {
        FAlphaPowers[i] = x;
        x <<= 1;
        if (x >= FFieldSize)
            x = (x ^ FPrimitivePoly) & (FFieldSize - 1);
    }
    // Entry FieldSize - 1 repeats alpha^0; the logs take the first exponent only.
    for (int32_t i = 0; i < FFieldSize - 1; ++i)
        FAlphaLogs[FAlphaPowers[i]] = i;
    // The flag is set before the two constants are made, so any table check on their path finds
    // the tables ready.
    FTablesBuilt = true;
    const int32_t zero[] = {0};
    const int32_t one[] = {1};
    FZeroPoly = TGenericGFPoly::Create(*this, zero);
    FOnePoly = TGenericGFPoly::Create(*this, one);
}

int32_t TGenericGF::AlphaPower(int32_t n)
{
    EnsureTables();
    return FAlphaPowers[n];
}

int32_t TGenericGF::Reciprocal(int32_t a)
{
    EnsureTables();
    // Zero has no inverse, so 0 comes back instead of a table read.
    if (a == 0)
        return 0;
    // The inverse is alpha^(255 - log a) in the 256-element field: a = 2 (log 1) gives alpha^254,
    // and a = 1 (log 0) reaches index 255, the repeated alpha^0 = 1.
    return FAlphaPowers[FFieldSize - FAlphaLogs[a] - 1];
}

int32_t TGenericGF::MulElements(int32_t a, int32_t b)
{
    EnsureTables();
    // Zero has no log, so a zero factor is answered before MulNonZero.
    if (a == 0 || b == 0)
        return 0;
    return MulNonZero(a, b);
}

const TGenericGFPoly* TGenericGF::ZeroPoly()
{
    EnsureTables();
    return FZeroPoly;
}

const TGenericGFPoly* TGenericGF::NewMonomial(int32_t degree, int32_t coefficient)
{
    EnsureTables();
    if (degree < 0)
        return nullptr;
    if (coefficient == 0)
        return FZeroPoly;
    // Highest power first: degree 2 with coefficient 5 gives terms [5, 0, 0].
    int32_t* terms = AllocTerms(degree + 1);
    terms[0] = coefficient;
    std::fill(terms + 1, terms + degree + 1, 0);
    return Adopt(terms, degree + 1);
}

int32_t* TGenericGF::AllocTerms(size_t n)
{
    // The monotonic arena never frees a single allocation; all of it goes when the field is
    // destroyed.
    return static_cast<int32_t*>(FArena.allocate(n * sizeof(int32_t), alignof(int32_t)));
}

const TGenericGFPoly* TGenericGF::Adopt(int32_t* terms, size_t n)
{
    assert(n >= 1);
    void* place = FArena.allocate(sizeof(TGenericGFPoly), alignof(TGenericGFPoly));
    auto* poly = new (place) TGenericGFPoly(this, {});
    FOwnedPolys.push_back(poly); // registered before anything else
    // A single term (even zero) or a nonzero leading term is already normal.
    if (n == 1 || terms[0] != 0) {
        poly->FTerms = {terms, n};
        return poly;
    }
    // Leading zeros are trimmed by narrowing the span, not by copying: [0, 0, 3, 1] keeps [3, 1],
    // degree 1.
    size_t first = 1;
    while (first < n && terms[first] == 0)
        ++first;
    // An all-zero input becomes a new record that shares ZeroPoly's terms, so it is a zero
    // polynomial but not the FZeroPoly pointer.
    if (first == n)
        poly->FTerms = ZeroPoly()->FTerms;
    else
        poly->FTerms = {terms + first, n - first};
    return poly;
}

const TGenericGFPoly* TGenericGFPoly::Create(TGenericGF& field, std::span<const int32_t> coefficients)
{
    assert(!coefficients.empty());
    int32_t* terms = field.AllocTerms(coefficients.size());
    // The coefficients are copied into the arena, so the caller's span need not outlive the
    // polynomial.
    std::memcpy(terms, coefficients.data(), coefficients.size() * sizeof(int32_t));
    return field.Adopt(terms, coefficients.size());
}

const TGenericGFPoly* TGenericGFPoly::AddPoly(const TGenericGFPoly* other) const
{
    if (other == nullptr || other->FField != FField)
        return nullptr;
    // A zero operand makes the other operand itself the result, with no new polynomial.
    if (IsZeroPoly())
        return other;
    if (other->IsZeroPoly())
        return this;
    std::span<const int32_t> larger = FTerms;
    std::span<const int32_t> smaller = other->FTerms;
    if (smaller.size() > larger.size())
        std::swap(larger, smaller);
    // Terms are aligned at the constant end: the larger's first d terms pass through and the rest
    // are XORed, so [1, 2, 3] + [4, 5] gives [1, 6, 6]; Adopt trims leading terms that cancel.
    const size_t d = larger.size() - smaller.size();
    int32_t* sum = FField->AllocTerms(larger.size());
    std::memcpy(sum, larger.data(), d * sizeof(int32_t));
    for (size_t i = d; i < larger.size(); ++i)
        sum[i] = smaller[i - d] ^ larger[i];
    return FField->Adopt(sum, larger.size());
}

const TGenericGFPoly* TGenericGFPoly::MulPoly(const TGenericGFPoly* other) const
{
    if (other == nullptr || other->FField != FField)
        return nullptr;
    if (IsZeroPoly() || other->IsZeroPoly())
        return FField->ZeroPoly();
    // MulNonZero reads the tables without checking them, so they are built here first.
    FField->EnsureTables();
    const std::span<const int32_t> a = FTerms;
    const std::span<const int32_t> b = other->FTerms;
    const size_t n = a.size() + b.size() - 1;
    int32_t* product = FField->AllocTerms(n);
    std::fill(product, product + n, 0);
    // Schoolbook product: term i of this times term j of other lands at i + j, accumulated by XOR;
    // zero terms are skipped because they have no log.
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == 0)
            continue;
        for (size_t j = 0; j < b.size(); ++j)
            if (b[j] != 0)
                product[i + j] ^= FField->MulNonZero(a[i], b[j]);
    }
    return FField->Adopt(product, n);
}

const TGenericGFPoly* TGenericGFPoly::MulMonomial(int32_t degree, int32_t coefficient) const
{
    if (degree < 0)
        return nullptr;
    if (coefficient == 0)
        return FField->ZeroPoly();
    FField->EnsureTables();
    // Scales and shifts up by degree: [1, 2] times 3x^2 gives [3, 6, 0, 0].
    const size_t n = FTerms.size() + degree;
    int32_t* product = FField->AllocTerms(n);
    for (size_t i = 0; i < FTerms.size(); ++i)
        product[i] = FTerms[i] == 0 ? 0 : FField->MulNonZero(FTerms[i], coefficient);
    std::fill(product + FTerms.size(), product + n, 0);
    return FField->Adopt(product, n);
}

TGenericGFPolyArray TGenericGFPoly::DivMod(const TGenericGFPoly* divisor) const
{
    TGenericGFPolyArray result;
    if (divisor == nullptr || divisor->FField != FField || divisor->IsZeroPoly())
        return result;
    TGenericGF& field = *FField;
    const TGenericGFPoly* quotient = field.ZeroPoly();
    const int32_t inverse = field.Reciprocal(divisor->FTerms[0]);
    const TGenericGFPoly* remainder = this;
    // Each pass removes the leading term of the remainder.
    while (remainder->Degree() >= divisor->Degree() && !remainder->IsZeroPoly()) {
        const int32_t d = remainder->Degree() - divisor->Degree();
        const int32_t scale = field.MulElements(remainder->FTerms[0], inverse);
        const TGenericGFPoly* term = divisor->MulMonomial(d, scale);
        quotient = quotient->AddPoly(field.NewMonomial(d, scale));
        remainder = remainder->AddPoly(term);
    }
    result = {quotient, remainder};
    return result;
}
