/*
 * Checks the geometry queries, ownership, index rules and caching of CZek3DImageInfoSet, its
 * content trace, and the size limits of CZekIPVoxarImage::Allocate. Most tests loop over a table
 * of cases, building their slices with CSliceSetBuilder or MakeSliceCollection. A CReportRecorder
 * is created just before the calls whose reports matter, so that the expected messages can be
 * compared. Non-owning sets hold plain pointers, so the collections must outlive them.
 */
#include <Volteth/Zek3DImageInfoSet.h>
#include <Volteth/Zek3DVolume.h>
#include <Volteth/testing/ReportRecorder.h>
#include <Volteth/testing/SliceBuilder.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using zek::imaging::CReportRecorder;
using zek::imaging::CSliceSetBuilder;
using zek::imaging::SliceParams;

namespace {

constexpr double kPi = 3.141592653589793;
using Vec = std::array<double, 3>;

// A set of slices at the given origins, all axial unless a normal is given.
std::unique_ptr<CSliceSetBuilder> Stack(const std::vector<Vec>& origins, std::optional<Vec> normal = std::nullopt) {
  // The caller must hold on to the returned builder while using its set, because the builder owns
  // the collections.
  auto b = std::make_unique<CSliceSetBuilder>();
  for (const Vec& p : origins) {
    SliceParams s;
    s.position = p;
    s.normal = normal;
    b->Add(s);
  }
  return b;
}

// The using-declaration makes the static CapOriginsCosine callable from the tests without a set.
class CapSeam : public CZek3DImageInfoSet {
 public:
  using CZek3DImageInfoSet::CapOriginsCosine;
};

// The angles come from the step between the first two origins, the spacing from the smallest step
// measured along the normal. In "gantry tilt" the first step (0,1,1) is 1.414 long but advances 1
// along the normal (0,0,1), so the spacing is 1 and the angle pi/4. In "against the normal" the
// cosine is -1, giving pi, yet the spacing stays positive.
TEST(ImageInfoSetGeometry, WorkedValues) {
  // Marks a refused query in the table. NaN never compares equal, even to itself, so the checks
  // below use std::isnan.
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<Vec> origins;
    std::optional<Vec> normal;
    double spacing;  // NaN: refused
    bool reversed;
    double normalAngle;  // NaN: refused
    double rowAngle;
    std::vector<std::u16string> reversedMessages;
  } cases[] = {
      {"uneven steps", {{0, 0, 0}, {0, 0, 2}, {0, 0, 3}}, {}, 1.0, false, 0.0, kPi / 2, {}},
      {"against the normal", {{0, 0, 0}, {0, 0, -1}, {0, 0, -2}}, {}, 1.0, true, kPi, kPi / 2, {}},
      {"gantry tilt", {{0, 0, 0}, {0, 1, 1}, {0, 2, 2}}, {}, 1.0, false, kPi / 4, kPi / 2, {}},
      {"first step in the plane",
       {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}},
       {},
       0.0,
       false,
       kPi / 2,
       0.0,
       {u"Almost coplanar images"}},
      // Coinciding first origins give no angle: no NaN reaches the callers.
      {"coinciding first origins",
       {{0, 0, 0}, {0, 0, 0}, {0, 0, 1}},
       {},
       nan,
       false,
       nan,
       nan,
       {u"Zero length vector", u"Unable to get angle between normal and origins versor"}},
      {"normal of no length",
       {{0, 0, 0}, {0, 0, 1}},
       Vec{0, 0, 0},
       nan,
       false,
       nan,
       kPi / 2,
       {u"Zero length vector", u"Unable to get angle between normal and origins versor"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Stack(c.origins, c.normal);
    CZek3DImageInfoSet& set = b->Set();
    {
      // The inner block limits this recorder to the order query, since its message list is
      // compared as a whole.
      CReportRecorder recorder;
      EXPECT_EQ(set.AreImagesInReversedOrder(), c.reversed);
      EXPECT_EQ(recorder.Messages(), c.reversedMessages);
    }
    // No expected angle is negative, so a first query that returns true without writing its result
    // fails the comparison.
    double value = -7;
    EXPECT_EQ(set.GetFirstShearingAngleWithNormal(&value), !std::isnan(c.normalAngle));
    if (!std::isnan(c.normalAngle)) {
      EXPECT_NEAR(value, c.normalAngle, 1e-12);
    }
    // The normal plays no part here: the "normal of no length" case still expects pi/2, while
    // coinciding origins are refused because the step itself has no direction.
    EXPECT_EQ(set.GetFirstShearingAngleWithRow(&value), !std::isnan(c.rowAngle));
    if (!std::isnan(c.rowAngle)) {
      EXPECT_NEAR(value, c.rowAngle, 1e-12);
    }
    CReportRecorder recorder;
    EXPECT_EQ(set.GetMinimumIntersliceDistanceMetric(&value), !std::isnan(c.spacing));
    if (!std::isnan(c.spacing)) {
      EXPECT_NEAR(value, c.spacing, 1e-12);
    } else {
      EXPECT_TRUE(recorder.Has(u"Invalid input z dim"));
    }
  }
}

TEST(ImageInfoSetGeometry, CosineCapping) {
  struct Case {
    double in;
    bool ok;
    double out;
    std::u16string message;
    int level;
  } cases[] = {
      {1.0000005, true, 1.0, u"Capping orientation to 1", eWrotheWarning},
      {-1.0000005, true, -1.0, u"Capping orientation to -1", eWrotheWarning},
      {1.01, false, 1.01, u"Overunity positive orientation", eWrotheError},
      {-1.01, false, -1.01, u"Overunity negative orientation", eWrotheError},
      {0.5, true, 0.5, u"", 0},
  };
  for (const Case& c : cases) {
    CReportRecorder recorder;
    double v = c.in;
    EXPECT_EQ(CapSeam::CapOriginsCosine(v), c.ok) << c.in;
    if (c.ok) {
      // Compared exactly: a capped value must be 1 or -1 itself, not merely close to it.
      EXPECT_EQ(v, c.out);
    }
    if (c.message.empty()) {
      EXPECT_TRUE(recorder.reports.empty());
    } else {
      // ASSERT ends the test here if the count is wrong, so reports[0] is never read from an empty
      // list.
      ASSERT_EQ(recorder.reports.size(), 1u);
      EXPECT_EQ(recorder.reports[0].message, c.message);
      EXPECT_EQ(recorder.reports[0].level, c.level);
      EXPECT_EQ(recorder.reports[0].location, u"CZek3DImageInfoSet::GetOriginsVectorAngleWithOrientationVersor");
    }
  }
}

// Without leaves the element out, which yields the "ipp elem." messages; NoRecord keeps the
// element but gives it no data, which yields the "info" messages.
TEST(ImageInfoSetGeometry, MissingElementsAreNamed) {
  struct Case {
    SliceParams first, second;
    std::u16string message;
  } cases[] = {
      {SliceParams().Without(EZekIPPTypeImagePosition), {}, u"Unable to retrieve image position ipp elem. of the first image"},
      {{}, SliceParams().NoRecord(EZekIPPTypeImagePosition), u"Unable to retrieve image position info of the second image"},
      {SliceParams().Without(EZekIPPTypeImageOrientation), {}, u"Unable to retrieve image orient. ipp elem. of the first image"},
      {SliceParams().NoRecord(EZekIPPTypeImageOrientation), {}, u"Unable to retrieve image orient. info of the first image"},
  };
  for (const Case& c : cases) {
    CSliceSetBuilder b;
    // The second slice sits one unit along z, so the two origins differ and the incomplete element
    // is the only reason to refuse.
    b.Add(c.first).Add(c.second.At(0, 0, 1));
    CReportRecorder recorder;
    double angle;
    EXPECT_FALSE(b.Set().GetFirstShearingAngleWithNormal(&angle));
    ASSERT_FALSE(recorder.reports.empty());
    EXPECT_EQ(recorder.reports[0].message, c.message);
  }
  CZek3DImageInfoSet one(false);
  CReportRecorder recorder;
  double angle;
  EXPECT_FALSE(one.GetFirstShearingAngleWithRow(&angle));
  // The set is still empty here, yet the message is "Invalid arg": the null pointer is tested
  // before the number of images.
  EXPECT_FALSE(one.GetFirstShearingAngleWithRow(nullptr));
  EXPECT_EQ(recorder.Messages(),
            (std::vector<std::u16string>{u"The info set has less then two images", u"Invalid arg"}));
}

TEST(ImageInfoSet, OwningSetKeepsCopiesNonOwningKeepsPointers) {
  auto collection = zek::imaging::MakeSliceCollection({});
  CZekIPPScopeElementC scope;

  CZek3DImageInfoSet owning(true);
  ASSERT_TRUE(owning.AddImageInfo(&scope, collection.get()));
  ASSERT_TRUE(owning.AddImageInfo(nullptr, collection.get()));
  CZekIPPScopeC *s1, *s2, *so1, *so2;
  CZekIPPCollection *c1, *c2, *co1, *co2;
  ASSERT_TRUE(owning.GetImageInfoAt(0, &s1, &c1));
  ASSERT_TRUE(owning.GetImageInfoAt(0, &s2, &c2));
  ASSERT_TRUE(owning.GetOriginalImageInfoAt(0, &so1, &co1));
  ASSERT_TRUE(owning.GetOriginalImageInfoAt(0, &so2, &co2));
  // On an owning set GetImageInfoAt makes a fresh copy per call, which the caller must delete, as
  // done below. GetOriginalImageInfoAt returns the stored object, which stays the set's own and
  // must not be deleted.
  EXPECT_NE(c1, c2);
  EXPECT_NE(s1, s2);
  EXPECT_EQ(co1, co2);
  EXPECT_EQ(so1, so2);
  EXPECT_NE(co1, collection.get());
  EXPECT_NE(so1, &scope);
  EXPECT_TRUE(IsEqualGUID(s1->GetType(), g_ScopeElementType));
  EXPECT_EQ(c1->GetNumberOfElements(), collection->GetNumberOfElements());
  delete s1, delete s2, delete c1, delete c2;
  // Starts non-null to prove that the call writes nullptr for an entry added without a scope.
  CZekIPPScopeC* none = &scope;
  ASSERT_TRUE(owning.GetImageInfoAt(1, &none, &c1));
  EXPECT_EQ(none, nullptr);
  delete c1;

  // A scope of a kind the set cannot copy is refused by an owning set only.
  CZekIPPScopeCollectionC odd;
  odd.SetType(MakeGuid("{00000000-0000-0000-0000-000000000001}"));
  {
    CReportRecorder recorder;
    EXPECT_FALSE(owning.AddImageInfo(&odd, collection.get()));
    EXPECT_EQ(recorder.Messages(), std::vector<std::u16string>{u"Unknown scope type"});
    EXPECT_FALSE(owning.AddImageInfo(&scope, nullptr));
  }
  // Neither refused add left a partial entry behind.
  EXPECT_EQ(owning.GetNumberOfImageInfo(), 2u);

  CZek3DImageInfoSet plain(false);
  // Nothing is copied by a non-owning set, so the scope type that was refused above is accepted
  // here.
  ASSERT_TRUE(plain.AddImageInfo(&odd, collection.get()));
  ASSERT_TRUE(plain.GetImageInfoAt(0, &s1, &c1));
  EXPECT_EQ(s1, &odd);
  EXPECT_EQ(c1, collection.get());
  // Removal must only forget the pointers: `odd` lives on the stack and `collection` belongs to a
  // unique_ptr.
  ASSERT_TRUE(plain.RemoveImageInfo(0));
  EXPECT_TRUE(plain.IsEmpty());
}

TEST(ImageInfoSet, IndexRules) {
  auto other = Stack({{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}});
  // Both ends are inclusive: 2..2 adds one slice and 0..3 adds all four. A start beyond the stop,
  // an index of 4 or a negative index refuses the whole range, so nothing is added.
  struct Case {
    int start, stop;
    UINT added;  // 0: refused
  } cases[] = {{2, 2, 1}, {0, 3, 4}, {3, 2, 0}, {0, 4, 0}, {4, 4, 0}, {-1, 1, 0}, {1, -1, 0}};
  for (bool owning : {false, true}) {
    for (const Case& c : cases) {
      CZek3DImageInfoSet set(owning);
      CReportRecorder recorder;
      EXPECT_EQ(set.AddImageInfoSet(&other->Set(), c.start, c.stop), c.added > 0) << c.start << " " << c.stop;
      EXPECT_EQ(set.GetNumberOfImageInfo(), c.added);
      // A bad range is refused without a report, unlike the single-index calls at the end of this
      // test.
      EXPECT_TRUE(recorder.reports.empty());
      if (c.added > 0) {
        CZekIPPCollection *mine, *theirs;
        set.GetOriginalImageInfoAt(0, nullptr, &mine);
        other->Set().GetOriginalImageInfoAt(static_cast<UINT>(c.start), nullptr, &theirs);
        // A non-owning set shares the source's collection; an owning one holds its own copy at
        // another address.
        EXPECT_EQ(mine == theirs, !owning);
      }
    }
  }
  CZek3DImageInfoSet empty(false), set(false);
  EXPECT_FALSE(set.AddImageInfoSet(&empty, 0, 0));
  EXPECT_FALSE(set.AddImageInfoSet(nullptr, 0, 0));

  CReportRecorder recorder;
  CZekIPPCollection* c;
  // With four slices the last valid index is 3, so 4 is the first one refused. Each of the three
  // calls reports once.
  EXPECT_FALSE(other->Set().RemoveImageInfo(4));
  EXPECT_FALSE(other->Set().GetImageInfoAt(4, nullptr, &c));
  EXPECT_FALSE(other->Set().GetOriginalImageInfoAt(4, nullptr, &c));
  EXPECT_EQ(recorder.Messages(), std::vector<std::u16string>(3, u"Index out of bounds"));
  EXPECT_EQ(other->Set().GetNumberOfImageInfo(), 4u);
}

// Every change of the list, even a refused AddImageInfoSet or RemoveImageInfo,
// makes the next query compute afresh. The set below does not own its slices,
// so the test can move a slice behind its back and see whether it recomputes.
TEST(ImageInfoSet, ChangesResetTheCaches) {
  // Declared before the sets, so the slices are destroyed after the set that points to them.
  std::vector<std::unique_ptr<CZekIPPCollection>> slices;
  for (double z : {0.0, 1.0, 2.0, 3.0}) slices.push_back(zek::imaging::MakeSliceCollection(SliceParams().At(0, 0, z)));
  CZek3DImageInfoSet set(false), empty(false);
  // The fourth slice is held back for the AddImageInfo step below.
  for (int i = 0; i < 3; ++i) set.AddImageInfo(nullptr, slices[i].get());
  auto moveSecond = [&](double z) {
    tagSZekIPPImagePosition p{};
    p.m_dZ = z;
    CZekIPPElement e(EZekIPPTypeImagePosition, &p, sizeof p);
    // The slice already has a position, so this call passes true where the slice builder, filling
    // a new collection, passes false.
    slices[1]->AddElement(&e, true, false);
  };
  // Returns -1 for a refused query, which no real distance can equal.
  auto spacing = [&] {
    double d = -1;
    return set.GetMinimumIntersliceDistanceMetric(&d) ? d : -1.0;
  };
  // The order matters: AddImageInfo puts the fourth slice at index 3, and the next step removes
  // that same index, leaving three slices again.
  struct Step {
    const char* change;
    std::function<void()> apply;
  } steps[] = {
      {"AddImageInfoSet refused", [&] { EXPECT_FALSE(set.AddImageInfoSet(&empty, 0, 0)); }},
      {"RemoveImageInfo refused", [&] { EXPECT_FALSE(set.RemoveImageInfo(99)); }},
      {"AddImageInfo", [&] { EXPECT_TRUE(set.AddImageInfo(nullptr, slices[3].get())); }},
      {"RemoveImageInfo", [&] { EXPECT_TRUE(set.RemoveImageInfo(3)); }},
  };
  double z = 1.0;
  EXPECT_EQ(spacing(), 1.0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.change);
    // The origins are 0, z and 2, so moving the second to 0.5 makes the steps 0.5 and 1.5 and the
    // minimum 0.5; at 1.0 the minimum is 1. Alternating guarantees that the fresh answer differs
    // from the cached one.
    double next = z == 1.0 ? 0.5 : 1.0;
    moveSecond(next);
    EXPECT_EQ(spacing(), z);  // still the cached value
    s.apply();
    EXPECT_EQ(spacing(), next);
    z = next;
  }
  // Clearing must drop the cached distance too, or the query would still answer for an empty set.
  set.Clear(false);
  CReportRecorder recorder;
  EXPECT_EQ(spacing(), -1.0);
  EXPECT_TRUE(recorder.Has(u"The info set has less then two images"));
}

