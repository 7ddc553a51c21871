/*
 * Checks the validation from its parts up to whole runs: key equality and look-up in bins, then
 * scenarios that compare the volumes found with expected slice numbers, then the number of key
 * comparisons, the slice cap and single operations. CSliceSetBuilder makes the slices, and
 * CReportRecorder collects the messages reported while it is alive, so where a recorder is created
 * decides which messages a test sees.
 */
#include <Quorrin/Zek3DValidation.h>
#include <Volteth/testing/ReportRecorder.h>
#include <Volteth/testing/SliceBuilder.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using zek::imaging::CReportRecorder;
using zek::imaging::CSliceSetBuilder;
using zek::imaging::SliceParams;

namespace {

constexpr double kPi = 3.141592653589793;
using Volumes = std::vector<std::vector<int>>;

// `fourth` becomes the frame number, the field in which two equal image keys may differ.
CZekIPPElement ImageInfo(INT a, INT rows, INT columns, INT fourth) {
  tagSZekIPPImageInfo r{};
  r.m_nImageType = a, r.m_nRows = rows, r.m_nColumns = columns, r.m_nFrameNumber = fourth;
  return CZekIPPElement(EZekIPPTypeImageInfo, &r, sizeof r);
}

CZekIPPElement PixelInfo(INT samples, INT planar, INT bits = 16) {
  tagSZekIPPPixelInfo r{bits, 12, 11, 0, samples, planar};
  return CZekIPPElement(EZekIPPTypePixelInfo, &r, sizeof r);
}

CZekIPPElement Frame(const char* uid) {
  tagSZekIPPFrameOfReference r{};
  std::snprintf(r.m_szFrameOfReferenceUID, sizeof r.m_szFrameOfReferenceUID, "%s", uid);
  return CZekIPPElement(EZekIPPTypeFrameOfReference, &r, sizeof r);
}

TEST(ValidationBins, KeyEquality) {
  // Elements of a known type but with no record; such a key is not equal even to itself.
  const CZekIPPElement noRecord(EZekIPPTypeImageInfo, nullptr, 0);
  const CZekIPPElement noPixelRecord(EZekIPPTypePixelInfo, nullptr, 0);
  struct Case {
    const char* name;
    const CZekIPPElement *a, *b;
    bool equal;
  };
  const CZekIPPElement i1 = ImageInfo(4, 512, 512, 1), i2 = ImageInfo(4, 512, 512, 2), i3 = ImageInfo(4, 512, 256, 1);
  // Planar configuration counts with three samples per pixel but not with one, so p1a equals p1b
  // while p3a differs from p3b.
  const CZekIPPElement p1a = PixelInfo(1, 0), p1b = PixelInfo(1, 1), p3a = PixelInfo(3, 0), p3b = PixelInfo(3, 1),
                       p8 = PixelInfo(1, 0, 8);
  const CZekIPPElement fa = Frame("1.2.3"), fa2 = Frame("1.2.3"), fb = Frame("1.2.4");
  const Case cases[] = {
      {"image info differing in a fourth field", &i1, &i2, true},
      {"image info differing in columns", &i1, &i3, false},
      {"pixel info, one sample, planar differs", &p1a, &p1b, true},
      {"pixel info, three samples, planar differs", &p3a, &p3b, false},
      {"pixel info, three samples, same", &p3a, &p3a, true},
      {"pixel info, bits differ", &p1a, &p8, false},
      {"both null", nullptr, nullptr, true},
      {"one null", &i1, nullptr, false},
      {"null first", nullptr, &p1a, false},
      {"mixed types", &i1, &p1a, false},
      {"image info without record", &noRecord, &noRecord, false},
      {"pixel info without record", &noPixelRecord, &p1a, false},
      {"frames equal", &fa, &fa2, true},
      {"frames differ", &fa, &fb, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CZek3DImageInfoBin::AreKeysEqual(c.a, c.b), c.equal) << c.name;
    // Equality has to be symmetric, so each pair is also asked the other way round.
    EXPECT_EQ(CZek3DImageInfoBin::AreKeysEqual(c.b, c.a), c.equal) << c.name << " (reversed)";
  }
}

TEST(ValidationBins, RecordsKeysAndEmptyBins) {
  auto with = zek::imaging::MakeSliceCollection(SliceParams());
  auto without = zek::imaging::MakeSliceCollection(SliceParams().Without(EZekIPPTypeImageNumber));
  CZek3DImageInfo a(nullptr, with.get()), b(nullptr, without.get());
  EXPECT_NE(a.GetIPPElement(EZekIPPTypeImageNumber), nullptr);
  EXPECT_EQ(b.GetIPPElement(EZekIPPTypeImageNumber), nullptr);
  EXPECT_EQ(a.GetIPPElement(EZekIPPTypeModality), nullptr);
  CZek3DImageInfo copy(a);
  EXPECT_EQ(*copy.GetIPPElement(EZekIPPTypeImagePosition), *a.GetIPPElement(EZekIPPTypeImagePosition));
  {
    CReportRecorder recorder;
    CZek3DImageInfo none(nullptr, nullptr);
    EXPECT_EQ(none.GetIPPElement(EZekIPPTypeImagePosition), nullptr);
    // A missing collection yields a null element and exactly one message, not a failure.
    EXPECT_EQ(recorder.Messages(), std::vector<std::u16string>{u"Null IPPCOllection pointer"});
  }

  // A null element is never a key, so slices without it never share a bin.
  CZek3DImageInfoBin bin;
  EXPECT_TRUE(bin.AddImageInfo(&a, EZekIPPTypeFrameOfReference));
  // Slice b has no image number, so it goes into the bin without adding a key; the count below
  // stays at 1.
  EXPECT_TRUE(bin.AddImageInfo(&b, EZekIPPTypeImageNumber));
  EXPECT_FALSE(bin.AddImageInfo(nullptr, EZekIPPTypeAll));
  EXPECT_EQ(bin.Keys().size(), 1u);
  EXPECT_FALSE(bin.HasKey(nullptr));
  EXPECT_TRUE(bin.AddKey(a.GetIPPElement(EZekIPPTypePixelInfo)));
  // The same key a second time is refused, which leaves two keys for the copy below.
  EXPECT_FALSE(bin.AddKey(a.GetIPPElement(EZekIPPTypePixelInfo)));

  CZek3DImageInfoBinSet set;
  CZek3DImageInfoBin* empty = set.AddEmptyBin(&bin);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetSize(), 0u);
  // The frame and pixel keys came across from `bin`, while its two slices did not.
  EXPECT_EQ(empty->Keys().size(), 2u);
  EXPECT_EQ(set.FindBinByKey(a.GetIPPElement(EZekIPPTypeFrameOfReference)), empty);
  // Created here so that it records just the two refusals that follow.
  CReportRecorder recorder;
  EXPECT_EQ(set.GetImageInfoBinAt(1), nullptr);
  EXPECT_EQ(set.AddExistingBin(nullptr), nullptr);
  EXPECT_EQ(recorder.Messages(), (std::vector<std::u16string>{u"Index out of bounds", u"Invalid parameter"}));
}

