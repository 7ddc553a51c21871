#pragma once
// The display-protocol model of the viewer stand-in. Tests build a display
// protocol from a model, hand it to the bookmark object, and read back what a
// restored one holds:
//
//   zek::viewer::DisplayProtocolModel m;
//   m.studies = {{12, std::vector<BYTE>{1, 2}, {9, 9}, {{2}}}};   // anchor first
//   CComPtr<IZekDPDisplayProtocol> dp;
//   zek::viewer::CreateDisplayProtocol(m, &dp);
//   zek::viewer::DisplayProtocolModel back;
//   zek::viewer::DescribeDisplayProtocol(dp, &back);
//
// Faults make a chosen call fail (or succeed and give nothing) for tests of the
// callers' error paths.
#include <ZekViewer.h>

#include <optional>
#include <string>
#include <vector>

#define ZEKVIEWER_API __attribute__((visibility("default")))

namespace zek::viewer {

struct SequenceModel {
  int correlations = 0;  // correlation elements still in place
  bool operator==(const SequenceModel&) const = default;
};

struct StudyModel {
  LONG id = 0;
  std::optional<std::vector<BYTE>> workingSet;  // none: the study has no annotation server
  std::vector<BYTE> registration;               // empty: no registration information
  std::vector<SequenceModel> sequences;
  bool operator==(const StudyModel&) const = default;
};

struct DisplayProtocolModel {
  std::u16string layout;
  std::vector<StudyModel> studies;  // the anchor study first
  bool operator==(const DisplayProtocolModel&) const = default;
};

enum class Call {
  GetAddon,
  EvaluateAddon,
  AnchorGetObject,
  EnumChildren,
  GetAllChildren,
  Evaluate,
  ChildGetObject,
  GetStudyId,
  GetWorkingSetAnnotationServer,
  SetWorkingSetAnnotationServer,
  SerializeRegistrationInfo,
  EnumSequences,
  GetAllSequences,
  AnnotationSerialize,       // the study's annotation server
  AnnotationSerializeGrows,  // each Serialize needs one byte more than the last
};

// `call` answers `hr`; with a success code it gives no object (or an empty
// answer). `index` picks the child (Evaluate, ChildGetObject: 0 = first child)
// or the study (0 = anchor); -1 every one. `after` lets that many calls pass first.
struct Fault {
  Call call;
  HRESULT hr = E_FAIL;
  int index = -1;
  int after = 0;
};

ZEKVIEWER_API HRESULT CreateDisplayProtocol(const DisplayProtocolModel& model, IZekDPDisplayProtocol** out,
                                            const std::vector<Fault>& faults = {});
// False when `dp` is not one of this stand-in's display protocols.
ZEKVIEWER_API bool DescribeDisplayProtocol(IZekDPDisplayProtocol* dp, DisplayProtocolModel* out);
// Replaces the faults of a display protocol (and of its studies).
ZEKVIEWER_API bool SetFaults(IZekDPDisplayProtocol* dp, const std::vector<Fault>& faults);
// A new annotation server holding `bytes`.
ZEKVIEWER_API HRESULT CreateAnnotationServer(const std::vector<BYTE>& bytes, IZekAnnotationServer** out);
// The stand-in's objects alive now (display protocols, elements, studies,
// enumerators, servers, engines, areas), for leak checks.
ZEKVIEWER_API long LiveViewerObjects();

}  // namespace zek::viewer
