/*
 * Cuts a stack of parallel slices along another orientation, geometry first and pixels afterwards.
 * Initialize keeps the request and the input set; ComputeOutputIPPElements derives transform,
 * integer output box, spacings and step from them and fills the output set; SetImageData then
 * copies slices into the volume, and the render calls draw from it. That order is needed: slice
 * indices are checked against a count the geometry step sets, and rendering refuses an empty
 * volume. Announced sizes and positions and the rendered pixels share the box, m_dOutSpacing and
 * m_dStep. Recomputing the geometry drops the slices, which must then be given again.
 */
#include <Miravel/MiravelC.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <Vesketh/ZekIPPreprocessor.h>
#include <Wrothe/Wrothe.h>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = 1.5707963267948966;
// Bounds beyond this cannot become the box's 32-bit integers safely.
constexpr double kBoundLimit = 1073741824.0;  // 2^30
// The output slice step comes from the client's record and every output slice
// costs a collection: a step below a hundredth of an input pixel, or more
// slices than this, is refused.
constexpr double kMinOutputStep = 0.01;
constexpr double kMaxOutputSlices = 16384.0;

// Reports under the name of the operation that noticed the failure. Callers further out report
// again under their own, so one failure can make several SetError calls, the innermost first.
void Report(const char16_t* operation, const char16_t* message, int level = eWrotheError) {
  std::u16string location = u"CMiravelC::";
  location += operation;
  g_ZekIPError.SetError(location.c_str(), message, level);
}

// Entries within 1e-6 of 0 or +-1 become exact: single-precision angles leave
// cos(pi/2) = -4.4e-8, which would give an exact reformat uneven spacings.
void Snap(VxrMatrix34& m) {
  // Touches the 3 x 3 part and leaves the fourth column alone. An entry of 0.9999995 becomes 1,
  // while 0.00002 is a real angle and stays.
  for (auto& row : m.m)
    for (int c = 0; c < 3; ++c) {
      float& v = row[c];
      if (std::fabs(v) < 1e-6f) v = 0.0f;
      else if (std::fabs(v - 1.0f) < 1e-6f) v = 1.0f;
      else if (std::fabs(v + 1.0f) < 1e-6f) v = -1.0f;
    }
}

// Expands along the first row of the 3 x 3 part. The product of two floats is exact in double, so
// the comparison with 0 in ComputeOutputVolumeInfo does not depend on float rounding of these
// products.
double Determinant(const VxrMatrix34& m) {
  const auto& a = m.m;
  return static_cast<double>(a[0][0]) * (static_cast<double>(a[1][1]) * a[2][2] - static_cast<double>(a[1][2]) * a[2][1]) -
         static_cast<double>(a[0][1]) * (static_cast<double>(a[1][0]) * a[2][2] - static_cast<double>(a[1][2]) * a[2][0]) +
         static_cast<double>(a[0][2]) * (static_cast<double>(a[1][0]) * a[2][1] - static_cast<double>(a[1][1]) * a[2][0]);
}

// The eight corners of [0, X] x [0, Y] x [0, Z].
void BoxCorners(float x, float y, float z, VxrVector3 out[8]) {
  // Bit 0 of the corner number picks x, bit 1 y and bit 2 z, so corners 1, 2 and 4 are the ends of
  // the three edges leaving corner 0. m_VolumeCorners is numbered the same way, and the new
  // orientation and position are read from those edges.
  for (int k = 0; k < 8; ++k) out[k] = {(k & 1) ? x : 0.0f, (k & 2) ? y : 0.0f, (k & 4) ? z : 0.0f};
}

// Gives null when the allocation fails, so callers must test the result. The Get... methods
// release() it to their own caller, who then has to delete it.
std::unique_ptr<CZekIPPElement> MakeElement(tagEZekIPPElementType type, const void* record, std::size_t size) {
  return std::unique_ptr<CZekIPPElement>(new (std::nothrow) CZekIPPElement(type, record, size));
}

// Indexes the array of eight elements that the output slices have in common. The order must stay
// that of the first eight kSetMessages, because AddSliceElements uses the same numbers for both.
enum SharedElement { ePixelInfo, eUnits, eModality, eCalibration, eFrame, eImageInfo, eOrientation, ePatient };

// Entries 8 and 9 are for the number and the position, which differ from slice to slice and so
// have no SharedElement.
const char16_t* const kSetMessages[10] = {
    u"Unable to set EZekIPPTypePixelInfo",         u"Unable to set EZekIPPTypeImageUnits",
    u"Unable to set EZekIPPTypeModality",          u"Unable to set EZekIPPTypeCalibration",
    u"Unable to set EZekIPPTypeFrameOfReference",  u"Unable to set EZekIPPTypeImageInfo",
    u"Unable to set EZekIPPTypeImageOrientation",  u"Unable to set EZekIPPTypePatientOrientation",
    u"Unable to set EZekIPPTypeImageNumber",       u"Unable to set EZekIPPTypeImagePosition"};

bool PropagateProperties(const CZekIPData* source, CZekIPData* destination, bool bRangeFromWriter);

// The resample's rows go to the render threads that drew the slice: left on
// the calling thread, it took a good part of the time of a draw spread over
// all of them.
void RunResampleRows(void*, int count, void (*part)(void*, int, int), void* job) {
  VxrParallelFor(count, 16, part, job);
}

// True when the canvas's rows and its columns each run along one axis of the
// volume (axial, sagittal, coronal planes).
bool AlongTheAxes(const VxrMatrix34& volumeToCanvas) {
  // The first two columns of the inverse are the volume directions of one step along a canvas row
  // and along a canvas column. A coronal plane has one nonzero entry in each and passes; a plane
  // tilted by 45 degrees about x has two in its second column and does not. The exact test against
  // 0 works because Snap cleaned the engine's rotations; a client matrix with a tiny residue
  // counts as oblique, which affects only whether slices are drawn ahead.
  const VxrMatrix34 m = volumeToCanvas.Inverse();
  for (int c = 0; c < 2; ++c) {
    int nonzero = 0;
    for (int r = 0; r < 3; ++r) nonzero += m.m[r][c] != 0.0f ? 1 : 0;
    if (nonzero != 1) return false;
  }
  return true;
}

// An image's units: a name and the rescaling from its numbers to values (an
// image without units has unnamed units of slope 1 and offset 0).
struct Scale {
  // A number n stands for the value n * slope + offset. Equality is exact in all three fields, so
  // the smallest difference in slope makes two scales differ.
  std::u16string name;
  double slope = 1.0, offset = 0.0;
  bool operator==(const Scale&) const = default;
};

Scale ScaleOf(const CZekIPData& image) {
  WCHAR name[CZekIPData::UNITS_NAME_LENGTH] = {};
  double slope = 1.0, offset = 0.0;
  if (!image.GetUnits(name, slope, offset)) return Scale{};
  return Scale{std::u16string(name), slope, offset};
}

// Writes the numbers of `source` (in its units `from`) into `image` in the
// units `to`, rounded and held to [lowest, highest]. Both have the same size
// and type; they may be one image.
template <typename T>
void Rescale(const CZekIPData& source, CZekIPData& image, const Scale& from, const Scale& to, double lowest,
             double highest) {
  BYTE* const* in = source.GetRowData(0);
  BYTE* const* rows = image.GetRowData(0);
  const int columns = image.GetColumns();
  // Solves n * from.slope + from.offset = m * to.slope + to.offset for m. From slope 2, offset
  // -1000 to slope 0.5, offset 0 this gives m = 4n - 2000: the number 600 means 200 and becomes
  // 400, which again means 200.
  const double slope = from.slope / to.slope, offset = (from.offset - to.offset) / to.slope;
  for (int r = 0; r < image.GetRows(); ++r) {
    const T* given = reinterpret_cast<const T*>(in[r]);
    T* row = reinterpret_cast<T*>(rows[r]);
    for (int c = 0; c < columns; ++c) {
      // Each number is read before its own place is written, so source and image may be the same.
      // The limits matter because converting a double outside T's range to T is undefined.
      const double v = std::nearbyint(given[c] * slope + offset);
      row[c] = static_cast<T>(v >= lowest ? std::min(v, highest) : lowest);  // NaN: the lowest
    }
  }
}