// A bin set finds the first bin holding a key equal to the one asked, by key
// equality, whenever the key reached the bin: copied in with it, added to it
// afterwards, or moved in with its set.
TEST(ValidationBins, FindByKeyIsTheFirstBinHoldingAnEqualKey) {
  const CZekIPPElement noRecord(EZekIPPTypeImageInfo, nullptr, 0);
  const CZekIPPElement i1 = ImageInfo(4, 512, 512, 1), i2 = ImageInfo(4, 512, 512, 2), i3 = ImageInfo(4, 512, 256, 1);
  const CZekIPPElement p1a = PixelInfo(1, 0), p1b = PixelInfo(1, 1), p3a = PixelInfo(3, 0), p3b = PixelInfo(3, 1);
  const CZekIPPElement fa = Frame("1.2.3"), fa2 = Frame("1.2.3"), fb = Frame("1.2.4");
  struct Case {
    const CZekIPPElement *held, *asked;
  } cases[] = {{&i1, &i2}, {&i1, &i3}, {&p1a, &p1b}, {&p3a, &p3b}, {&p3a, &p3a}, {&fa, &fa2},
               {&fa, &fb}, {&i1, &p1a}, {&noRecord, &noRecord}, {&i1, nullptr}};
  // Small sets are searched in order, large ones through their index: both
  // ways, with empty bins ahead of the ones that hold keys.
  for (const unsigned padding : {0u, 14u, 40u}) {
    SCOPED_TRACE(padding);
    // Bins without keys shift the positions of the real ones, so the look-up must return the right
    // bin and not merely the first.
    auto Pad = [padding](CZek3DImageInfoBinSet& set) {
      for (unsigned i = 0; i < padding; ++i) set.AddEmptyBin(nullptr);
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(&c - cases);
      CZek3DImageInfoBinSet set;
      Pad(set);
      CZek3DImageInfoBin* first = set.AddEmptyBin(nullptr);
      // A bin ahead of the holder gets a key that does not equal the one asked for: normally fb,
      // but i3 when fb itself is asked. A hit must therefore be the holder.
      first->AddKey(&fb == c.asked ? &i3 : &fb);
      CZek3DImageInfoBin* holder = set.AddEmptyBin(nullptr);
      holder->AddKey(c.held);
      // The expected answer comes from AreKeysEqual, so the look-up is held to the same rule as a
      // direct comparison, records missing and null included.
      const bool equal = CZek3DImageInfoBin::AreKeysEqual(c.held, c.asked);
      EXPECT_EQ(set.FindBinByKey(c.asked), equal ? holder : nullptr);
    }
    CZek3DImageInfoBin keyed;
    keyed.AddKey(&fa);
    CZek3DImageInfoBinSet set;
    Pad(set);
    CZek3DImageInfoBin* a = set.AddEmptyBin(nullptr);
    CZek3DImageInfoBin* b = set.AddEmptyBin(&keyed);  // keys copied in
    EXPECT_EQ(set.FindBinByKey(&fa2), b);
    a->AddKey(&fa);  // added later to an earlier bin: now the first
    // First means first by position in the set, not by when the key was added: b held fa earlier,
    // yet a stands before it.
    EXPECT_EQ(set.FindBinByKey(&fa2), a);
    b->AddKey(&i1);
    EXPECT_EQ(set.FindBinByKey(&i2), b);
    // Its two bins will land after a and b, at positions padding + 2 and padding + 3.
    CZek3DImageInfoBinSet other;
    other.AddEmptyBin(nullptr)->AddKey(&p3a);
    CZek3DImageInfoBin* moved = other.AddEmptyBin(&keyed);
    moved->AddKey(&fb);
    set.AppendBinSet(std::move(other));
    // The set moved from must forget its keys as well as its bins.
    EXPECT_EQ(other.FindBinByKey(&fb), nullptr);
    EXPECT_EQ(set.FindBinByKey(&fb), moved);
    // The moved bin holds fa too, copied from `keyed`, but a still comes first.
    EXPECT_EQ(set.FindBinByKey(&fa), a);
    EXPECT_EQ(set.GetImageInfoBinAt(padding + 3), moved);
    moved->AddKey(&i3);  // a moved bin reports to its new set
    EXPECT_EQ(set.FindBinByKey(&i3), moved);
    // Clearing has to empty the look-up too, or it would return a bin that is gone.
    set.Clear(true);
    EXPECT_EQ(set.FindBinByKey(&fa), nullptr);
  }
}

