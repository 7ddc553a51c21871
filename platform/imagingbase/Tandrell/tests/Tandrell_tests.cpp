/*
 * Checks the element and collection types for value semantics and the orientation helper for its
 * letters. Elements are built from plain records, copied, then changed on one side, so that a
 * change leaking through a shared record or sub-element shows up as a wrong z value. Collections
 * get the same treatment through copying, nesting and destroying the source, and are read back
 * through an iterator filtered by type. The last test is table-driven and compares direction
 * letters for row and column vectors.
 */
#include <Tandrell/ZekIPPElement.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The record is a local that ends with this call, so the tests rely on the element keeping the
// bytes itself.
CZekIPPElement Position(double z) {
  tagSZekIPPImagePosition p{};
  p.m_dZ = z;
  return CZekIPPElement(EZekIPPTypeImagePosition, &p, sizeof p);
}

// Dereferences without a check: the element must hold a full position record, since a missing or
// short one yields null.
double ZOf(const CZekIPPElement& e) { return ZekIPPRecord<tagSZekIPPImagePosition>(&e)->m_dZ; }

TEST(ZekIPPElement, CopiesAreIndependent) {
  CZekIPPElement original = Position(1.0);
  original.AddSubElement(Position(7.0));
  CZekIPPElement copy(original);
  CZekIPPElement shallow(original, false);
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.GetInfoPtr(), original.GetInfoPtr());  // the record is shared until changed
  EXPECT_EQ(shallow.GetNumberOfElements(), 0);

  tagSZekIPPImagePosition moved{};
  moved.m_dZ = 2.0;
  // The record is still shared at this point, so the update has to give the copy a record of its
  // own; the original keeps 1.0.
  ASSERT_TRUE(copy.Update(&moved, sizeof moved));
  EXPECT_EQ(ZOf(copy), 2.0);
  EXPECT_EQ(ZOf(original), 1.0);
  EXPECT_NE(copy, original);

  // Sub-elements: the element's own, or a copy the caller deletes.
  CZekIPPElement* own = copy.GetElement(0, false);
  std::unique_ptr<CZekIPPElement> separate(copy.GetElement(0, true));
  ASSERT_TRUE(own && separate);
  EXPECT_EQ(own, copy.GetElement(0, false));
  // Changes the sub-element inside the copy from 7.0 to 2.0; the separate copy and the original's
  // sub-element must both stay at 7.0.
  own->Update(&moved, sizeof moved);
  EXPECT_EQ(ZOf(*separate), 7.0);
  EXPECT_EQ(ZOf(*original.GetElement(0, false)), 7.0);
  EXPECT_EQ(copy.GetElement(1, false), nullptr);

  // Record-less elements and short records read as missing.
  CZekIPPElement empty(EZekIPPTypeImagePosition, nullptr, 0);
  double shortRecord = 3.0;
  // One double is less than a position record, so the typed read must give null instead of reading
  // past the end.
  CZekIPPElement cut(EZekIPPTypeImagePosition, &shortRecord, sizeof shortRecord);
  EXPECT_EQ(empty.GetInfoPtr(), nullptr);
  EXPECT_EQ(ZekIPPRecord<tagSZekIPPImagePosition>(&cut), nullptr);
  EXPECT_EQ(ZekIPPRecord<tagSZekIPPImagePosition>(nullptr), nullptr);
  EXPECT_NE(empty, cut);
}

