/*
 * Pins what separately built code relies on in the Fenwith declarations: record sizes and an
 * offset at compile time, then identifiers, category values and two vtable slots at run time.
 */
#include <gtest/gtest.h>

#include <Fenwith.h>

// The trace records travel between modules and processes by value: their layout
// is fixed.
static_assert(sizeof(TRACEFILE_CONFIG) == 16);
static_assert(sizeof(FENWITH_CONFIG) == 36);
// The nested record comes last: 20 + 16 = 36, so not even padding follows it.
static_assert(offsetof(FENWITH_CONFIG, m_TraceFileConfig) == 20);

TEST(FenwithDeclarations, IdentifiersAndCategories) {
  EXPECT_EQ(__uuidof(IZekFenwith), MakeGuid("{2CF9C2CC-62EC-4B7A-88AA-BE6CA3449346}"));
  EXPECT_EQ(__uuidof(ZekFenwith), MakeGuid("{3FB06B7B-AAB9-496E-BE5E-D1BCFC72E4DB}"));
  EXPECT_EQ(__uuidof(IVyKTraceRedirect), MakeGuid("{0951787D-2118-418E-BAED-81C0895AC25E}"));
  const FENWITH_TRCAT categories[] = {eCatError, eCatWarning, eCatEvent, eCatService, eCatVerbose};
  const int values[] = {1, 2, 4, 8, 16};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(static_cast<int>(categories[i]), values[i]);
  EXPECT_EQ(zek::interface_slots<IZekFenwith>::names[3], std::string_view("Initialize"));
  EXPECT_EQ(zek::interface_slots<IZekFenwith>::names[8], std::string_view("AreYouAlive"));
}