// ---- the validation, scenario by scenario ----

tagSZek3DValidationInfo Settings(int sortType = eNoSort, bool ascending = true, double length = 0.1,
                                 double angle = 1.0, bool gantry = false, double gantryTolerance = 5.0,
                                 double skew = 0.001) {
  // The defaults are no sort, 0.1 for step length, 1 degree for angles, tilt refused at 5 degrees
  // and a skew of 0.001, so a scenario names just what it changes.
  tagSZek3DValidationInfo info{};
  info.m_eSortType = static_cast<E3DValidationSortType>(sortType);
  info.m_bSortAscending = ascending;
  info.m_dVectorModuleAbsolutePrecisionTolerance = length;
  info.m_dVectorAngleAbsolutePrecisionTolerance = angle;
  info.m_bAcceptGantryTilt = gantry;
  info.m_dGantryTiltAnglePrecisionTolerance = gantryTolerance;
  info.m_dImageOrientationSkewTolerance = skew;
  return info;
}

// One slice per z, in the order given, which lets a scenario supply unsorted or repeated
// positions.
std::vector<SliceParams> AlongZ(std::vector<double> zs, const SliceParams& base = SliceParams()) {
  std::vector<SliceParams> out;
  for (double z : zs) out.push_back(base.At(0, 0, z));
  return out;
}