// The content trace walks copies on an owning set (and frees them) and the
// stored objects otherwise, dumping scopes only when asked.
TEST(ImageInfoSet, ContentTraceDumpsScopesWhenAsked) {
  // Dump is const, so the counter has to be mutable.
  struct CountingScope : CZekIPPScopeElementC {
    void Dump() const override { ++dumps; }
    mutable int dumps = 0;
  } scope;
  auto collection = zek::imaging::MakeSliceCollection(SliceParams());
  CZek3DImageInfoSet plain(false), owning(true);
  for (CZek3DImageInfoSet* set : {&plain, &owning}) {
    set->AddImageInfo(&scope, collection.get());
    // An entry without a scope makes the trace cope with a null scope even when dumping is asked
    // for.
    set->AddImageInfo(nullptr, collection.get());
    set->DebugTraceContentAsString(EZekIPPTypeImagePosition, true);
    // MakeSliceCollection adds no modality element, so this also traces a type the slices lack.
    // With false no scope may be dumped, which keeps the count below at 1.
    set->DebugTraceContentAsString(EZekIPPTypeModality, false);
  }
  EXPECT_EQ(scope.dumps, 1);  // the owning set dumped its own copy
}

// A canvas whose sides do not fit an int (or are empty) is refused, not
// wrapped into some other size.
TEST(VoxarCanvas, SidesBeyondAnIntAreRefused) {
  struct Case {
    int x0, x1, y0, y1;
    bool allocated;
  };
  // A side is last - first + 1, so -4..3 is 8 wide. 0..INT_MAX needs INT_MAX + 1, one more than an
  // int holds, and 5..4 gives 0, an empty side.
  const Case cases[] = {
      {0, 7, 0, 3, true},           {-4, 3, -2, 1, true},           {0, INT_MAX, 0, 0, false},
      {INT_MIN, 0, 0, 0, false},    {0, 0, -1, INT_MAX, false},     {5, 4, 0, 0, false},
  };
  for (const Case& c : cases) {
    CReportRecorder recorder;
    CZekIPVoxarImage canvas;
    EXPECT_EQ(canvas.Allocate(SignedWordMonochrome, tagSZekIPDataBuildInfo{}, c.x0, c.x1, c.y0, c.y1), c.allocated)
        << c.x0 << ".." << c.x1 << " x " << c.y0 << ".." << c.y1;
    // Skipping refused cases also keeps the int arithmetic below from overflowing on their extreme
    // bounds.
    if (!c.allocated) continue;
    // The caller owns the image that GetImage returns, so the unique_ptr frees it on every path,
    // including a failed ASSERT.
    std::unique_ptr<CZekIPData> image(canvas.GetImage());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetColumns(), c.x1 - c.x0 + 1);
    EXPECT_EQ(image->GetRows(), c.y1 - c.y0 + 1);
  }
}

}  // namespace
