#pragma once
// The multi-planar reconstruction engine: from one validated series of parallel
// slices it computes a new series cut through the same volume in another
// orientation, with their presentation parameters, and renders any of them.
// Failures go to g_ZekIPError; callers serialise all calls on one engine.
#include <memory>
#include <vector>

#include <Kit3D/VxrImage.h>
#include <MiravelInfo.h>
#include <Merrowin/ZekIPData.h>
#include <Volteth/Zek3DImageInfoSet.h>
#include <Volteth/Zek3DVolume.h>

#if defined(MIRAVEL_BUILD)
#define MIRAVEL_API __attribute__((visibility("default")))
#else
#define MIRAVEL_API
#endif

class MIRAVEL_API CMiravelC {
 public:
  CMiravelC();
  CMiravelC(const CMiravelC&) = delete;
  CMiravelC& operator=(const CMiravelC&) = delete;
  virtual ~CMiravelC();

  bool Initialize(tagSMiravelInfo info, const CZek3DImageInfoSet* input);
  bool ComputeOutputIPPElements();
  bool GetOutputImageInfo(CZek3DImageInfoSet* destination) const;
  double GetOutputCollectionCount() const;
  bool SetImageData(int index, CZekIPData* image);
  bool GetOutputImageDataAt(int index, CZekIPData** result);
  bool GetPreviewImage(int* index, CZekIPPCollection** properties, CZekIPData** image);

 protected:
  virtual bool InitializeInfo(const tagSMiravelInfo& info);
  virtual bool InitializeInput(const CZek3DImageInfoSet* input);
  virtual bool InitializeMPROperation();
  void ClearMPROperationData();
  CZekIPPElement* GetInputIPPElement(tagEZekIPPElementType type, long index) const;

  bool SetMPRTransformAxisAngle(tagEMPReconstructionAxis axis, double degrees);
  bool SetMPRTransformSegment(double x1, double y1, double x2, double y2);
  bool SetMPRTransformMatrix(const double matrix[3][3]);
  bool SetMPRTransformToPlane(tagEMPReconstructionAnatomicalPlane plane);

  bool ComputeOutputVolumeInfo();
  void ComputeSequenceVolumeCornersInPatientSpace();
  void ComputeMPRedVolumeBoundingPositionsInPatientSpace();
  bool GetMinMaxPoints(const VxrVector3* points, VxrVector3& minimum, VxrVector3& maximum, bool bRound) const;
  VxrVector3 GetPatientSpacePosition(const CZekIPPElement* position) const;
  VxrMatrix34 GetPatientToNormalizedSequenceTransform() const;
  VxrMatrix34 GetNormalizedSequenceToPatientTransform() const;
  bool GetOutputInfoImageSize(int& rows, int& columns) const;
  int GetClosestPreviewImageIndex() const;
  double GetPreviewImagePreciseNormalizedIndex() const { return m_dPreviewPosition; }

  CZekIPPElement* GetNewImageNumber(int index);
  CZekIPPElement* GetNewImageOrientation();
  CZekIPPElement* GetNewImagePosition(double z);
  CZekIPPElement* GetNewImageCalibration();
  CZekIPPElement* GetNewImageInfo();
  CZekIPPElement* GetNewPatientOrientation();
  bool GetImagePropertiesAtNormalizedIndex(double u, CZekIPPCollection** result);

  // Puts the slices given on one scale when their units differ.
  bool PutSlicesOnOneScale();
  // Draws output slice z into the canvas; with `next` (count at most
  // kSlicesAhead) the slices at those z are drawn in the same pass, each into a
  // canvas of its own, and a later call for one of them takes that canvas.
  bool PerformOneMPR(double z, const double* next = nullptr, int count = 0);
  CZekIPData* PostProcessImage(CZekIPData* image);
  bool GetImageDataAtNormalizedIndex(double u, CZekIPData** result);

  // For tests and the benchmark: the geometry as computed.
  struct Geometry {
    int box[6];  // x min, x max, y min, y max, z min, z max
    double spacing[3];
    double step;
    double previewIndex, previewPosition;
    VxrMatrix34 transform, shear;
    VxrVector3 sequenceCorners[8], volumeCorners[8];
  };
  Geometry GetGeometry() const;

 private:
  bool ComputeOutputIPPElementsArmed(const char16_t* op);
  bool AreImagesInReversedOrder();
  bool GetShearingTransform();
  bool GetOriginDistanceToFirstImageOrigin(int slice, double& distance) const;
  bool GetUnshearedOriginDistanceToFirstImageOrigin(int slice, double& distance);
  bool GetShearedInputZLength(double& length) const;
  bool GetUnshearedInputZLength(double& length);
  bool ComputeInputImageOrientationMatrixTransform();
  bool GetInputImageSize(int& columns, int& rows) const;
  bool GetInputVoxelCalibration();
  bool ComputeOutputIntersliceDistanceInPixels();
  int GetOutputZVoxelsCount() const;
  double GetOutputZVoxelsPerZMilimiters(double mm) const;