// Rows turned by `degrees` about the normal (z).
SliceParams Turned(double degrees, double z) {
  // Row and column turn together and stay perpendicular, so the skew filter keeps the slice and
  // the angle budget alone decides.
  double a = degrees * kPi / 180;
  return SliceParams().At(0, 0, z).Oriented({std::cos(a), std::sin(a), 0}, {-std::sin(a), std::cos(a), 0});
}

std::vector<SliceParams> Changed(std::vector<SliceParams> slices, std::size_t i, SliceParams replacement) {
  // `slices` was passed by value, so the caller's list keeps its own slice.
  slices[i] = replacement;
  return slices;
}

// Runs a validation that must succeed and gives each volume as the numbers of its slices, in
// output order, so one comparison covers grouping, order and dropped slices. The builder has to
// outlive the call, since its set is the input.
Volumes ValidateAndRead(CZek3DValidation& validation, CSliceSetBuilder& builder) {
  Volumes out;
  EXPECT_TRUE(validation.Validate(&builder.Set()));
  for (int i = 0; i < validation.GetOutputCollectionCount(); ++i) {
    CZek3DImageInfoSet target(false);
    EXPECT_TRUE(validation.GetOutputImageInfoSetAt(i, &target));
    out.push_back(builder.SliceNumbers(target));
  }
  return out;
}

