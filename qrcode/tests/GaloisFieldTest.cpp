/*
 * Tests the GF(256) field returned by NewQRField and its polynomials. They cover element powers,
 * products and reciprocals, lazy table building, normalisation, and polynomial sums, products and
 * division. They also cover the null or empty results for bad operands, and that the field owns
 * every polynomial it creates. Coefficient lists are written highest degree first.
 */
#include "GenericGF.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Terms = std::vector<int32_t>;

Terms TermsOf(const TGenericGFPoly* poly)
{
    return Terms(poly->Terms().begin(), poly->Terms().end());
}

const TGenericGFPoly* Poly(TGenericGF& field, Terms coefficients)
{
    // The returned pointer is owned by the field; the tests never free it.
    return TGenericGFPoly::Create(field, coefficients);
}

TEST(GaloisField, PowersOfAlpha)
{
    auto field = NewQRField();
    const Terms first = {1, 2, 4, 8, 16, 32, 64, 128, 29, 58};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(field->AlphaPower(i), first[i]) << i;
    // Powers double up to 128; the next doubling overflows the byte and is reduced to 29. The
    // powers repeat with period 255, so a^255 = a^0 = 1.
    EXPECT_EQ(field->AlphaPower(254), 142);
    EXPECT_EQ(field->AlphaPower(255), 1);
}

TEST(GaloisField, ProductsAndReciprocals)
{
    auto field = NewQRField();
    EXPECT_EQ(field->Reciprocal(1), 1);
    EXPECT_EQ(field->Reciprocal(2), 142);
    EXPECT_EQ(field->Reciprocal(0), 0);
    // 2 × 142 = 1, which makes 142 the reciprocal of 2. Zero has no reciprocal, and Reciprocal
    // gives 0 for it.
    EXPECT_EQ(field->MulElements(2, 142), 1);
    EXPECT_EQ(field->MulElements(128, 2), 29);
    EXPECT_EQ(field->MulElements(0, 7), 0);
    EXPECT_EQ(field->MulElements(7, 0), 0);
    // Addition is bitwise xor: 0x53 ^ 0xCA = 0x99.
    EXPECT_EQ(TGenericGF::AddElements(0x53, 0xCA), 0x99);
    // Every non-zero element times its reciprocal is 1.
    for (int a = 1; a < 256; ++a)
        ASSERT_EQ(field->MulElements(a, field->Reciprocal(a)), 1) << a;
}

TEST(GaloisField, TablesAreBuiltOnFirstUseOnly)
{
    auto field = NewQRField();
    EXPECT_FALSE(field->TablesBuilt());
    EXPECT_TRUE(field->OwnedPolys().empty());
    Poly(*field, {1});
    EXPECT_FALSE(field->TablesBuilt());
    EXPECT_EQ(field->OwnedPolys().size(), 1u);
    field->MulElements(3, 5);
    EXPECT_TRUE(field->TablesBuilt());
    EXPECT_EQ(field->OwnedPolys().size(), 3u); // with the zero and one polynomials
}

TEST(GaloisField, PolynomialsAreNormalised)
{
    auto field = NewQRField();
    struct {
        Terms given, terms;
        int degree;
    } cases[] = {
        {{0, 0, 5, 7}, {5, 7}, 1},
        {{0, 0, 0}, {0}, 0},
        {{0}, {0}, 0},
        {{3}, {3}, 0},
        {{1, 0, 0}, {1, 0, 0}, 2},
    };
    // Leading zero coefficients are stripped, an all-zero list becomes {0}, and the degree is the
    // term count minus 1.
    for (const auto& c : cases) {
        const TGenericGFPoly* p = Poly(*field, c.given);
        EXPECT_EQ(TermsOf(p), c.terms);
        EXPECT_EQ(p->Degree(), c.degree);
        EXPECT_EQ(p->IsZeroPoly(), c.terms == Terms{0});
    }
    const TGenericGFPoly* p = Poly(*field, {5, 7, 9});
    // CoefficientAt counts from the constant term, so index 0 is the last entry, 9.
    EXPECT_EQ(p->CoefficientAt(0), 9);
    EXPECT_EQ(p->CoefficientAt(2), 5);
}

TEST(GaloisField, ProductsOfPolynomials)
{
    auto field = NewQRField();
    // (x + 1)(x + 2) = x^2 + 3x + 2, since the x terms add by xor. A product with zero returns the
    // field's shared zero polynomial.
    EXPECT_EQ(TermsOf(Poly(*field, {1, 1})->MulPoly(Poly(*field, {1, 2}))), (Terms{1, 3, 2}));
    EXPECT_EQ(Poly(*field, {1, 1})->MulPoly(Poly(*field, {0})), field->ZeroPoly());
    EXPECT_EQ(TermsOf(Poly(*field, {1, 1})->MulMonomial(2, 3)), (Terms{3, 3, 0, 0}));
    const TGenericGFPoly* x1 = Poly(*field, {1, 1});
    // Multiplying by the monomial 1·x^0 still makes a new polynomial; a coefficient of 0 gives the
    // shared zero polynomial.
    const TGenericGFPoly* same = x1->MulMonomial(0, 1);
    EXPECT_NE(same, x1);
    EXPECT_EQ(TermsOf(same), (Terms{1, 1}));
    EXPECT_EQ(x1->MulMonomial(3, 0), field->ZeroPoly());
    EXPECT_EQ(TermsOf(field->NewMonomial(3, 9)), (Terms{9, 0, 0, 0}));
    EXPECT_EQ(field->NewMonomial(2, 0), field->ZeroPoly());
}