TEST(ZekIPPCollection, CopiesAndIteratorsByType) {
  // Held by pointer so that it can be destroyed before the copy is read.
  auto source = std::make_unique<CZekIPPCollection>(true);
  tagSZekIPPImageInfo info{};
  CZekIPPElement first(EZekIPPTypeImageInfo, &info, sizeof info);
  info.m_nRows = 2;
  CZekIPPElement second(EZekIPPTypeImageInfo, &info, sizeof info);
  source->AddElement(&first, false, false);
  CZekIPPElement p1 = Position(1.0);
  source->AddElement(&p1, false, false);
  source->AddElement(&second, false, false);
  EXPECT_FALSE(source->AddElement(nullptr, false, false));

  CZekIPPCollection copy(*source);
  CZekIPPElement p2 = Position(2.0);
  // The copy starts as info, position 1, info. Replacing gives info, position 2, info, and the
  // insertion in front gives position 1, info, position 2, info, the order the first case expects.
  copy.AddElement(&p2, true, false);   // replaces the position
  copy.AddElement(&p1, false, true);   // and a new one in front
  source.reset();                      // the copy stands alone

  struct Case {
    tagEZekIPPElementType type;
    std::vector<tagEZekIPPElementType> types;
  } cases[] = {
      {EZekIPPTypeAll,
       {EZekIPPTypeImagePosition, EZekIPPTypeImageInfo, EZekIPPTypeImagePosition, EZekIPPTypeImageInfo}},
      {EZekIPPTypeImageInfo, {EZekIPPTypeImageInfo, EZekIPPTypeImageInfo}},
      {EZekIPPTypeImagePosition, {EZekIPPTypeImagePosition, EZekIPPTypeImagePosition}},
      {EZekIPPTypeModality, {}},
  };
  for (const Case& c : cases) {
    CZekIPPCollectionIterator it(&copy, c.type, true);
    std::vector<tagEZekIPPElementType> seen;
    std::vector<std::unique_ptr<CZekIPPElement>> got;
    for (CZekIPPElement* e = it.GetFirstElement(); e; e = it.GetNextElement()) {
      // With true as its last argument the iterator hands out copies, so each one is owned here
      // and lives until the checks below are done.
      got.emplace_back(e);
      seen.push_back(e->GetType());
    }
    EXPECT_EQ(seen, c.types) << c.type;
    if (c.type == EZekIPPTypeImagePosition) {
      EXPECT_EQ(ZOf(*got[0]), 1.0);
      EXPECT_EQ(ZOf(*got[1]), 2.0);
      EXPECT_NE(got[0].get(), copy.GetElementAt(0));  // copies, not the collection's own
    }
    if (c.type == EZekIPPTypeImageInfo) {
      EXPECT_EQ(ZekIPPRecord<tagSZekIPPImageInfo>(got[1].get())->m_nRows, 2);
    }
  }

  CZekIPPCollection outer(true);
  EXPECT_TRUE(outer.AddCollection(&copy));
  EXPECT_FALSE(outer.AddCollection(nullptr));
  // The outer collection took its own copy of four elements, so a fifth added here must not appear
  // there.
  copy.AddElement(&p2, false, false);
  EXPECT_EQ(outer.GetCollectionAt(0)->GetNumberOfElements(), 4);
  EXPECT_EQ(copy.GetNumberOfElements(), 5);
}

// Expected letters follow the sign of each component: L and R for plus and minus x, P and A for y,
// H and F for z. Larger components come first and zero ones give no letter, so (0, 0.1, -0.995)
// reads FP.
TEST(PatientOrientation, LettersFromImageOrientation) {
  const double s = 0.7071067811865476;
  struct Case {
    const char* name;
    double row[3], column[3];
    std::u16string rowLetters, columnLetters;
  } cases[] = {
      {"axial", {1, 0, 0}, {0, 1, 0}, u"L", u"P"},
      {"sagittal", {0, 1, 0}, {0, 0, -1}, u"P", u"F"},
      {"coronal", {1, 0, 0}, {0, 0, -1}, u"L", u"F"},
      {"axial seen from below", {-1, 0, 0}, {0, -1, 0}, u"R", u"A"},
      {"oblique", {s, s, 0}, {0, 0.1, -0.995}, u"LP", u"FP"},
      {"double oblique", {0.8, 0.5, 0.3316}, {0, 0, 1}, u"LPH", u"H"},
      {"not normalised", {0, 0, 3}, {-2, 0, 0}, u"H", u"R"},
  };
  for (const Case& c : cases) {
    tagSZekIPPImageOrientation o{};
    for (int i = 0; i < 3; ++i) o.m_adRow[i] = c.row[i], o.m_adColumn[i] = c.column[i];
    tagSZekIPPPatientOrientation p{};
    ASSERT_TRUE(CreatePatientOrientationFromImageOrientation(&o, &p)) << c.name;
    EXPECT_EQ(std::u16string(p.m_szRowDirection), c.rowLetters) << c.name;
    EXPECT_EQ(std::u16string(p.m_szColumnDirection), c.columnLetters) << c.name;
    EXPECT_EQ(p.m_bValid, 1);
  }
  // The row is usable but the column has no direction at all, which must fail the whole call and
  // leave the result not valid.
  tagSZekIPPImageOrientation zero{};
  zero.m_adRow[0] = 1;
  tagSZekIPPPatientOrientation p{};
  EXPECT_FALSE(CreatePatientOrientationFromImageOrientation(&zero, &p));
  EXPECT_FALSE(CreatePatientOrientationFromImageOrientation(nullptr, &p));
  EXPECT_EQ(p.m_bValid, 0);
}

}  // namespace