TEST(Validation, Scenarios) {
  // Row and column have a dot product of 0.002, above the tolerance of 0.001 and below 0.01.
  const SliceParams skewed = SliceParams().Oriented({1, 0, 0}, {0.002, 1, 0});
  // The row points the opposite way, 180 degrees from the default, far beyond a budget of 1
  // degree.
  const SliceParams flipped = SliceParams().Oriented({-1, 0, 0}, {0, 1, 0});
  const double s = std::sqrt(0.5);
  const SliceParams oblique = SliceParams().Oriented({s, s, 0}, {0, 0, -1});  // normal (-s, s, 0)
  // Two frames of reference take turns, so the even slices belong to one volume and the odd ones
  // to the other, each with steps of 1.
  std::vector<SliceParams> interleaved;
  for (double z : {0.0, 1.0, 2.0}) {
    interleaved.push_back(SliceParams().At(0, 0, z).Frame("1.2.3.1"));
    interleaved.push_back(SliceParams().At(0, 0, z + 0.5).Frame("1.2.3.2"));
  }
  std::vector<SliceParams> tilted, obliqueStack, numbered;
  for (int i = 0; i < 4; ++i) {
    tilted.push_back(SliceParams().At(0, 0.5 * i, i));  // steps lean 26.6 degrees from the normal
    // Each step has length 1.5 and runs exactly along the oblique normal (-s, s, 0).
    obliqueStack.push_back(oblique.At(-1.5 * s * i, 1.5 * s * i, 0));
    // Image numbers fall from 10 to 7 while acquisition numbers rise from 0 to 3. Ascending by the
    // first and descending by the second therefore both give 3, 2, 1, 0.
    numbered.push_back(SliceParams().At(0, 0, i).Number(1, 10 - i).Acquisition(1, i));
  }

  // Slices count from 0 in the order given. In "rows turning" the budget of 1 degree takes 0.4,
  // and the 0.6 left is too little for 0.8; from slice 2 as the new reference, slice 3 is 0.4
  // away. In "long step ends the run" the steps 1 and 2 differ by 1, over the 0.5 allowed, and the
  // last slice, alone, is dropped. In "gantry tilt refused" each step leans 26.6 degrees against a
  // limit of 10, so the runs hold single slices and no volume is left.
  struct Scenario {
    const char* name;
    std::vector<SliceParams> slices;
    tagSZek3DValidationInfo settings;
    Volumes volumes;
    std::u16string message;  // one report expected among the run's
  } scenarios[] = {
      {"evenly spaced", AlongZ({0, 1, 2}), Settings(), {{0, 1, 2}}, u""},
      {"uncalibrated slice removed", Changed(AlongZ({0, 1, 2, 3, 4}), 4, SliceParams().At(0, 0, 4).Calibrated(0)),
       Settings(), {{0, 1, 2, 3}}, u""},
      {"slice without calibration removed",
       Changed(AlongZ({0, 1, 2, 3}), 0, SliceParams().At(0, 0, 0).Without(EZekIPPTypeCalibration)), Settings(),
       {{1, 2, 3}}, u""},
      {"skewed slice removed", Changed(AlongZ({0, 1, 2, 3}), 3, skewed.At(0, 0, 3)), Settings(), {{0, 1, 2}}, u""},
      {"skew kept at -0.01", Changed(AlongZ({0, 1, 2, 3}), 3, skewed.At(0, 0, 3)),
       Settings(eNoSort, true, 0.1, 1.0, false, 5.0, -0.01), {{0, 1, 2, 3}}, u""},
      {"skew 0 is 0.001", Changed(AlongZ({0, 1, 2, 3}), 3, skewed.At(0, 0, 3)),
       Settings(eNoSort, true, 0.1, 1.0, false, 5.0, 0.0), {{0, 1, 2}}, u""},
      {"long step ends the run", AlongZ({0, 1, 3}), Settings(eNoSort, true, 0.5, 45, false, 45), {{0, 1}}, u""},
      {"rows turning", {Turned(0, 0), Turned(0.4, 1), Turned(0.8, 2), Turned(1.2, 3)}, Settings(),
       {{0, 1}, {2, 3}}, u""},
      {"duplicate at the start", AlongZ({0, 0, 1, 2}), Settings(), {{1, 2, 3}},
       u"Interslice distance 0 or less then tolerance. Skipping image."},
      {"opposite rows start a new run",
       {SliceParams().At(0, 0, 0), SliceParams().At(0, 0, 1), flipped.At(0, 0, 2), flipped.At(0, 0, 3)}, Settings(),
       {{0, 1}, {2, 3}}, u""},
      {"two equal positions", AlongZ({0, 0}), Settings(), {}, u""},
      {"one slice", AlongZ({0}), Settings(), {}, u""},
      {"descending by position", AlongZ({5, 1, 3}), Settings(eSortByImagePosition, false, 0.1, 1.0, false, 5.0),
       {{0, 2, 1}}, u""},
      {"interleaved frames of reference", interleaved, Settings(), {{0, 2, 4}, {1, 3, 5}}, u""},
      {"gantry tilt accepted", tilted, Settings(eNoSort, true, 0.1, 1.0, true, 10.0), {{0, 1, 2, 3}}, u""},
      {"gantry tilt refused", tilted, Settings(eNoSort, true, 0.1, 1.0, false, 10.0), {}, u""},
      {"steps in the slice plane refused with tilt", AlongZ({0, 1, 2}, SliceParams().Oriented({1, 0, 0}, {0, 0, 1})),
       Settings(eNoSort, true, 0.1, 1.0, true, 10.0), {}, u""},
      {"oblique stack", obliqueStack, Settings(), {{0, 1, 2, 3}}, u""},
      {"sorted by image number", numbered, Settings(eSortByImageNumber), {{3, 2, 1, 0}}, u""},
      {"one image number missing: no sort", Changed(numbered, 2, numbered[2].Number(0, 8)),
       Settings(eSortByImageNumber), {{0, 1, 2, 3}}, u""},
      {"sorted by acquisition number", Changed(numbered, 2, numbered[2].Number(0, 8)),
       Settings(eSortByImageAcquisitionNumber, false), {{3, 2, 1, 0}}, u""},
      {"image sizes differ", Changed(AlongZ({0, 1, 2, 3}), 3, SliceParams().At(0, 0, 3).Size(32, 32)), Settings(),
       {{0, 1, 2}}, u""},
      // Geometry that is not finite never joins a volume (every comparison with
      // NaN is false): the run splits around it.
      {"NaN position splits the run", AlongZ({0, 1, std::nan(""), 3, 4}), Settings(), {{0, 1}, {3, 4}}, u""},
      {"infinite position splits the run", AlongZ({0, 1, HUGE_VAL, 3, 4}), Settings(), {{0, 1}, {3, 4}}, u""},
      {"NaN normal splits the run",
       Changed(AlongZ({0, 1, 2, 3, 4}), 2, SliceParams().At(0, 0, 2).Normal({std::nan(""), 0, 1})), Settings(),
       {{0, 1}, {3, 4}}, u""},
      {"two slices a NaN apart", AlongZ({0, std::nan("")}), Settings(), {}, u""},
      {"no pixel information: no volume with it",
       Changed(AlongZ({0, 1, 2}), 0, SliceParams().At(0, 0, 0).Without(EZekIPPTypePixelInfo)), Settings(), {{1, 2}},
       u""},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    CSliceSetBuilder builder;
    for (const SliceParams& slice : sc.slices) builder.Add(slice);
    CZek3DValidation validation(sc.settings);
    CReportRecorder recorder;
    // The whole list is compared, so an extra volume, a changed order or a slice too many fails as
    // well.
    EXPECT_EQ(ValidateAndRead(validation, builder), sc.volumes);
    // An empty message means that none is demanded, not that the run must be silent.
    if (!sc.message.empty()) {
      EXPECT_TRUE(recorder.Has(sc.message));
    }
  }
}