  bool FinishTransform(const char16_t* operation);
  bool RenderSlice(const char16_t* operation, double z, CZekIPData** result, const double* next = nullptr,
                   int count = 0);
  // Forgets the slices drawn ahead (bFree: and frees their canvases).
  void DropSlicesAhead(bool bFree);
  VxrMatrix34 SliceTransform(double z) const;
  // The canvas's pixels lent to an image (no copy), made with the canvas.
  CZekIPData* GetCanvasPixels();
  int OutputSliceCount() const;
  bool TakeOverElements(const char16_t* operation, CZekIPPElement* shared[8]);
  bool AddSliceElements(const char16_t* operation, CZekIPPCollection& collection, CZekIPPElement* const shared[8],
                        CZekIPPElement* number, CZekIPPElement* position);

  tagSMiravelInfo m_Info{};
  CZek3DImageInfoSet* m_pInputSet;
  CZek3DImageInfoSet* m_pOutputSet;

  int m_nSlices = 0, m_nRows = 0, m_nColumns = 0;
  double m_dSpacingX = 0.0, m_dSpacingY = 0.0;
  VxrMatrix34 m_InputOrientation;
  VxrMatrix34 m_Transform;
  VxrMatrix34 m_Shear = VxrMatrix34::Identity();

  int m_Box[6] = {0, 0, 0, 0, 0, 0};
  double m_dOutSpacing[3] = {0.0, 0.0, 0.0};
  double m_dStep = 1.0;
  VxrVector3 m_SequenceCorners[8];
  VxrVector3 m_VolumeCorners[8];
  double m_dPreviewIndex = 0.0, m_dPreviewPosition = 0.0;

  CZek3DVolume* m_pVolume;
  bool m_bLocked = false;
  std::vector<CZekIPData*> m_Images;
  // A slice's numbers as given, kept once its copy in m_Images was put on a
  // common scale (null: the copy still holds them); every common scale is
  // made from these, so no slice's numbers are rounded twice.
  std::vector<CZekIPData*> m_Given;
  // The slices' pixels side by side in one mapping (huge pages where the
  // system gives them: a reslice reads a little of every slice, and pages of
  // 4 KiB spread over a slice each would cost a TLB miss a row). A slice that
  // does not fit its place, or is given again, is a copy of its own.
  struct SliceStore {
    BYTE* base = nullptr;
    std::size_t bytes = 0, slot = 0;
    std::vector<bool> taken;
    SliceStore() = default;
    SliceStore(const SliceStore&) = delete;
    SliceStore& operator=(const SliceStore&) = delete;
    ~SliceStore();
  };
  std::unique_ptr<SliceStore> m_pSliceStore;
  // The engine's copy of `image` for slice `index`, in the slice store when it can.
  CZekIPData* CopySlice(int index, const CZekIPData& image);
  // Deletes a copy of CopySlice's; one in the slice store gives its place and
  // its memory back.
  void DeleteSlice(CZekIPData* copy);
  CZekIPData* m_pFirstImage = nullptr;
  tagEZekIPImageType m_eFirstType = UnknownImageType;
  double m_dFullMin = 0.0, m_dFullMax = 0.0;
  bool m_bScalesDiffer = false;  // a slice's units rescale otherwise than the first's
  VxrMemoryManager* m_pMemory = nullptr;
  VxrImageStackMprRenderer* m_pRenderer = nullptr;
  VxrRenderSpec* m_pSpec = nullptr;
  CZekIPVoxarImage* m_pCanvas = nullptr;
  CZekIPData* m_pCanvasPixels = nullptr;

  // Output slices drawn ahead: a walk through the output slices in order
  // (GetOutputImageDataAt) has the following ones drawn in the same pass as
  // the one asked for, as the planes read much the same voxels.
  static constexpr int kSlicesAhead = 7;
  // At most this many bytes of canvases held ahead.
  static constexpr double kAheadBytes = 64.0 * 1024 * 1024;
  struct Ahead {
    CZekIPVoxarImage* canvas = nullptr;
    CZekIPData* pixels = nullptr;  // the canvas's pixels lent to an image
    VxrRenderSpec spec;
    VxrMatrix34 transform;  // the canvas holds the slice of this transform
    bool ready = false;
  };
  Ahead m_Ahead[kSlicesAhead];
  int m_nLastIndex = -2;  // the output slice the last GetOutputImageDataAt asked for
};

// Carries units from one image to another and recomputes the destination's
// value range.
MIRAVEL_API bool PropagateImageProperties(const CZekIPData* source, CZekIPData* destination);