TEST(GaloisField, Sums)
{
    auto field = NewQRField();
    const TGenericGFPoly* p = Poly(*field, {1, 3, 2});
    // p + p yields a newly made zero polynomial, while adding the shared zero returns the other
    // operand's own pointer.
    const TGenericGFPoly* self = p->AddPoly(p);
    EXPECT_TRUE(self->IsZeroPoly());
    EXPECT_NE(self, field->ZeroPoly()); // a new zero polynomial
    EXPECT_EQ(p->AddPoly(field->ZeroPoly()), p);
    EXPECT_EQ(field->ZeroPoly()->AddPoly(p), p);
    // Aligned at the low ends; cancelling leading terms are stripped.
    EXPECT_EQ(TermsOf(p->AddPoly(Poly(*field, {1, 1}))), (Terms{1, 2, 3}));
    // {1,3,2} + {1,3,7} is {0,0,5}; the two cancelled leading terms go, leaving {5}.
    EXPECT_EQ(TermsOf(p->AddPoly(Poly(*field, {1, 3, 7}))), (Terms{5}));
}

TEST(GaloisField, Division)
{
    auto field = NewQRField();
    struct {
        Terms dividend, divisor, quotient, remainder;
    } cases[] = {
        {{1, 3, 2}, {1, 1}, {1, 2}, {0}},
        {{1, 3, 2}, {5}, {167, 244, 83}, {0}},
        {{1, 0, 0, 0}, {1, 3, 2}, {1, 3}, {7, 6}},
    };
    // x^3 divided by x^2 + 3x + 2 gives x + 3 with remainder 7x + 6. Dividing by the constant 5
    // leaves a zero remainder. Results come as {quotient, remainder}.
    for (const auto& c : cases) {
        const auto result = Poly(*field, c.dividend)->DivMod(Poly(*field, c.divisor));
        ASSERT_EQ(result.size(), 2u);
        EXPECT_EQ(TermsOf(result[0]), c.quotient);
        EXPECT_EQ(TermsOf(result[1]), c.remainder);
    }
    // A dividend of lower degree, and the zero dividend, come back themselves.
    const TGenericGFPoly* small = Poly(*field, {1, 1});
    auto result = small->DivMod(Poly(*field, {1, 3, 2}));
    EXPECT_EQ(result, (TGenericGFPolyArray{field->ZeroPoly(), small}));
    const TGenericGFPoly* zero = Poly(*field, {0});
    result = zero->DivMod(small);
    EXPECT_EQ(result, (TGenericGFPolyArray{field->ZeroPoly(), zero}));
}

TEST(GaloisField, BadOperandsGiveNeutralResults)
{
    auto field = NewQRField();
    auto other = NewQRField();
    const TGenericGFPoly* p = Poly(*field, {1, 3, 2});
    const TGenericGFPoly* foreign = Poly(*other, {1, 1});
    // A null or foreign-field operand gives null, as does a negative monomial degree.
    EXPECT_EQ(p->AddPoly(nullptr), nullptr);
    EXPECT_EQ(p->AddPoly(foreign), nullptr);
    EXPECT_EQ(p->MulPoly(foreign), nullptr);
    EXPECT_EQ(p->MulMonomial(-1, 3), nullptr);
    EXPECT_EQ(field->NewMonomial(-1, 3), nullptr);
    // Division by the shared zero, by a newly made zero, or by a foreign polynomial returns an
    // empty array instead of a pair.
    EXPECT_TRUE(p->DivMod(field->ZeroPoly()).empty());
    EXPECT_TRUE(p->DivMod(Poly(*field, {0, 0})).empty());
    EXPECT_TRUE(p->DivMod(foreign).empty());
}

TEST(GaloisField, EveryPolynomialMadeIsOwnedByTheField)
{
    auto field = NewQRField();
    const TGenericGFPoly* a = Poly(*field, {1, 3, 2});
    const auto result = a->DivMod(Poly(*field, {1, 1}));
    // The operand and both division results must each appear in the field's OwnedPolys list.
    for (const TGenericGFPoly* p : {a, result[0], result[1]}) {
        bool owned = false;
        for (const TGenericGFPoly* q : field->OwnedPolys())
            owned = owned || q == p;
        EXPECT_TRUE(owned);
    }
}

} // namespace