TEST(Validation, RunsReplaceEachOtherAndOutputsAreChecked) {
  CSliceSetBuilder first, second;
  for (const SliceParams& s : AlongZ({0, 1, 2, 3})) first.Add(s);
  for (const SliceParams& s : AlongZ({0, 2, 4})) second.Add(s);
  CZek3DValidation validation;  // all-zero settings: skew 0.001, no sort
  EXPECT_EQ(validation.GetOutputCollectionCount(), 0);
  validation.Initialize(Settings(eNoSort, true, 0.1, 1.0, false, 5.0, 0.0));
  // Initialize turned the skew of 0 into 0.001 before storing it.
  EXPECT_EQ(validation.GetInfo().m_dImageOrientationSkewTolerance, 0.001);
  EXPECT_EQ(ValidateAndRead(validation, first), (Volumes{{0, 1, 2, 3}}));
  // The second set has steps of 2 and replaces the first result. Running it again gives the same
  // volume, so a run does not use up the caller's slices.
  EXPECT_EQ(ValidateAndRead(validation, second), (Volumes{{0, 1, 2}}));
  EXPECT_EQ(ValidateAndRead(validation, second), (Volumes{{0, 1, 2}}));

  // An owning target gets copies; an index out of range leaves it untouched.
  CZek3DImageInfoSet owning(true);
  ASSERT_TRUE(validation.GetOutputImageInfoSetAt(0, &owning));
  CZekIPPCollection *copy, *original;
  owning.GetOriginalImageInfoAt(0, nullptr, &copy);
  second.Set().GetOriginalImageInfoAt(0, nullptr, &original);
  // Different pointers show that the owning target holds a collection of its own.
  EXPECT_NE(copy, original);
  EXPECT_FALSE(validation.GetOutputImageInfoSetAt(1, &owning));
  EXPECT_FALSE(validation.GetOutputImageInfoSetAt(-1, &owning));
  EXPECT_FALSE(validation.GetOutputImageInfoSetAt(0, nullptr));
  // Still the three slices of the one successful call; the refused ones added and removed nothing.
  EXPECT_EQ(owning.GetNumberOfImageInfo(), 3u);

  // A copy takes the settings, not the results.
  CZek3DValidation copied(validation);
  EXPECT_EQ(copied.GetOutputCollectionCount(), 0);
  EXPECT_EQ(copied.GetInfo().m_dImageOrientationSkewTolerance, 0.001);

  // A refused run leaves no results behind.
  CReportRecorder recorder;
  EXPECT_FALSE(validation.Validate(nullptr));
  EXPECT_EQ(validation.GetOutputCollectionCount(), 0);
  // One message and no more: the run stops at the first refusal without reports from later stages.
  EXPECT_EQ(recorder.Messages(), std::vector<std::u16string>{u"Invalid input set"});
}