// Null entries are fine, so this also empties an array that was filled only in part. The pointers
// are nulled, so calling it twice does no harm.
void DeleteShared(CZekIPPElement* shared[8]) {
  for (int i = 0; i < 8; ++i) {
    delete shared[i];
    shared[i] = nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------- interface

CMiravelC::CMiravelC()
    : m_pInputSet(new CZek3DImageInfoSet(true)),
      m_pOutputSet(new CZek3DImageInfoSet(true)),
      m_pVolume(new CZek3DVolume()) {
  // This uses m_pVolume, which is why the volume is made in the initialiser list. The objects made
  // for rendering are still null here, and deleting null does nothing.
  ClearMPROperationData();
}

CMiravelC::~CMiravelC() {
  // Must come before the volume is deleted: it unlocks and empties the volume, then frees the
  // slices whose pixels the volume reads.
  ClearMPROperationData();
  delete m_pVolume;
  delete m_pOutputSet;
  delete m_pInputSet;
}

bool CMiravelC::Initialize(tagSMiravelInfo info, const CZek3DImageInfoSet* input) {
  // The info is tested before anything is cleared, so a refused one leaves the engine's sets and
  // slices as they were. The base InitializeInfo accepts every record; a refusal can come only
  // from an override.
  if (!InitializeInfo(info)) {
    Report(u"Initialize", u"Invalid info");
    return false;
  }
  ClearMPROperationData();
  // A second Initialize starts afresh: both sets and the image table emptied.
  m_pInputSet->Clear(true);
  m_pOutputSet->Clear(true);
  return InitializeInput(input);
}

bool CMiravelC::InitializeInfo(const tagSMiravelInfo& info) {
  m_Info = info;
  return true;
}

bool CMiravelC::InitializeInput(const CZek3DImageInfoSet* input) {
  if (!input) {
    Report(u"InitializeInput", u"Null input image set pointer");
    return false;
  }
  const UINT count = input->GetNumberOfImageInfo();
  if (count == 0) {
    Report(u"InitializeInput", u"Empty input image set");
    return false;
  }
  // The range is inclusive, hence count - 1; the test for an empty set above keeps it from
  // becoming -1.
  if (!m_pInputSet->AddImageInfoSet(input, 0, static_cast<int>(count) - 1)) {
    Report(u"InitializeInput", u"Unable to initialize input info set");
    return false;
  }
  m_Images.assign(count, nullptr);
  return true;
}

CMiravelC::Geometry CMiravelC::GetGeometry() const {
  Geometry g{};
  std::copy(m_Box, m_Box + 6, g.box);
  std::copy(m_dOutSpacing, m_dOutSpacing + 3, g.spacing);
  g.step = m_dStep;
  g.previewIndex = m_dPreviewIndex;
  g.previewPosition = m_dPreviewPosition;
  g.transform = m_Transform;
  g.shear = m_Shear;
  std::copy(m_SequenceCorners, m_SequenceCorners + 8, g.sequenceCorners);
  std::copy(m_VolumeCorners, m_VolumeCorners + 8, g.volumeCorners);
  return g;
}

// ---------------------------------------------------------------- input geometry

CZekIPPElement* CMiravelC::GetInputIPPElement(tagEZekIPPElementType type, long index) const {
  if (m_pInputSet->IsEmpty()) {
    Report(u"GetInputIPPElement", u"Empty input info set");
    return nullptr;
  }
  CZekIPPScopeC* scope = nullptr;
  CZekIPPCollection* collection = nullptr;
  // A negative index reads slice 0.
  const UINT slice = index < 0 ? 0u : static_cast<UINT>(index);
  if (!m_pInputSet->GetOriginalImageInfoAt(slice, &scope, &collection) || !collection) {
    Report(u"GetInputIPPElement", u"Unable to get pixel info");
    return nullptr;
  }
  CZekIPPCollectionIterator it(collection, type, true);
  // The element belongs to the caller: those here hold it in a unique_ptr or free it through
  // DeleteShared. They test for null as well, which is what this method's own failures return.
  return it.GetFirstElement();
}

bool CMiravelC::GetInputImageSize(int& columns, int& rows) const {
  // Slice 0 stands for the whole series. Mind the order of the parameters: columns come first
  // here, rows first in GetOutputInfoImageSize.
  std::unique_ptr<CZekIPPElement> e(GetInputIPPElement(EZekIPPTypeImageInfo, 0));
  if (!e) {
    Report(u"GetInputImageSize", u"Null image info ipp element pointer");
    return false;
  }
  const auto* info = ZekIPPRecord<tagSZekIPPImageInfo>(e.get());
  if (!info) {
    Report(u"GetInputImageSize", u"Null image info structure pointer");
    return false;
  }
  rows = info->m_nRows;
  columns = info->m_nColumns;
  return true;
}

bool CMiravelC::GetInputVoxelCalibration() {
  std::unique_ptr<CZekIPPElement> e(GetInputIPPElement(EZekIPPTypeCalibration, 0));
  const auto* cal = ZekIPPRecord<tagSZekIPPCalibration>(e.get());
  if (!cal) {
    Report(u"GetInputVoxelCalibration", u"Unable to get input image calibration");
    return false;
  }
  // Zero (or unusable) pixels per mm would make the spacing infinite, and a
  // negative one a box turned inside out.
  const double cx = cal->m_dPixelsPerMmX, cy = cal->m_dPixelsPerMmY;
  // Written as !(cx > 0.0) so that NaN is refused too. The reciprocal is tested because a tiny cx
  // would overflow it, and cx itself because an infinite one would give a spacing of 0, by which z
  // is later divided.
  if (cal->m_bCalibrated == 0 || !(cx > 0.0) || !(cy > 0.0) || !std::isfinite(1.0 / cx) || !std::isfinite(1.0 / cy) ||
      !std::isfinite(cx) || !std::isfinite(cy)) {
    Report(u"GetInputVoxelCalibration", u"Unable to get input image calibration pixel per mm");
    return false;
  }
  // Millimetres per pixel: 2 pixels per mm give 0.5. The x spacing is also the unit of z
  // throughout the engine.
  m_dSpacingX = 1.0 / cx;
  m_dSpacingY = 1.0 / cy;
  return true;
}

bool CMiravelC::ComputeInputImageOrientationMatrixTransform() {
  std::unique_ptr<CZekIPPElement> e(GetInputIPPElement(EZekIPPTypeImageOrientation, 0));
  if (!e) {
    Report(u"ComputeInputImageOrientationMatrixTransform", u"Null image orientation ipp element pointer");
    return false;
  }
  const auto* o = ZekIPPRecord<tagSZekIPPImageOrientation>(e.get());
  if (!o) {
    Report(u"ComputeInputImageOrientationMatrixTransform", u"Null image orientation info pointer");
    return false;
  }
  // The normalised directions become the rows of m, so m turns a patient vector into its parts
  // along row, column and normal. The inverse kept in m_InputOrientation goes the other way, from
  // input axes to patient axes. A direction of length 0 gives a zero row instead of a division by
  // zero.
  const double* dirs[3] = {o->m_adRow, o->m_adColumn, o->m_adNormal};
  VxrMatrix34 m;
  for (int r = 0; r < 3; ++r) {
    const double* d = dirs[r];
    const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (int c = 0; c < 3; ++c) m.m[r][c] = len > 0.0 ? static_cast<float>(d[c] / len) : 0.0f;
  }
  m_InputOrientation = m.Inverse();
  return true;
}

bool CMiravelC::AreImagesInReversedOrder() { return m_pInputSet->AreImagesInReversedOrder(); }

bool CMiravelC::GetOriginDistanceToFirstImageOrigin(int slice, double& distance) const {
  if (slice < 0 || slice >= m_nSlices) {
    Report(u"GetOriginDistanceToFirstImageOrigin", u"Out of bounds");
    return false;
  }
  std::unique_ptr<CZekIPPElement> first(GetInputIPPElement(EZekIPPTypeImagePosition, 0));
  std::unique_ptr<CZekIPPElement> other(GetInputIPPElement(EZekIPPTypeImagePosition, slice));
  const auto* a = ZekIPPRecord<tagSZekIPPImagePosition>(first.get());
  const auto* b = ZekIPPRecord<tagSZekIPPImagePosition>(other.get());
  if (!a || !b) return false;
  // A straight line between the two origins, so it has no sign and, in a tilted series, contains
  // the sideways shift too. Slice 0 gives 0.
  const double dx = b->m_dX - a->m_dX, dy = b->m_dY - a->m_dY, dz = b->m_dZ - a->m_dZ;
  distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  return true;
}

bool CMiravelC::GetUnshearedOriginDistanceToFirstImageOrigin(int slice, double& distance) {
  double d = 0.0;
  if (!GetOriginDistanceToFirstImageOrigin(slice, d)) {
    Report(u"GetUnshearedOriginDistanceToFirstImageOrigin", u"Invalid distance");
    return false;
  }
  // Without an accepted gantry tilt the slices are taken to be stacked straight, and the distance
  // between origins is used as the depth.
  if (m_Info.m_bAcceptGantryTilt == 0) {
    distance = d;
    return true;
  }
  double a = 0.0;
  if (!m_pInputSet->GetFirstShearingAngleWithNormal(&a)) {
    Report(u"GetUnshearedOriginDistanceToFirstImageOrigin", u"Unable to get Z/Normal shear");
    return false;
  }
  // Projects the slanted distance onto the slice normal: 100 mm at an angle of 0.3 rad is a depth
  // of about 95.5 mm. An angle beyond a right angle has a negative cosine, hence fabs.
  distance = std::fabs(std::cos(a) * d);
  return true;
}

bool CMiravelC::GetShearedInputZLength(double& length) const {
  // The first to the last slice; a series of one slice has length 0.
  return GetOriginDistanceToFirstImageOrigin(m_nSlices - 1, length);
}

bool CMiravelC::GetUnshearedInputZLength(double& length) {
  return GetUnshearedOriginDistanceToFirstImageOrigin(m_nSlices - 1, length);
}

bool CMiravelC::GetShearingTransform() {
  // Set first, so a failure below or a series without accepted tilt leaves no shear from an
  // earlier computation.
  m_Shear = VxrMatrix34::Identity();
  if (m_Info.m_bAcceptGantryTilt == 0) return true;
  double angles[2] = {0.0, 0.0};
  if (!m_pInputSet->GetFirstShearingAngleWithRow(&angles[0])) {
    Report(u"GetShearingTransform", u"Unable to get row shearing");
    return false;
  }
  if (!m_pInputSet->GetFirstShearingAngleWithColumn(&angles[1])) {
    Report(u"GetShearingTransform", u"Unable to get column shearing");
    return false;
  }
  const bool reversed = AreImagesInReversedOrder();
  double factors[2];
  for (int i = 0; i < 2; ++i) {
    double a = angles[i];
    // A right angle to the row or column means no shear on that axis. An exact 0 keeps the matrix
    // free of the small residue that 1 / tan would leave.
    if (std::fabs(a - kHalfPi) < 1e-5) {
      factors[i] = 0.0;
      continue;
    }
    // The supplement changes the sign of the cotangent: 1.2 rad gives a factor of about 0.389, and
    // reversed about -0.389. It goes with SetImageData, which counts z from the other end of a
    // reversed series.
    if (reversed) a = kPi - a;
    factors[i] = 1.0 / std::tan(a);
  }
  m_Shear = VxrMatrix34::Shear(VxrZAxis, static_cast<float>(factors[0]), static_cast<float>(factors[1]));
  return true;
}

bool CMiravelC::FinishTransform(const char16_t* operation) {
  // The four SetMPRTransform methods end here after storing m_Transform. A client matrix of zeros
  // is what this test stops.
  if (m_Transform.IsZero()) {
    Report(operation, u"Null transform matrix");
    return false;
  }
  return ComputeOutputVolumeInfo();
}

bool CMiravelC::SetMPRTransformAxisAngle(tagEMPReconstructionAxis axis, double degrees) {
  if (axis < XAxis || axis > ZAxis) return false;
  // The sign is turned on purpose of the formula: 90 degrees become about -1.571 rad. The cast
  // below relies on both axis enumerations having the same values, within the range just tested.
  const float a = static_cast<float>(degrees / -180.0 * kPi);
  m_Transform = VxrMatrix34::Rotation(static_cast<VxrAxis>(axis), a);
  Snap(m_Transform);
  return FinishTransform(u"SetMPRTransformAxisAngle");
}

bool CMiravelC::SetMPRTransformSegment(double x1, double y1, double x2, double y2) {
  const double dx = x2 - x1, dy = y2 - y1;
  float b;
  // A vertical segment has no slope, so the sign of dy picks the quarter turn; a segment of length
  // 0 gets the negative one. Otherwise atan gives an angle between the two: (10,10) to (30,30) has
  // slope 1 and gives about 0.785 rad, and swapping its ends changes nothing.
  if (dx == 0.0)
    b = static_cast<float>(dy > 0.0 ? kHalfPi : -kHalfPi);
  else
    b = static_cast<float>(std::atan(dy / dx));
  // The right-hand factor acts first: the turn about z takes the segment's angle out, then the
  // quarter turn about x stands the stack up. The order cannot be swapped.
  m_Transform = VxrMatrix34::Rotation(VxrXAxis, 1.5707964f) * VxrMatrix34::Rotation(VxrZAxis, -b);
  Snap(m_Transform);
  return FinishTransform(u"SetMPRTransformSegment");
}

bool CMiravelC::SetMPRTransformMatrix(const double matrix[3][3]) {
  // Starting from zero leaves the fourth column 0, so the transform has no shift of its own;
  // SliceTransform adds the shifts.
  m_Transform = VxrMatrix34::Zero();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m_Transform.m[r][c] = static_cast<float>(matrix[r][c]);
  // The client's own numbers, kept as given: only the engine's rotations are snapped.
  return FinishTransform(u"SetMPRTransformMatrix");
}

bool CMiravelC::SetMPRTransformToPlane(tagEMPReconstructionAnatomicalPlane plane) {
  const float half = static_cast<float>(kHalfPi);
  VxrMatrix34 r;
  switch (plane) {
    case eMPRAxial: r = VxrMatrix34::Rotation(VxrXAxis, 0.0f); break;
    case eMPRSagittal: r = VxrMatrix34::Rotation(VxrYAxis, half); break;
    case eMPRCoronal: r = VxrMatrix34::Rotation(VxrXAxis, half); break;
    default: return false;
  }
  // Goes from the input's axes to patient axes first and then to the wanted plane, so the result
  // does not depend on the orientation in which the series was acquired.
  m_Transform = r * m_InputOrientation;
  Snap(m_Transform);
  return FinishTransform(u"SetMPRTransformToPlane");
}

bool CMiravelC::InitializeMPROperation() {
  const char16_t* const op = u"InitializeMPROperation";
  // Also drops slices, canvases and the renderer of an earlier computation. The steps that follow
  // build on one another: the transform needs the size, the slice count, the spacings and
  // m_InputOrientation, so it comes after them.
  ClearMPROperationData();
  if (!GetInputImageSize(m_nColumns, m_nRows)) {
    Report(op, u"Unable to get input image info size");
    return false;
  }
  m_nSlices = static_cast<int>(m_pInputSet->GetNumberOfImageInfo());
  if (!GetInputVoxelCalibration()) {
    Report(op, u"Unable to get input image voxel calibration");
    return false;
  }
  if (!ComputeInputImageOrientationMatrixTransform()) {
    Report(op, u"Unable to compute input image orientation matrix");
    return false;
  }
  bool transformed = false;
  switch (m_Info.m_InputType) {
    case AxisAngle: transformed = SetMPRTransformAxisAngle(m_Info.m_RotationAxis, m_Info.m_dRotationAngleDegrees); break;
    case TransformSegment:
      transformed = SetMPRTransformSegment(m_Info.m_idFirstX, m_Info.m_idFirstY, m_Info.m_idSecondX, m_Info.m_idSecondY);
      break;
    case TransformMatrix: transformed = SetMPRTransformMatrix(m_Info.m_pdRotationMatrix); break;
    case ToAnatomicalPlane: transformed = SetMPRTransformToPlane(m_Info.m_eMPRTargetAnatomicalPlane); break;
    default: Report(op, u"Unknown input type"); return false;
  }
  // Needs the box and the volume corners that the transform step has left.
  if (!ComputeOutputIntersliceDistanceInPixels()) {
    Report(op, u"Couldn't compute output interslice distance");
    return false;
  }
  // The preview.
  const double zRange = static_cast<double>(m_Box[5]) - m_Box[4];
  if (m_Info.m_InputType == TransformSegment) {
    // The cut runs through the segment, so the z of its first point after the turn is the z of the
    // preview. With a box from z = -200 to 311, a turned z of -100 and a step of 2, the index is
    // 50 and the position 100 / 511, about 0.196. A point outside the image can give values
    // outside the range.
    const VxrVector3 m = m_Transform.Transform(
        {static_cast<float>(m_Info.m_idFirstX), static_cast<float>(m_Info.m_idFirstY), 0.0f});
    m_dPreviewIndex = (m.z - m_Box[4]) / m_dStep;
    m_dPreviewPosition = zRange != 0.0 ? (m.z - m_Box[4]) / zRange : 0.0;
  } else {
    // The other kinds of request name no place in the image, so the preview is taken from the
    // middle.
    m_dPreviewIndex = GetOutputCollectionCount() * 0.5;
    m_dPreviewPosition = 0.5;
  }
  // Tested last, so when both the transform and the step have failed, the step's message is the
  // one reported.
  if (!transformed) {
    Report(op, u"Couldn't compute MPR transform output properties");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- output geometry

bool CMiravelC::GetMinMaxPoints(const VxrVector3* points, VxrVector3& minimum, VxrVector3& maximum,
                                bool bRound) const {
  // Expects eight points. Each axis is bounded on its own, so the minimum need not be one of the
  // points.
  minimum = maximum = points[0];
  for (int i = 1; i < 8; ++i)
    for (int k = 0; k < 3; ++k) {
      maximum[k] = std::max(maximum[k], points[i][k]);
      minimum[k] = std::min(minimum[k], points[i][k]);
    }
  if (bRound) {
    for (int k = 0; k < 3; ++k) {
      minimum[k] = std::floor(minimum[k] + 0.5f);
      maximum[k] = std::floor(maximum[k] + 0.5f);
    }
  }
  for (int k = 0; k < 3; ++k)
    if (minimum[k] > maximum[k]) {
      Report(u"GetMinMaxPoints", u"Min or maximum boundary point is invalid");
      return false;
    }
  return true;
}

bool CMiravelC::ComputeOutputVolumeInfo() {
  const char16_t* const op = u"ComputeOutputVolumeInfo";
  if (m_Transform.IsZero()) {
    Report(op, u"Null transform matrix");
    return false;
  }
  // The shear comes before the transform is composed and before the corners are turned, as both
  // the matrix and the extents depend on it.
  if (!GetShearingTransform()) {
    Report(op, u"Unable to get shearing transform");
    return false;
  }
  double length = 0.0;
  if (!GetUnshearedInputZLength(length)) {
    Report(op, u"Unable to get UnshearedInputZLength");
    return false;
  }
  // The shear acts first and sets the tilted stack upright, then the transform turns it.
  // SliceTransform multiplies in the same order; if the two differed, the box would not fit what
  // is drawn.
  const VxrMatrix34 t = m_Transform * m_Shear;
  // A singular transform has no volume to cut.
  if (Determinant(t) == 0.0) return false;
  // The last slice lies at z = L / x spacing (see SetImageData): the box
  // reaches it, so the last input slice appears in the output.
  const double lastZ = length / m_dSpacingX;
  // These corners are in samples: n samples lie at 0 to n - 1, so 512 columns reach 511. Z is
  // counted in units of the x spacing: 100 mm at 0.5 mm give 200.
  VxrVector3 corners[8], lo, hi;
  BoxCorners(static_cast<float>(m_nColumns - 1), static_cast<float>(m_nRows - 1), static_cast<float>(lastZ), corners);
  for (VxrVector3& c : corners) c = t.Transform(c);
  if (!GetMinMaxPoints(corners, lo, hi, false)) {
    Report(op, u"Invalid min max points");
    return false;
  }
  for (int k = 0; k < 3; ++k)
    if (!std::isfinite(lo[k]) || !std::isfinite(hi[k]) || std::fabs(lo[k]) > kBoundLimit ||
        std::fabs(hi[k]) > kBoundLimit)
      return false;
  for (int k = 0; k < 3; ++k) {
    // Converting a float outside int's range is undefined, hence the limits tested above. The
    // conversion drops the fraction towards zero: -255.5 becomes -255.
    m_Box[2 * k] = static_cast<int>(lo[k]);
    m_Box[2 * k + 1] = static_cast<int>(hi[k]);
  }
  // Millimetre extents: n samples span n spacings, along z too.
  BoxCorners(static_cast<float>(m_nColumns * m_dSpacingX), static_cast<float>(m_nRows * m_dSpacingY),
             static_cast<float>(length + m_dSpacingX), corners);
  // With no turn, 512 columns of 0.5 mm reach 256 mm over a box from 0 to 511, so the spacing is
  // 256 / 512 = 0.5. Along z, a length of 100 mm gives 100.5 mm over 201 samples, 0.5 again.
  for (VxrVector3& c : corners) c = t.Transform(c);
  if (!GetMinMaxPoints(corners, lo, hi, false)) {
    Report(op, u"Invalid min max points");
    return false;
  }
  // Each bound is within 2^30, so a side may be one past int: counted in double.
  for (int k = 0; k < 3; ++k)
    m_dOutSpacing[k] =
        std::fabs(hi[k] - lo[k]) / (std::fabs(static_cast<double>(m_Box[2 * k + 1]) - m_Box[2 * k]) + 1.0);
  // Fills m_VolumeCorners, which the metric step and every output position and orientation are
  // worked out from.
  ComputeMPRedVolumeBoundingPositionsInPatientSpace();
  // Refused here, where the output is computed, rather than when a slice is
  // rendered or resampled.
  int rows = 0, columns = 0;
  return GetOutputInfoImageSize(rows, columns);
}

VxrVector3 CMiravelC::GetPatientSpacePosition(const CZekIPPElement* position) const {
  const auto* p = ZekIPPRecord<tagSZekIPPImagePosition>(position);
  if (!p) {
    // A missing position is reported but does not stop the computation: the point becomes the
    // origin.
    Report(u"GetPatientSpacePosition", u"Null ipp position");
    return {};
  }
  return {static_cast<float>(p->m_dX), static_cast<float>(p->m_dY), static_cast<float>(p->m_dZ)};
}

void CMiravelC::ComputeSequenceVolumeCornersInPatientSpace() {
  std::unique_ptr<CZekIPPElement> e(GetInputIPPElement(EZekIPPTypeImageOrientation, 0));
  const auto* o = ZekIPPRecord<tagSZekIPPImageOrientation>(e.get());
  if (!o) {
    Report(u"ComputeSequenceVolumeCornersInPatientSpace", u"Null image orientation ipp element pointer");
    return;
  }
  const VxrVector3 r = VxrVector3(static_cast<float>(o->m_adRow[0]), static_cast<float>(o->m_adRow[1]),
                                  static_cast<float>(o->m_adRow[2]))
                           .Normalized();
  const VxrVector3 c = VxrVector3(static_cast<float>(o->m_adColumn[0]), static_cast<float>(o->m_adColumn[1]),
                                  static_cast<float>(o->m_adColumn[2]))
                           .Normalized();
  const float w = static_cast<float>(std::fabs(m_nColumns * m_dSpacingX));
  const float h = static_cast<float>(std::fabs(m_nRows * m_dSpacingY));
  // The caller must have set corners 0 and 4, the first and the last slice's origin. From each, +1
  // goes down the column, +2 along the row and +3 both ways. BoxCorners has +1 and +2 the other
  // way round; that does no harm, since these eight are only averaged and bounded.
  for (int base : {0, 4}) {
    const VxrVector3 p = m_SequenceCorners[base];
    m_SequenceCorners[base + 1] = p + c * h;
    m_SequenceCorners[base + 2] = p + r * w;
    m_SequenceCorners[base + 3] = m_SequenceCorners[base + 1] + r * w;
  }
}

VxrMatrix34 CMiravelC::GetPatientToNormalizedSequenceTransform() const {
  // Moves the first slice's origin to 0, then turns patient axes into the input's row, column and
  // normal. The unit stays the millimetre.
  return m_InputOrientation.Inverse() * VxrMatrix34::Translation(m_SequenceCorners[0] * -1.0f);
}

VxrMatrix34 CMiravelC::GetNormalizedSequenceToPatientTransform() const {
  return GetPatientToNormalizedSequenceTransform().Inverse();
}

void CMiravelC::ComputeMPRedVolumeBoundingPositionsInPatientSpace() {
  // Finds the turned box in patient space. The slices' true positions go in, so a tilt is already
  // contained in the corners and m_Shear is not applied to them.
  std::unique_ptr<CZekIPPElement> first(GetInputIPPElement(EZekIPPTypeImagePosition, 0));
  std::unique_ptr<CZekIPPElement> last(GetInputIPPElement(EZekIPPTypeImagePosition, m_nSlices - 1));
  m_SequenceCorners[0] = GetPatientSpacePosition(first.get());
  m_SequenceCorners[4] = GetPatientSpacePosition(last.get());
  ComputeSequenceVolumeCornersInPatientSpace();
  const VxrMatrix34 n = GetPatientToNormalizedSequenceTransform();
  VxrVector3 q[8], centre;
  // An eighth of each corner adds up to their mean, the point about which the volume is turned.
  for (int i = 0; i < 8; ++i) {
    q[i] = n.Transform(m_SequenceCorners[i]);
    centre = centre + q[i] * 0.125f;
  }
  for (VxrVector3& p : q) p = m_Transform.Transform(p - centre);
  VxrVector3 lo, hi;
  if (!GetMinMaxPoints(q, lo, hi, false)) return;
  const VxrMatrix34 back = n.Inverse();
  // The inverse exists because ComputeOutputVolumeInfo has already refused a transform with
  // determinant 0. The box is bounded in the turned frame and its corners are turned back about
  // the same centre, then taken to patient space.
  const VxrMatrix34 unturn = m_Transform.Inverse();
  for (int k = 0; k < 8; ++k) {
    const VxrVector3 corner((k & 1) ? hi.x : lo.x, (k & 2) ? hi.y : lo.y, (k & 4) ? hi.z : lo.z);
    m_VolumeCorners[k] = back.Transform(centre + unturn.Transform(corner));
  }
}

bool CMiravelC::ComputeOutputIntersliceDistanceInPixels() {
  const char16_t* const op = u"ComputeOutputIntersliceDistanceInPixels";
  double step;
  switch (m_Info.m_OutputIntersliceType) {
    // The absolute value is taken as a double, since the lowest int has no positive counterpart.
    case PixelDistance: step = std::abs(static_cast<double>(m_Info.m_nInterSliceDistancePixels)); break;
    case MetricDistance: {
      double d = m_Info.m_dInterSliceDistanceMetric;
      if (d < 0.0) {
        Report(op, u"Negative interslice distance");
        return false;
      }
      // A metric distance of 0 asks for the smallest distance between the input slices.
      if (d == 0.0 && !m_pInputSet->GetMinimumIntersliceDistanceMetric(&d)) {
        Report(op, u"Unable to compute output interslice distance");
        return false;
      }
      step = GetOutputZVoxelsPerZMilimiters(d);
      break;
    }
    case SameImageCount:
      step = (std::abs(static_cast<double>(m_Box[5]) - m_Box[4]) + 1.0) /
             static_cast<double>(static_cast<std::uint32_t>(m_nSlices - 1));
      break;
    default: return false;
  }
  // Catches 0 and also NaN, which a plain step <= 0.0 would let through. A pixel distance of 0
  // thus means every voxel layer.
  if (!(step > 0.0)) step = 1.0;
  // Both limits are needed: a box 512 deep with a step of 0.02 is above the smallest step, yet
  // would make 25600 slices and is refused.
  const double count = (static_cast<double>(m_Box[5]) - m_Box[4] + 1.0) / step;
  if (step < kMinOutputStep || count > kMaxOutputSlices) {
    Report(op, u"Unable to compute output interslice distance");
    return false;
  }
  m_dStep = step;
  return true;
}

int CMiravelC::GetOutputZVoxelsCount() const {
  const double count = std::fabs(static_cast<double>(m_Box[5]) - m_Box[4]) + 1.0;
  return count >= 2147483647.0 ? 2147483647 : static_cast<int>(count);
}

double CMiravelC::GetOutputZVoxelsPerZMilimiters(double mm) const {
  // The box's z span lies on the edge from corner 0 to corner 4, as in GetNewImagePosition. A span
  // of 200 along an edge of 100 mm makes 2 mm a step of 4.
  const float length = (m_VolumeCorners[4] - m_VolumeCorners[0]).Length();
  return std::abs(static_cast<double>(m_Box[5]) - m_Box[4]) / length * mm;
}

double CMiravelC::GetOutputCollectionCount() const {
  // The result keeps its fraction: a box from 0 to 200 with a step of 4 gives 50.25.
  // OutputSliceCount turns it into whole slices.
  const double count = (static_cast<double>(m_Box[5]) - m_Box[4] + 1.0) / m_dStep;
  if (count < 0.0) {
    Report(u"GetOutputCollectionCount", u"Invalid output collection count");
    return 0.0;
  }
  return count;
}

int CMiravelC::OutputSliceCount() const {
  // Drops the fraction, so 50.25 gives 50 slices with indices 0 to 49. The limit is applied before
  // the conversion, which is undefined for a double beyond int.
  const double count = GetOutputCollectionCount();
  return count >= 2147483647.0 ? 2147483647 : static_cast<int>(count);
}

int CMiravelC::GetClosestPreviewImageIndex() const {
  // Clamped as a double: a segment's first point far outside the image puts
  // the preview index beyond any int (and NaN counts as below 1).
  double k = std::trunc(m_dPreviewIndex + 0.5);
  if (!(k >= 1.0)) k = 0.0;
  // An index of 50.25 gives slice 50 and one of 50.5 gives 51; beyond the end the last slice is
  // taken. With no output slices the result is -1, which GetOutputImageDataAt refuses.
  const int n = OutputSliceCount();
  if (k >= n) return n - 1;
  return static_cast<int>(k);
}

bool CMiravelC::GetOutputInfoImageSize(int& rows, int& columns) const {
  // Counted in double, as a side can exceed int. The exact comparison of the two spacings below is
  // also made in RenderSlice and PostProcessImage; the three must agree, or the announced size
  // would not be that of the rendered image.
  double r = static_cast<double>(m_Box[3]) - m_Box[2] + 1.0, c = static_cast<double>(m_Box[1]) - m_Box[0] + 1.0;
  // The size follows the series' calibration: the output image (and the
  // canvas, never larger) stays within what the preprocessor resamples. The
  // preprocessor's own rule gives it, from the pixels per mm the resample is
  // given (PostProcessImage), so the size announced is the size handed over.
  const bool ok = m_dOutSpacing[0] == m_dOutSpacing[1]
                      ? r > 0.0 && c > 0.0 && r * c <= kZekIPMaxPreprocessedPixels
                      : ZekIPSquarePixelsSize(r, c, 1.0 / m_dOutSpacing[0], 1.0 / m_dOutSpacing[1], r, c);
  if (!ok) {
    Report(u"GetOutputInfoImageSize", u"Invalid output image size");
    return false;
  }
  rows = static_cast<int>(r);
  columns = static_cast<int>(c);
  return true;
}

// ---------------------------------------------------------------- output presentation parameters

CZekIPPElement* CMiravelC::GetNewImageCalibration() {
  tagSZekIPPCalibration cal{};
  cal.m_bCalibrated = 1;
  // Both axes get the finer of the two resolutions, because unequal pixels are resampled to square
  // ones: spacings of 0.5 and 2 mm are 2 and 0.5 pixels per mm, and 2 is announced for both.
  const double c = std::max(1.0 / m_dOutSpacing[1], 1.0 / m_dOutSpacing[0]);
  cal.m_dPixelsPerMmX = c;
  cal.m_dPixelsPerMmY = c;
  return MakeElement(EZekIPPTypeCalibration, &cal, sizeof cal).release();
}

CZekIPPElement* CMiravelC::GetNewImageInfo() {
  int rows = 0, columns = 0;
  if (!GetOutputInfoImageSize(rows, columns)) {
    Report(u"GetNewImageInfo", u"Unable to get output image size");
    return nullptr;
  }
  std::unique_ptr<CZekIPPElement> e(GetInputIPPElement(EZekIPPTypeImageInfo, 0));
  const auto* info = ZekIPPRecord<tagSZekIPPImageInfo>(e.get());
  if (!info) {
    Report(u"GetNewImageInfo", u"Unable to get EZekIPPTypeImageInfo");
    return nullptr;
  }
  // Keeps the other fields of the first input slice's record and replaces just the size.
  tagSZekIPPImageInfo out = *info;
  out.m_nRows = rows;
  out.m_nColumns = columns;
  return MakeElement(EZekIPPTypeImageInfo, &out, sizeof out).release();
}

CZekIPPElement* CMiravelC::GetNewImageOrientation() {
  // Corner 1 differs from corner 0 along the output row and corner 2 along the output column, by
  // the numbering of BoxCorners.
  const VxrVector3 r = (m_VolumeCorners[1] - m_VolumeCorners[0]).Normalized();
  const VxrVector3 c = (m_VolumeCorners[2] - m_VolumeCorners[0]).Normalized();
  // Taken from the new row and column, so the three directions are right-handed whatever the
  // input's normal was.
  const VxrVector3 n = r.Cross(c);
  tagSZekIPPImageOrientation o{};
  for (int k = 0; k < 3; ++k) {
    o.m_adRow[k] = r[k];
    o.m_adColumn[k] = c[k];
    o.m_adNormal[k] = n[k];
  }
  return MakeElement(EZekIPPTypeImageOrientation, &o, sizeof o).release();
}

CZekIPPElement* CMiravelC::GetNewPatientOrientation() {
  // Computed afresh from the volume corners, so it does not depend on the order in which
  // TakeOverElements makes its elements.
  std::unique_ptr<CZekIPPElement> e(GetNewImageOrientation());
  if (!e) {
    Report(u"GetNewPatientOrientation", u"Unable to get new image orientation");
    return nullptr;
  }
  const auto* o = ZekIPPRecord<tagSZekIPPImageOrientation>(e.get());
  if (!o) {
    Report(u"GetNewPatientOrientation", u"Unable to get new image orientation info");
    return nullptr;
  }
  tagSZekIPPPatientOrientation p{};
  if (!CreatePatientOrientationFromImageOrientation(o, &p)) {
    Report(u"GetNewPatientOrientation", u"Unable to get calculate patient orientation from image orientation");
    return nullptr;
  }
  return MakeElement(EZekIPPTypePatientOrientation, &p, sizeof p).release();
}

CZekIPPElement* CMiravelC::GetNewImageNumber(int index) {
  // Carries the index counted from 0, the one GetOutputImageDataAt takes.
  const tagSZekIPPImageNumber n{1, index, 0, -1};
  CZekIPPElement* e = MakeElement(EZekIPPTypeImageNumber, &n, sizeof n).release();
  if (!e) Report(u"GetNewImageNumber", u"Unable to alocate EZekIPPTypeImageNumber");
  return e;
}

CZekIPPElement* CMiravelC::GetNewImagePosition(double z) {
  const double range = static_cast<double>(m_Box[5]) - m_Box[4];
  // A box one slice deep puts its one slice at corner 0.
  const float t = range != 0.0 ? static_cast<float>((z - m_Box[4]) / range) : 0.0f;
  // Walks the edge from corner 0 to corner 4 in proportion: in a box from 0 to 200, z = 50 lies a
  // quarter of the way along.
  const VxrVector3 p = m_VolumeCorners[0] + (m_VolumeCorners[4] - m_VolumeCorners[0]) * t;
  tagSZekIPPImagePosition pos{};
  pos.m_dX = p.x;
  pos.m_dY = p.y;
  pos.m_dZ = p.z;
  return MakeElement(EZekIPPTypeImagePosition, &pos, sizeof pos).release();
}

bool CMiravelC::TakeOverElements(const char16_t* operation, CZekIPPElement* shared[8]) {
  // Fills every slot before testing them. Units may be missing and are not in the list of checks.
  // On failure the array is emptied again; on success the caller has to call DeleteShared on each
  // of its ways out.
  shared[ePixelInfo] = GetInputIPPElement(EZekIPPTypePixelInfo, 0);
  shared[eUnits] = GetInputIPPElement(EZekIPPTypeImageUnits, 0);
  shared[eModality] = GetInputIPPElement(EZekIPPTypeModality, 0);
  shared[eFrame] = GetInputIPPElement(EZekIPPTypeFrameOfReference, 0);
  shared[eCalibration] = GetNewImageCalibration();
  shared[eImageInfo] = GetNewImageInfo();
  shared[eOrientation] = GetNewImageOrientation();
  shared[ePatient] = GetNewPatientOrientation();
  static const std::pair<int, const char16_t*> checks[] = {
      {ePixelInfo, u"Null original pixelinfo ippelement"},
      {eModality, u"Null original modality ippelement"},
      {eCalibration, u"Null original calibration ippelement"},
      {eFrame, u"Null original frameofreference ippelement"},
      {eImageInfo, u"Null imageinfoelement ippelement"},
      {eOrientation, u"Null imageorientation ippelement"},
      {ePatient, u"Null patientorientation ippelement"}};
  for (const auto& [which, message] : checks)
    if (!shared[which]) {
      Report(operation, message);
      DeleteShared(shared);
      return false;
    }
  return true;
}

bool CMiravelC::AddSliceElements(const char16_t* operation, CZekIPPCollection& collection,
                                 CZekIPPElement* const shared[8], CZekIPPElement* number,
                                 CZekIPPElement* position) {
  const std::pair<CZekIPPElement*, int> order[] = {
      {shared[ePixelInfo], 0}, {shared[eUnits], 1},   {shared[eModality], 2},   {shared[eCalibration], 3},
      {shared[eFrame], 4},     {shared[eImageInfo], 5}, {shared[eOrientation], 6}, {shared[ePatient], 7},
      {number, 8},             {position, 9}};
  for (const auto& [element, message] : order) {
    if (!element) {
      if (message == 1 || message == 8) continue;  // units are optional; no number for a preview
      Report(operation, kSetMessages[message]);
      return false;
    }
    // The elements remain the caller's: the shared ones go into one collection after another and
    // are deleted by the caller after the last.
    if (!collection.AddElement(element, false, false)) {
      Report(operation, kSetMessages[message]);
      return false;
    }
  }
  return true;
}

bool CMiravelC::ComputeOutputIPPElements() {
  const char16_t* const op = u"ComputeOutputIPPElements";
  // A refused series leaves nothing armed (sizes, box, image table): every
  // later call is refused as before an Initialize.
  struct Disarm {
    CMiravelC& engine;
    bool done = false;
    // A destructor, so it runs on each early return and also when an exception leaves the
    // function.
    ~Disarm() {
      if (done) return;
      engine.ClearMPROperationData();
      engine.m_pOutputSet->Clear(true);
    }
  } disarm{*this};
  if (!ComputeOutputIPPElementsArmed(op)) return false;
  disarm.done = true;
  return true;
}

bool CMiravelC::ComputeOutputIPPElementsArmed(const char16_t* op) {
  if (!InitializeMPROperation()) {
    Report(op, u"Unable to initialize the MPR operation");
    return false;
  }
  // The old output is dropped once the new geometry stands, before the elements for the new slices
  // are made.
  m_pOutputSet->Clear(true);
  CZekIPPElement* shared[8] = {};
  if (!TakeOverElements(op, shared)) return false;
  for (int i = 0; i < OutputSliceCount(); ++i) {
    std::unique_ptr<CZekIPPCollection> collection(new (std::nothrow) CZekIPPCollection(true));
    if (!collection) {
      Report(op, u"Memory allocation failure");
      DeleteShared(shared);
      return false;
    }
    std::unique_ptr<CZekIPPElement> number(GetNewImageNumber(i));
    if (!number) {
      Report(op, u"Unable to get new image number");
      DeleteShared(shared);
      return false;
    }
    // GetOutputImageDataAt computes z by the same formula, so the position announced for slice i
    // is that of the pixels drawn for it.
    std::unique_ptr<CZekIPPElement> position(GetNewImagePosition(m_Box[4] + i * m_dStep));
    if (!AddSliceElements(op, *collection, shared, number.get(), position.get())) {
      DeleteShared(shared);
      return false;
    }
    // With ownership off the set takes this very collection, which is why it is released below.
    // Ownership is turned on again at once so that clearing the set frees it. If the set refuses
    // it, the unique_ptr still holds it and frees it.
    m_pOutputSet->SetOwnData(false);
    const bool added = m_pOutputSet->AddImageInfo(nullptr, collection.get());
    m_pOutputSet->SetOwnData(true);
    if (!added) {
      Report(op, u"Unable to add image info to output");
      DeleteShared(shared);
      return false;
    }
    collection.release();
  }
  DeleteShared(shared);
  return true;
}

bool CMiravelC::GetOutputImageInfo(CZek3DImageInfoSet* destination) const {
  const char16_t* const op = u"GetOutputImageInfo";
  if (!destination) {
    Report(op, u"Invalid parameter");
    return false;
  }
  // The old content is cleared under the ownership it was held with, before ownership is switched
  // on for the new. A failure further down empties the set again, so the caller does not see part
  // of a series.
  destination->Clear(destination->GetOwnsData());
  destination->SetOwnData(true);
  const UINT count = m_pOutputSet->GetNumberOfImageInfo();
  for (UINT i = 0; i < count; ++i) {
    CZekIPPCollection* copy = nullptr;
    if (!m_pOutputSet->GetImageInfoAt(i, nullptr, &copy) || !copy) {
      Report(op, u"Unable to get output image info");
      destination->Clear(true);
      return false;
    }
    const bool added = destination->AddImageInfo(nullptr, copy);
    // With ownership on, the destination keeps a copy of its own, so this one is freed whether or
    // not it was added.
    delete copy;
    if (!added) {
      Report(op, u"Unable to set output image info");
      destination->Clear(true);
      return false;
    }
  }
  return true;
}

bool CMiravelC::GetImagePropertiesAtNormalizedIndex(double u, CZekIPPCollection** result) {
  const char16_t* const op = u"GetImagePropertiesAtNormalizedIndex";
  // Written so that NaN is refused too.
  if (!(u >= 0.0 && u <= 1.0)) {
    Report(op, u"Out of bounds");
    return false;
  }
  if (!result) {
    Report(op, u"Null output pointer");
    return false;
  }
  CZekIPPElement* shared[8] = {};
  if (!TakeOverElements(op, shared)) return false;
  std::unique_ptr<CZekIPPCollection> collection(new (std::nothrow) CZekIPPCollection(true));
  if (!collection) {
    Report(op, u"Memory allocation failure");
    DeleteShared(shared);
    return false;
  }
  std::unique_ptr<CZekIPPElement> position(
      GetNewImagePosition(m_Box[4] + (static_cast<double>(m_Box[5]) - m_Box[4]) * u));
  // Null stands for the number: a position between the output slices has no index.
  const bool ok = AddSliceElements(op, *collection, shared, nullptr, position.get());
  DeleteShared(shared);
  if (!ok) return false;
  *result = collection.release();
  return true;
}

// ---------------------------------------------------------------- pixels

bool CMiravelC::SetImageData(int index, CZekIPData* image) {
  const char16_t* const op = u"SetImageData";
  // The count is 0 until ComputeOutputIPPElements has succeeded, so until then every index is
  // refused.
  if (index < 0 || index >= m_nSlices) {
    Report(op, u"Invalid input image index");
    return false;
  }
  if (!image) {
    Report(op, u"Null image data");
    return false;
  }
  // The volume holds the slices' numbers in one scale. A slice whose units
  // rescale its numbers otherwise (a decoder maps values past 16 bits or a
  // fractional rescale onto the type, slice by slice, and says so in the
  // units) is taken and the slices are put on one scale before the next
  // render; units of another name are another quantity and are refused.
  bool otherScale = false;
  if (m_pFirstImage) {
    // The comparison is with whichever slice was given first, not with slice 0. Once a common
    // scale has been made, that image carries the common units, so a slice given later in its own
    // units counts as different and the scale is made again.
    const Scale first = ScaleOf(*m_pFirstImage), mine = ScaleOf(*image);
    if (mine.name != first.name || !std::isfinite(mine.slope) || mine.slope == 0.0 || !std::isfinite(mine.offset)) {
      Report(op, u"Unable to add image to voxar volume");
      return false;
    }
    otherScale = !(mine == first);
  }
  // The volume changes: slices drawn ahead are of the old one.
  DropSlicesAhead(false);
  // The volume waits for the first slice because the pixel type is not known before.
  if (m_pVolume->IsEmpty() && !m_pVolume->CreateVolume(image->GetImageType(), static_cast<unsigned>(m_nColumns),
                                                       static_cast<unsigned>(m_nRows), static_cast<unsigned>(m_nSlices),
                                                       static_cast<unsigned>(image->GetBytesPerValue() *
                                                                             image->GetExtColumns()))) {
    Report(op, u"Unable to create MPR voxar volume");
    return false;
  }
  double d = 0.0;
  if (!GetUnshearedOriginDistanceToFirstImageOrigin(index, d)) {
    Report(op, u"Unable to compute origin distance");
    return false;
  }
  if (m_dSpacingX == 0.0) {
    Report(op, u"Unable to compute output interslice distance");
    return false;
  }
  // The same unit as the box's z, pixels of the x spacing: 30 mm at 0.5 mm give 60.
  double z = d / m_dSpacingX;
  // A reversed series is counted from its last slice, so z still rises through the stack: with 100
  // mm from first to last, the slice at 30 mm goes to (100 - 30) / 0.5 = 140.
  if (AreImagesInReversedOrder()) {
    double last = 0.0;
    if (!GetUnshearedOriginDistanceToFirstImageOrigin(m_nSlices - 1, last)) {
      Report(op, u"Unable to compute first to last origin distance");
      return false;
    }
    z = (last - d) / m_dSpacingX;
  }
  // The engine's own copy: the plain copy has pixels of its own, so the caller
  // may rewrite or free its image while the engine renders.
  CZekIPData* copy = nullptr;
  try {
    // An image held in blocks gets a contiguous copy outside the slice store. Either way of
    // copying allocates and may throw, hence the catch.
    if (image->HasBlocks()) {
      Report(op, u"Performance warning: Deep contiguous allocated copy performed ", eWrotheWarning);
      copy = new CZekIPData(*image, nullptr, true);
    } else {
      copy = CopySlice(index, *image);
    }
  } catch (...) {
    Report(op, u"Unexpected error while creating the input image ");
    return false;
  }
  // A plain delete is enough here: CopySlice hands out a copy lying in the store only when it is
  // valid, so no place has to be given back.
  if (!copy || !copy->IsValid()) {
    Report(op, u"Invalid image data object");
    delete copy;
    return false;
  }
  // InitializeInput sized this table, but ComputeOutputIPPElements has emptied it since.
  if (m_Images.empty()) m_Images.assign(static_cast<std::size_t>(m_nSlices), nullptr);
  // The stack replaces a slice at the same z, so a second image for an index
  // replaces the first; the old copy goes only once the stack has let go of it.
  if (!m_pVolume->AddImageToVolume(z, copy)) {
    Report(op, u"Unable to add image to voxar volume");
    DeleteSlice(copy);
    return false;
  }
  // Null the first time. When an index is given again, its place in the store was still taken, so
  // the new copy has memory of its own; the place becomes free here.
  DeleteSlice(m_Images[static_cast<std::size_t>(index)]);
  m_Images[static_cast<std::size_t>(index)] = copy;
  if (otherScale) m_bScalesDiffer = true;
  // Filled only once a common scale has been made. The kept numbers belong to the replaced slice
  // and would otherwise be rescaled in place of the new ones.
  if (!m_Given.empty()) {
    // The new copy holds the numbers as given. Once the scales have differed,
    // a slice given again may also narrow what the common scale must hold.
    delete m_Given[static_cast<std::size_t>(index)];
    m_Given[static_cast<std::size_t>(index)] = nullptr;
    m_bScalesDiffer = true;
  }
  if (!m_pFirstImage) {
    // A copy of its own, apart from the slice in the volume. It supplies type, inversion, units
    // and range until everything is cleared, even if that slice is given again.
    m_pFirstImage = new CZekIPData(*image);
    m_eFirstType = image->GetImageType();
    image->GetMaxValuesRange(m_dFullMin, m_dFullMax, true);
  }
  return true;
}

// Puts every slice given so far on one scale, which holds the values of them
// all (each slice's numbers through its units) over the range of the first
// image's type, and makes it the units of the volume's images. The slices are
// the engine's own copies; the stack reads their pixels as they are now.
bool CMiravelC::PutSlicesOnOneScale() {
  if (!m_bScalesDiffer) return true;
  DropSlicesAhead(false);
  if (m_Given.size() != m_Images.size()) m_Given.assign(m_Images.size(), nullptr);
  // Every scale is made from the numbers as given: a copy rounded onto one
  // common scale and then onto the next would lose digits at each render, and
  // keep the steps of a slice since given again.
  auto given = [&](std::size_t i) { return m_Given[i] ? m_Given[i] : m_Images[i]; };
  // Starting the wrong way round makes a run without slices fail the test most >= least below.
  double least = HUGE_VAL, most = -HUGE_VAL;
  for (std::size_t i = 0; i < m_Images.size(); ++i) {
    CZekIPData* image = given(i);
    if (!image) continue;
    double low = 0.0, high = 0.0;
    if (!image->ComputeValuesRange(nullptr, false) || !image->GetUsedValuesRange(low, high)) return false;
    const Scale scale = ScaleOf(*image);
    // Both ends are tried as either bound, because a negative slope makes the lowest number the
    // highest value.
    for (double v : {low * scale.slope + scale.offset, high * scale.slope + scale.offset}) {
      least = std::min(least, v);
      most = std::max(most, v);
    }
  }
  const double lowest = m_dFullMin, highest = m_dFullMax;
  if (!(most >= least) || !(highest > lowest)) return false;
  // Spreads the values over the whole range of the type so that the least digits are lost. Values
  // from -100 to 410 on numbers 0 to 255 give slope 2 and offset -100: 0 means -100 and 255 means
  // 410. When all the values are equal the slope is 1, which avoids a slope of 0.
  Scale common = ScaleOf(*m_pFirstImage);
  common.slope = most > least ? (most - least) / (highest - lowest) : 1.0;
  common.offset = least - lowest * common.slope;
  // Rescales that take the values past what a double holds have no common scale.
  if (!std::isfinite(common.slope) || !(common.slope > 0.0) || !std::isfinite(common.offset)) return false;
  // Another type is refused before any slice is touched. The default case in the rewriting loop
  // below can therefore stand for UnsignedWordMonochrome.
  switch (m_eFirstType) {
    case SignedByteMonochrome:
    case UnsignedByteMonochrome:
    case SignedWordMonochrome:
    case UnsignedWordMonochrome: break;
    default: return false;
  }
  // The numbers as given are kept before a copy is first rewritten; all are
  // kept before any is, so a failure leaves every slice as it was.
  for (std::size_t i = 0; i < m_Images.size(); ++i) {
    if (!m_Images[i] || m_Given[i]) continue;
    auto* kept = new (std::nothrow) CZekIPData(*m_Images[i]);
    if (!kept || !kept->IsValid()) {
      delete kept;
      return false;
    }
    m_Given[i] = kept;
  }
  for (std::size_t i = 0; i < m_Images.size(); ++i) {
    CZekIPData* image = m_Images[i];
    if (!image) continue;
    // Not null here, as the loop above has filled it for every slice present. The numbers are read
    // from it and written into the volume's copy.
    const CZekIPData& source = *m_Given[i];
    const Scale scale = ScaleOf(source);
    switch (m_eFirstType) {
      case SignedByteMonochrome: Rescale<int8_t>(source, *image, scale, common, lowest, highest); break;
      case UnsignedByteMonochrome: Rescale<uint8_t>(source, *image, scale, common, lowest, highest); break;
      case SignedWordMonochrome: Rescale<int16_t>(source, *image, scale, common, lowest, highest); break;
      default: Rescale<uint16_t>(source, *image, scale, common, lowest, highest); break;
    }
    image->SetUnits(common.name.c_str(), common.slope, common.offset);
    image->ComputeValuesRange(nullptr, false);  // the numbers found are the new ones
  }
  // The canvases take their units from this image and SetImageData compares new slices with it, so
  // it has to follow the slices.
  m_pFirstImage->SetUnits(common.name.c_str(), common.slope, common.offset);
  m_bScalesDiffer = false;
  return true;
}

bool CMiravelC::PerformOneMPR(double z, const double* next, int count) {
  const char16_t* const op = u"PerformOneMPR";
  if (!m_pFirstImage) {
    Report(op, u"No input image data added so far");
    return false;
  }
  // Made at the first render and kept until the data is cleared. The memory manager is deleted
  // first because an earlier attempt may have left one without a renderer.
  if (!m_pRenderer) {
    delete m_pMemory;
    m_pMemory = new (std::nothrow) VxrMemoryManager();
    if (!m_pMemory) {
      Report(op, u"Unable to create memeory manager");
      return false;
    }
    switch (m_Info.m_eInterpolationType) {
      case eMPRLinearInterpolation: m_pRenderer = VxrImageStackMprRenderer::Create(m_pMemory, 0); break;
      case eMPRCubicInterpolation: m_pRenderer = new (std::nothrow) VxrImageStackTriCubicMprRenderer(m_pMemory); break;
      default: Report(op, u"Unknown interpolation method"); return false;
    }
    if (!m_pRenderer) {
      Report(op, u"Unable to create renderer");
      return false;
    }
  }
  const bool inverted = m_pFirstImage->IsInverted();
  auto newCanvas = [&] {
    tagSZekIPDataBuildInfo build{};
    build.m_bFill = 1;
    build.m_nFillValue = inverted ? -1 : 0;
    auto* canvas = new (std::nothrow) CZekIPVoxarImage();
    if (canvas && !canvas->Allocate(m_eFirstType, build, m_Box[0], m_Box[1], m_Box[2], m_Box[3])) {
      delete canvas;
      canvas = nullptr;
    }
    return canvas;
  };
  // The canvas is sized by the box, which stays the same until the data is cleared, so it is
  // reused from slice to slice.
  if (!m_pCanvas && !(m_pCanvas = newCanvas())) {
    Report(op, u"Unable to allocate voxar image");
    return false;
  }
  // A slice drawn ahead: its canvas becomes the canvas.
  const VxrMatrix34 transform = SliceTransform(z);
  // The exact comparison of matrices finds its slice because both were made by SliceTransform from
  // the same z: the index walk computes box start plus index times step for the slice ahead just
  // as it does when that slice is asked for.
  bool bDrawn = false;
  for (Ahead& ahead : m_Ahead)
    if (ahead.ready && ahead.transform == transform) {
      // The old canvas goes back to the slot for later use. The image lent its pixels has to move
      // along, since it points into that canvas.
      std::swap(m_pCanvas, ahead.canvas);
      std::swap(m_pCanvasPixels, ahead.pixels);
      ahead.ready = false;
      bDrawn = true;
      break;
    }
  // Done on every call, also for a slice drawn ahead: its canvas has not had these settings yet,
  // and the units may have changed with a new common scale.
  if (std::unique_ptr<CZekIPData> handle{m_pCanvas->GetImage()}) {
    handle->InvertGrayLevels(inverted);
    WCHAR units[CZekIPData::UNITS_NAME_LENGTH] = {};
    double slope = 1.0, offset = 0.0;
    if (m_pFirstImage->GetUnits(units, slope, offset)) handle->SetUnits(units, slope, offset);
  }
  if (!m_pSpec) {
    // The background is the darkest value as displayed, which for inverted images is the highest
    // number. The mask cuts it to the pixel's bits: -32768 becomes 32768 in 16 bits, -128 becomes
    // 128 in 8.
    const double full = inverted ? m_dFullMax : m_dFullMin;
    const auto value = static_cast<std::int64_t>(full);
    VxrPixelVariant background;
    switch (m_eFirstType) {
      case SignedByteMonochrome:
      case UnsignedByteMonochrome: background = VxrPixelVariant(8, static_cast<std::int32_t>(value & 0xFF)); break;
      case SignedWordMonochrome:
      case UnsignedWordMonochrome: background = VxrPixelVariant(16, static_cast<std::int32_t>(value & 0xFFFF)); break;
      default: Report(op, u"Unknown pixel type"); return false;
    }
    m_pSpec = new (std::nothrow) VxrRenderSpec();
    if (!m_pSpec) {
      Report(op, u"Unable to allocate the render settings");
      return false;
    }
    m_pSpec->SetBackground(true, background);
  }
  // Comes before the early return because the swap may have changed the canvas; the settings would
  // otherwise still point to the one swapped away.
  m_pSpec->SetCanvas(m_pCanvas);
  if (bDrawn) return true;
  // Whatever was drawn ahead is not what follows this slice.
  DropSlicesAhead(false);
  m_pSpec->SetTransform(transform);
  // The slice asked for comes first, and m_Ahead[k] is entry k + 1. Stopping at the first canvas
  // that cannot be had, instead of skipping it, keeps that pairing.
  const VxrRenderSpec* specs[1 + kSlicesAhead] = {m_pSpec};
  int layers = 1;
  // A canvas that cannot be had leaves those slices to be drawn when asked for.
  for (int k = 0; k < std::min(count, kSlicesAhead); ++k) {
    Ahead& ahead = m_Ahead[k];
    if (!ahead.canvas && !(ahead.canvas = newCanvas())) break;
    ahead.transform = SliceTransform(next[k]);
    ahead.spec.SetCanvas(ahead.canvas);
    ahead.spec.SetBackground(m_pSpec->BackgroundEnabled(), m_pSpec->Background());
    ahead.spec.SetTransform(ahead.transform);
    specs[layers++] = &ahead.spec;
  }
  // If the common pass fails, no slice is marked ready and the one asked for is drawn alone.
  if (layers > 1 && m_pRenderer->DrawLayers(**m_pVolume, specs, layers)) {
    for (int k = 0; k + 1 < layers; ++k) m_Ahead[k].ready = true;
    return true;
  }
  if (!m_pRenderer->Draw(**m_pVolume, *m_pSpec)) {
    Report(op, u"Unable to render the image");
    return false;
  }
  return true;
}

VxrMatrix34 CMiravelC::SliceTransform(double z) const {
  // Brings the box's low x and y to 0 and the wanted plane to z = 0, after shear and turn: a box
  // starting at x = -100 is moved by +100.
  const VxrVector3 shift(static_cast<float>(-m_Box[0]), static_cast<float>(-m_Box[2]), -static_cast<float>(z));
  return VxrMatrix34::Translation(shift) * m_Transform * m_Shear;
}

void CMiravelC::DropSlicesAhead(bool bFree) {
  // Without bFree the canvases stay for the next pass, as their size has not changed. When they
  // are freed, the lent image goes before the canvas it points into.
  for (Ahead& ahead : m_Ahead) {
    ahead.ready = false;
    if (!bFree) continue;
    delete ahead.pixels;
    ahead.pixels = nullptr;
    delete ahead.canvas;
    ahead.canvas = nullptr;
  }
}

bool CMiravelC::GetImageDataAtNormalizedIndex(double u, CZekIPData** result) {
  if (!(u >= 0.0 && u <= 1.0)) {
    Report(u"GetImageDataAtNormalizedIndex", u"Out of bounds");
    return false;
  }
  // Position 0 is the first plane of the box and 1 the last; anything between is drawn where it
  // falls, without rounding to an output slice.
  return RenderSlice(u"GetImageDataAtNormalizedIndex", m_Box[4] + (static_cast<double>(m_Box[5]) - m_Box[4]) * u,
                     result);
}

bool CMiravelC::GetOutputImageDataAt(int index, CZekIPData** result) {
  if (index < 0 || index >= OutputSliceCount()) {
    Report(u"GetOutputImageDataAt", u"Out of bounds");
    return false;
  }
  // In a walk through the output slices in order, the next ones are drawn in
  // the same pass, up to a bound on the memory their canvases take.
  double next[kSlicesAhead];
  int count = 0;
  // Planes along the volume's axes read it in order anyway: on one thread the
  // slices ahead only take cache from the copy; on more they save runs of the
  // render threads.
  if (index == m_nLastIndex + 1 && (VxrGetRenderThreads() > 1 || !AlongTheAxes(SliceTransform(m_Box[4])))) {
    // Two bytes are counted for each pixel whatever the type. A canvas of 4096 x 4096 then takes
    // 32 MiB, so two are drawn ahead; at 2048 x 2048 the limit of seven applies. At the last
    // output slice none remain.
    const double bytes = (static_cast<double>(m_Box[1]) - m_Box[0] + 1) * (static_cast<double>(m_Box[3]) - m_Box[2] + 1) * 2;
    count = static_cast<int>(std::min<double>({static_cast<double>(kSlicesAhead),
                                               static_cast<double>(OutputSliceCount() - 1 - index), kAheadBytes / bytes}));
    for (int k = 0; k < count; ++k) next[k] = m_Box[4] + (index + 1 + k) * m_dStep;
  }
  // Starts at -2, so a first request for slice 0 is not yet taken for a walk and is drawn alone.
  // Slice 1 follows it and brings up to seven more; requests for those find their canvas ready and
  // draw nothing.
  m_nLastIndex = index;
  return RenderSlice(u"GetOutputImageDataAt", m_Box[4] + index * m_dStep, result, next, count);
}

bool CMiravelC::RenderSlice(const char16_t* op, double z, CZekIPData** result, const double* next, int count) {
  if (!result) {
    Report(op, u"Null output pointer");
    return false;
  }
  if (m_pVolume->IsEmpty()) {
    Report(op, u"Null voxar volume call Initialize first and ComputeOutputIPPElements next");
    return false;
  }
  // Before drawing, because it may rewrite the slices' numbers in place.
  if (!PutSlicesOnOneScale()) {
    Report(op, u"Unable to put the slices on one scale");
    return false;
  }
  // Locked at the first render and left so; ClearMPROperationData unlocks it.
  if (!m_bLocked) {
    if (!m_pVolume->Lock()) {
      Report(op, u"Unable to arm voxar volume");
      return false;
    }
    m_bLocked = true;
  }
  if (!PerformOneMPR(z, next, count)) {
    Report(op, u"Unable to perform one slice mpr");
    return false;
  }
  // When the post-processing resamples, it makes a new image from the canvas
  // copy and drops the copy: it then reads the canvas's pixels directly, and
  // its pass is the copy out of the canvas.
  const bool resample = m_dOutSpacing[0] != m_dOutSpacing[1];
  // The two have different owners: the lent image stays the engine's, while the canvas copy is for
  // the caller or has to be deleted here. The tests on m_pCanvasPixels below tell them apart.
  CZekIPData* copy = resample ? GetCanvasPixels() : m_pCanvas->GetImageCopy();
  if (!copy) {
    Report(op, u"Unable to get output image copy");
    return false;
  }
  CZekIPData* out = PostProcessImage(copy);
  if (out == copy && copy == m_pCanvasPixels) {
    // Not resampled after all: the caller gets its own copy, as processed.
    out = m_pCanvas->GetImageCopy();
    if (!out) {
      Report(op, u"Unable to get output image copy");
      return false;
    }
    // The fresh copy lacks the calibration that PostProcessImage wrote on the lent image, so it is
    // carried over.
    double x, y;
    int type;
    copy->GetCalibrationInfo(x, y, type);
    out->SetCalibrationInfo(x, y, type);
    copy->GetCalibrationInfoLegacy(x, y, type);
    out->SetCalibrationInfoLegacy(x, y, type);
  } else if (out != copy) {
    // Also reached when post-processing failed and out is null: the copy is freed, the caller's
    // pointer becomes null and the method returns false.
    if (copy != m_pCanvasPixels) delete copy;
  }
  *result = out;
  return out != nullptr;
}

CZekIPData* CMiravelC::GetCanvasPixels() {
  // Made once for each canvas and used again, so it may still carry the calibration and units of
  // an earlier slice. That is why they are reset below on every call.
  if (!m_pCanvasPixels) {
    BYTE* origin = static_cast<BYTE*>(m_pCanvas->Origin());
    tagSZekIPDataBuildInfo build{};
    build.m_ppExternalData = &origin;
    // The unused columns at the end of each canvas row: 500 columns padded to 512 give 12. Without
    // them the rows would be read at the wrong distance.
    build.m_nExtColumns = m_pCanvas->PaddedColumns().Count() - m_pCanvas->Columns().Count();
    m_pCanvasPixels = new (std::nothrow)
        CZekIPData(m_eFirstType, m_pCanvas->Rows().Count(), m_pCanvas->Columns().Count(), 1, build, true);
    if (!m_pCanvasPixels || !m_pCanvasPixels->IsValid()) {
      delete m_pCanvasPixels;
      m_pCanvasPixels = nullptr;
      return nullptr;
    }
  }
  // What the canvas's copy would carry: the canvas image has the first image's
  // inversion and units (PerformOneMPR), and no calibration of its own.
  m_pCanvasPixels->SetCalibrationInfo(0.0, 0.0, 0);
  m_pCanvasPixels->SetCalibrationInfoLegacy(0.0, 0.0, 0);
  m_pCanvasPixels->InvertGrayLevels(m_pFirstImage->IsInverted());
  WCHAR units[CZekIPData::UNITS_NAME_LENGTH] = {};
  double slope = 1.0, offset = 0.0;
  if (m_pFirstImage->GetUnits(units, slope, offset))
    m_pCanvasPixels->SetUnits(units, slope, offset);
  else
    m_pCanvasPixels->SetUnits(nullptr, 1.0, 0.0);
  return m_pCanvasPixels;
}

bool CMiravelC::GetPreviewImage(int* index, CZekIPPCollection** properties, CZekIPData** image) {
  const char16_t* const op = u"GetPreviewImage";
  if (!image) {
    Report(op, u"Invalid output image pointer");
    return false;
  }
  // With an index pointer the nearest output slice is drawn and its index given back; without one
  // the image is drawn at the exact position. The caller's pointers are written once nothing can
  // fail any more, so a failure leaves them untouched, and the image already drawn is freed.
  CZekIPData* rendered = nullptr;
  CZekIPPCollection* collection = nullptr;
  if (index) {
    const int k = GetClosestPreviewImageIndex();
    if (!GetOutputImageDataAt(k, &rendered)) {
      Report(op, u" Unable to retrieve output preview image data");
      return false;
    }
    if (properties && (!m_pOutputSet->GetImageInfoAt(static_cast<UINT>(k), nullptr, &collection) || !collection)) {
      Report(op, u"Unable to get output preview image info");
      delete rendered;
      return false;
    }
    *index = k;
  } else {
    const double u = m_dPreviewPosition;
    if (!GetImageDataAtNormalizedIndex(u, &rendered)) {
      Report(op, u" Unable to retrieve precise output preview image data");
      return false;
    }
    if (properties && !GetImagePropertiesAtNormalizedIndex(u, &collection)) {
      Report(op, u"Unable to get output precise preview image info");
      delete rendered;
      return false;
    }
  }
  if (properties) *properties = collection;
  *image = rendered;
  return true;
}

CZekIPData* CMiravelC::PostProcessImage(CZekIPData* image) {
  const char16_t* const op = u"PostProcessImage";
  if (!image) {
    Report(op, u"Invalid image");
    return nullptr;
  }
  // Turns spacing into pixels per mm: 0.5 mm become 2. It is set on the image even when no
  // resample follows, as the canvas has no calibration.
  const double cx = 1.0 / m_dOutSpacing[0], cy = 1.0 / m_dOutSpacing[1];
  image->SetCalibrationInfo(cx, cy, 1);
  image->SetCalibrationInfoLegacy(cx, cy, 1);
  const bool resample = m_dOutSpacing[0] != m_dOutSpacing[1];
  std::unique_ptr<CZekIPPElement> calibration;
  // The same pixels per mm as on the image, for the preprocessor; without a resample it is given
  // null.
  if (resample) {
    tagSZekIPPCalibration cal{};
    cal.m_bCalibrated = 1;
    cal.m_dPixelsPerMmX = cx;
    cal.m_dPixelsPerMmY = cy;
    cal.m_nCalibrationType = 1;
    cal.m_bLegacyCalibrated = 1;
    cal.m_dLegacyPixelsPerMmX = cx;
    cal.m_dLegacyPixelsPerMmY = cy;
    cal.m_nLegacyCalibrationType = 1;
    calibration = MakeElement(EZekIPPTypeCalibration, &cal, sizeof cal);
    if (!calibration) {
      Report(op, u"Unable to allocate calibration ipp element");
      return nullptr;
    }
  }
  tagSZekIPPPreprocessorOptions options{};
  options.m_bResampleToSquarePixels = resample ? 1 : 0;
  std::unique_ptr<CZekIPPElement> optionsElement = MakeElement(EZekIPPTypePreprocessorOptions, &options, sizeof options);
  const tagSZekIPGeometricInfo geometry{};
  // The resample is given the size the output information announced.
  int rows = 0, columns = 0;
  // Rows and columns stay 0 when there is nothing to resample.
  if (resample && !GetOutputInfoImageSize(rows, columns)) {
    Report(op, u"Unable to post process the image");
    return nullptr;
  }
  CZekIPPreprocessor preprocessor;
  // Lives until the function returns and so covers the call below, whose rows it spreads over the
  // render threads.
  const zek::vesketh::ScopedResampleRunner runner({RunResampleRows, nullptr});
  CZekIPData* result = nullptr;
  const bool ok = preprocessor.InternalPreprocessImage(optionsElement.get(), &geometry, nullptr, calibration.get(),
                                                       nullptr, nullptr, image, &result, true, m_eFirstType, 1, rows,
                                                       columns);
  // The preprocessor's mode 1 found the new image's value range while writing it.
  if (result) PropagateProperties(image, result, true);
  // A failed resample fails the slice: the image as it stands is not the
  // size the output information announced.
  if (!ok) {
    Report(op, u"Unable to post process the image");
    delete result;
    return nullptr;
  }
  // Returning the image itself means no new one was made. RenderSlice compares the pointers to
  // decide what to free, so a new image must never be the old pointer.
  return result ? result : image;
}

void CMiravelC::ClearMPROperationData() {
  // Returns the engine to its state before the geometry was computed. The request in m_Info and
  // the two sets are left alone, since InitializeMPROperation calls this and then reads the
  // request and the input set.
  m_nSlices = m_nRows = m_nColumns = 0;
  std::fill(m_Box, m_Box + 6, 0);
  m_dSpacingX = m_dSpacingY = 0.0;
  std::fill(m_dOutSpacing, m_dOutSpacing + 3, 0.0);
  m_dStep = 1.0;
  m_eFirstType = UnknownImageType;
  m_dFullMin = m_dFullMax = 0.0;
  m_bScalesDiffer = false;
  m_InputOrientation = VxrMatrix34::Zero();
  std::fill(m_SequenceCorners, m_SequenceCorners + 8, VxrVector3{});
  std::fill(m_VolumeCorners, m_VolumeCorners + 8, VxrVector3{});
  m_dPreviewIndex = m_dPreviewPosition = 0.0;
  m_Shear = VxrMatrix34::Identity();
  // The lock has to go before the volume is destroyed, and the volume before the slices freed
  // below, whose pixels it reads.
  if (!m_pVolume->IsEmpty() && m_bLocked) m_pVolume->UnLock();
  m_bLocked = false;
  m_pVolume->DestroyVolume();
  // The renderer was built on the memory manager, so it goes first.
  delete m_pRenderer;
  m_pRenderer = nullptr;
  delete m_pMemory;
  m_pMemory = nullptr;
  delete m_pSpec;
  m_pSpec = nullptr;
  DropSlicesAhead(true);
  m_nLastIndex = -2;
  // Points into the canvas, so it is deleted before it.
  delete m_pCanvasPixels;
  m_pCanvasPixels = nullptr;
  delete m_pCanvas;
  m_pCanvas = nullptr;
  delete m_pFirstImage;
  m_pFirstImage = nullptr;
  try {
    // A plain delete, not DeleteSlice: the whole mapping is dropped at the end, so giving back
    // single places would be wasted work.
    for (CZekIPData* image : m_Images) delete image;
    for (CZekIPData* image : m_Given) delete image;
  } catch (...) {
    Report(u"ClearMPROperationData", u"Unexpected error while deleting input image data ");
  }
  m_Images.clear();
  m_Given.clear();
  // After the images over it, and the volume that read them, have gone.
  m_pSliceStore.reset();
}

CMiravelC::SliceStore::~SliceStore() {
  // The base is null when the mapping could not be had, and then there is nothing to unmap.
  if (base) ::munmap(base, bytes);
}

CZekIPData* CMiravelC::CopySlice(int index, const CZekIPData& image) {
  // The first slice copied decides the size of a place. A later slice that needs more gets memory
  // of its own.
  const std::size_t planeBytes = image.GetPlaneBytes();
  if (!m_pSliceStore && m_nSlices > 0 && image.GetPlanes() == 1 && planeBytes > 0) {
    auto store = std::make_unique<SliceStore>();
    // Each slice on a line of its own.
    store->slot = (planeBytes + 63) / 64 * 64;
    // Tests by division that slot times slices fits in size_t, as the product itself would wrap
    // round unnoticed.
    if (store->slot <= SIZE_MAX / static_cast<std::size_t>(m_nSlices)) {
      store->bytes = store->slot * static_cast<std::size_t>(m_nSlices);
      // Private anonymous pages take memory only once they are written, so places for slices not
      // yet given cost little. If the mapping fails, the store is still kept with a null base, so
      // the attempt is not repeated for every slice.
      void* at = ::mmap(nullptr, store->bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (at != MAP_FAILED) {
        store->base = static_cast<BYTE*>(at);
        ::madvise(at, store->bytes, MADV_HUGEPAGE);
        store->taken.assign(static_cast<std::size_t>(m_nSlices), false);
      }
    }
    // No room for them all side by side: each slice is a copy of its own.
    m_pSliceStore = std::move(store);
  }
  SliceStore* store = m_pSliceStore.get();
  const auto at = static_cast<std::size_t>(index);
  // A place is used once at a time: if the index is given again while its old copy lives, the new
  // one goes elsewhere and the old pixels stay intact until the volume has let go of them.
  if (store && store->base && at < store->taken.size() && !store->taken[at] && planeBytes <= store->slot) {
    auto* copy = new CZekIPData(image, store->base + at * store->slot, store->slot);
    if (copy->IsValid()) {
      store->taken[at] = true;
      return copy;
    }
    delete copy;
  }
  return new CZekIPData(image);
}

void CMiravelC::DeleteSlice(CZekIPData* copy) {
  SliceStore* store = m_pSliceStore.get();
  // Read before the delete, since afterwards the address can no longer be asked for. Whether it
  // lies within the mapping tells a store copy from one with memory of its own. Null is accepted.
  BYTE* const pixels = copy ? copy->GetPlaneData(0) : nullptr;
  delete copy;
  if (!store || !store->base || !pixels || pixels < store->base || pixels >= store->base + store->bytes) return;
  // With places of 100032 bytes, an offset of 300096 is place 3.
  const auto at = static_cast<std::size_t>(pixels - store->base) / store->slot;
  store->taken[at] = false;
  // The whole pages of its place only: a page it shares holds a neighbour too.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounds the start up and the end down to whole pages. With pages of 4096 bytes and places of
  // 100032, place 1 runs from 100032 to 200064 and gives back 102400 to 196608. A place within a
  // single page can leave nothing, which the test below catches.
  const auto from = (reinterpret_cast<std::uintptr_t>(store->base + at * store->slot) + page - 1) / page * page;
  const auto to = reinterpret_cast<std::uintptr_t>(store->base + (at + 1) * store->slot) / page * page;
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

namespace {

// Units from source to destination, then the destination's value range; with
// bRangeFromWriter a range the destination's writer already recorded stands.
bool PropagateProperties(const CZekIPData* source, CZekIPData* destination, bool bRangeFromWriter) {
  if (!source || !destination) return false;
  // A source without units leaves the destination's own as they are.
  if (source->HasUnits()) {
    WCHAR name[CZekIPData::UNITS_NAME_LENGTH] = {};
    double slope = 1.0, offset = 0.0;
    if (!source->GetUnits(name, slope, offset)) {
      g_ZekIPError.SetError(u"PropagateImageProperties", u"Failed to get image units from source image", eWrotheError);
      return false;
    }
    // A failure to set the units is reported but does not fail the call; the value range is still
    // worked out.
    if (!destination->SetUnits(name, slope, offset))
      g_ZekIPError.SetError(u"PropagateImageProperties", u"Failed to set image units for destination image",
                            eWrotheError);
  }
  double lo = 0.0, hi = 0.0;
  // The range is computed unless the caller vouches for the writer and a recorded one is there.
  if (!bRangeFromWriter || !destination->GetUsedValuesRange(lo, hi)) destination->ComputeValuesRange(nullptr, true);
  return true;
}

}  // namespace

// Recomputes the range each time, as nothing is known here about how the destination was written.
bool PropagateImageProperties(const CZekIPData* source, CZekIPData* destination) {
  return PropagateProperties(source, destination, false);
}