// Slices each in a frame of reference of its own: the partition finds each
// slice's bin in logarithmic time, not by comparing its key with every bin's.
// (Comparisons are counted, not timed.)
TEST(Validation, DistinctFramesCostFewKeyComparisons) {
  // Two sizes show the growth. The limit 8 n log2(n) is about 79,700 for 1000 slices and 382,900
  // for 4000, while n^2 / 2 would be 500,000 and 8,000,000, so a linear search fails at both.
  for (int n : {1000, 4000}) {
    CSliceSetBuilder builder;
    // A number in the identifier makes each frame unique, so each slice ends up in its own bin,
    // the worst case for the look-up.
    for (int i = 0; i < n; ++i) builder.Add(SliceParams().Frame("1.2.826.0." + std::to_string(i)).At(0, 0, i));
    CZek3DValidation validation(Settings());
    // The counter keeps running across validations, so the cost of this one is the difference
    // between two readings.
    const unsigned long long before = zek::quorrin::testing::KeyComparisons();
    ASSERT_TRUE(validation.Validate(&builder.Set()));
    const unsigned long long comparisons = zek::quorrin::testing::KeyComparisons() - before;
    EXPECT_EQ(validation.GetOutputCollectionCount(), 0);  // no two slices share a frame
    // About 5 n log2(n) (a look-up and an insertion per slice and partition);
    // comparing each key with every bin made so far is n^2 / 2.
    EXPECT_LE(comparisons, static_cast<unsigned long long>(8 * n * std::log2(n))) << n << " slices";
  }
}

// One validation takes at most kZek3DMaxValidationSlices slices; more are
// refused with a message before any bin is made.
TEST(Validation, SlicesBeyondTheCapAreRefused) {
  CSliceSetBuilder builder;
  for (int i = 0; i < 3; ++i) builder.Add(SliceParams().At(0, 0, i));
  CZek3DValidation validation(Settings());
  // A successful run first, so that there is a result for the refused run to clear.
  ASSERT_TRUE(validation.Validate(&builder.Set()));
  ASSERT_EQ(validation.GetOutputCollectionCount(), 1);
  // The same slice over and over, past the cap.
  auto slice = zek::imaging::MakeSliceCollection(SliceParams());
  // The set does not own its collections, so one slice can be entered many times without copies.
  CZek3DImageInfoSet set(false);
  // The `<=` makes one entry more than the cap, the smallest number that is refused.
  for (UINT i = 0; i <= kZek3DMaxValidationSlices; ++i) ASSERT_TRUE(set.AddImageInfo(nullptr, slice.get()));
  CReportRecorder recorder;
  EXPECT_FALSE(validation.Validate(&set));
  EXPECT_EQ(validation.GetOutputCollectionCount(), 0);  // the earlier result is gone too
  // Nothing but the refusal is reported, as the count is checked before the bins are filled.
  EXPECT_EQ(recorder.Messages(), std::vector<std::u16string>{u"Too many slices to validate at once"});
}

TEST(ValidationOperations, UninitializedOperationsRefuse) {
  CZek3DImageInfoBinSetFilterEmptyBin empty;
  CZek3DImageInfoBinSetIPPElementPartition partition(EZekIPPTypeFrameOfReference);
  // The sort has its predicate from construction, so the sets that were never assigned are what
  // makes it refuse. The other two operations have no predicate to check.
  CZek3DImageInfoBinSetSortByIPPElement sort(EZekIPPTypeImagePosition, 3, true);
  CReportRecorder recorder;
  EXPECT_FALSE(empty.Execute());
  EXPECT_FALSE(partition.Execute());
  EXPECT_FALSE(sort.Execute());
  // Stops the test here if the count is off, before the reports are read by index.
  ASSERT_EQ(recorder.reports.size(), 3u);
  EXPECT_EQ(recorder.reports[0].location, u"CZek3DImageInfoBinSetFilterEmptyBin::Execute");
  EXPECT_EQ(recorder.reports[1].location, u"CZek3DImageInfoBinSetIPPElementPartition::Execute");
  // The sort inherits Execute, so the base class gives the location, whereas the other two report
  // under their own names.
  EXPECT_EQ(recorder.reports[2].location, u"CZek3DImageInfoBinSetSort::Execute");
  for (const auto& r : recorder.reports) EXPECT_EQ(r.message, u"Uninitialized members call Setxxx first");
}

// Slices without a position go first; an element without a record gives false
// after its message (so such slices keep their input order).
TEST(ValidationOperations, SortPredicateOnMissingData) {
  auto full = zek::imaging::MakeSliceCollection(SliceParams().At(0, 0, 1));
  auto none = zek::imaging::MakeSliceCollection(SliceParams().Without(EZekIPPTypeImagePosition));
  // This slice has the position element but no record in it, which takes a different path from a
  // missing element.
  auto bare = zek::imaging::MakeSliceCollection(SliceParams().NoRecord(EZekIPPTypeImagePosition));
  CZek3DImageInfo a(nullptr, full.get()), n(nullptr, none.get()), b(nullptr, bare.get());
  // The sort type matters for image numbers alone; for positions the 3 is not looked at.
  CZek3DBinSortByIPPElementPredicate less(EZekIPPTypeImagePosition, 3, true);
  CReportRecorder recorder;
  EXPECT_TRUE(less(n, a));
  EXPECT_FALSE(less(a, n));
  // A slice must not come before itself, or the sort would lose its strict ordering.
  EXPECT_FALSE(less(n, n));
  EXPECT_FALSE(less(a, b));
  // False in both directions makes a and b a tie, which a stable sort leaves in place.
  EXPECT_FALSE(less(b, a));
  // Five calls, five messages: a missing element is reported once per comparison, even when both
  // slices lack it.
  EXPECT_EQ(recorder.Messages(),
            (std::vector<std::u16string>{u"Invalid parameters", u"Invalid parameters", u"Invalid parameters",
                                         u"Invalid position structures", u"Invalid position structures"}));
}

}  // namespace
