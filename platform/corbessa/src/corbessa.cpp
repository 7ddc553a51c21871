/*
 * Reads single header values from a DICOM file behind a C interface. Opening first walks what the
 * file declares and lets DCMTK parse only a file that passed, both over the same opened file. The
 * resulting object owns the dataset and the strings handed out, so closing it ends their life.
 * Plain values go through Text, while person names go through Name into a slot that
 * diobj_get_name_as_str reads afterwards.
 */
#include <corbessa/corbessa.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcvrpn.h>
#include <dcmtk/oflog/oflog.h>

#include <dicomscan/dicomscan.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

struct corbessa_name {
  std::string text;
  bool present = false;
};

struct corbessa_object {
  DcmFileFormat file;
  // Gains an entry with each successful lookup, repeated ones included. A vector would not do, as
  // growing it can move the characters of short strings.
  std::deque<std::string> texts;  // stable addresses for the returned strings
  corbessa_name performing, referring;
};

struct corbessa_meta {};

namespace {

// The log level holds for the whole process; call_once keeps threads that open files at the same
// time from configuring it twice.
void QuietLogger() {
  static std::once_flag once;
  std::call_once(once, [] { OFLog::configure(OFLogger::FATAL_LOG_LEVEL); });
}

int Text(DIOBJ_HANDLE object, const DcmTagKey& tag, char** text) {
  if (text) *text = nullptr;
  if (!object || !text) return 1;
  OFString value;
  if (object->file.getDataset()->findAndGetOFStringArray(tag, value).bad()) return 1;
  object->texts.emplace_back(value.c_str());
  *text = object->texts.back().data();
  return 0;
}

// Takes the first value of the tag and keeps its formatted form in the object's slot. The slot is
// reused, so text taken from it lasts only until the same name is asked for again.
int Name(DIOBJ_HANDLE object, const DcmTagKey& tag, corbessa_name& slot, DIOBJ_NAME* name) {
  if (name) *name = nullptr;
  if (!object || !name) return 1;
  // Cleared first, so that a failed lookup cannot show the name found by an earlier call.
  slot = {};
  OFString value;
  if (object->file.getDataset()->findAndGetOFString(tag, value).good()) {
    OFString formatted;
    // The first component group (the alphabetic one) as one text.
    if (DcmPersonName::getFormattedNameFromString(value, formatted, 0).good()) {
      slot.text = formatted.c_str();
      slot.present = true;
    }
  }
  *name = &slot;
  // The handle is set even when the name is absent; the present flag then makes
  // diobj_get_name_as_str answer null.
  return slot.present ? 0 : 1;
}

}  // namespace

extern "C" {

int diobj_open_from_file_get_first_frame(const char* path, DIOBJ_META* meta, DIOBJ_HANDLE* object) {
  if (meta) *meta = nullptr;
  if (object) *object = nullptr;
  if (!path || !meta || !object) return -1;
  QuietLogger();
  auto opened = std::make_unique<corbessa_object>();
  // Opened once by the medium-file rule (a FIFO, a device or a link at the name
  // is refused, never waited on); what the file declares is walked first, and
  // deferred values come from the same file, not from the name.
  const std::shared_ptr<const zek::dicomscan::OpenedFile> file = zek::dicomscan::OpenedFile::Open(path, false);
  if (!file) return 1;
  // The walk answers a reason, empty for a pass. Its second argument ends it at the pixel data and
  // has to agree with the stop tag given to readUntilTag below.
  if (!zek::dicomscan::CheckFile(file, true, nullptr, zek::dicomscan::kSaveReadBudget).empty()) return 1;
  std::unique_ptr<DcmInputStream> in = zek::dicomscan::OpenedFile::Stream(file, 0);
  DcmInputStream& stream = *in;
  // Parsing stops before the pixel data: only header elements are asked.
  opened->file.setReadMode(ERM_autoDetect);
  opened->file.transferInit();
  const OFCondition status =
      opened->file.readUntilTag(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength, DCM_PixelData);
  opened->file.transferEnd();
  // Leaving here frees the partly read object, and both handles are still null from the start.
  if (status.bad()) return 1;
  *object = opened.release();
  *meta = new corbessa_meta;
  return 0;
}

int diobj_close_dcm_object(DIOBJ_HANDLE* object) {
  if (!object) return -1;
  // Deleting null does nothing and the handle is nulled afterwards, so closing twice is harmless.
  delete *object;
  *object = nullptr;
  return 0;
}

int diobj_close_meta_info(DIOBJ_META* meta) {
  if (!meta) return -1;
  delete *meta;
  *meta = nullptr;
  return 0;
}

int diobj_gen_study_mand2_get_accession_num(DIOBJ_HANDLE object, char** text) {
  return Text(object, DCM_AccessionNumber, text);
}

int diobj_study_comp_acq_get_physician_name(DIOBJ_HANDLE object, DIOBJ_NAME* name) {
  // The null check cannot be left to Name, because the slot argument already reaches into the
  // object.
  return object ? Name(object, DCM_PerformingPhysicianName, object->performing, name) : 1;
}

int diobj_gen_study_mand2_get_referring_physician(DIOBJ_HANDLE object, DIOBJ_NAME* name) {
  return object ? Name(object, DCM_ReferringPhysicianName, object->referring, name) : 1;
}

char* diobj_get_name_as_str(DIOBJ_NAME name) { return name && name->present ? name->text.data() : nullptr; }

int diqueryobj_modality_get_additional_ihe_keys(DIOBJ_HANDLE object, unsigned char* kind, int32_t* value1,
                                               int32_t* value2, char** text) {
  if (kind) *kind = 0;
  if (value1) *value1 = 0;
  if (value2) *value2 = 0;
  return Text(object, DCM_AdmissionID, text);
}

int diobj_patient_mand2_get_birth_date(DIOBJ_HANDLE object, char** text) {
  return Text(object, DCM_PatientBirthDate, text);
}

int diobj_sop_common_mand1_get_sop_instance_uid(DIOBJ_HANDLE object, char** text) {
  return Text(object, DCM_SOPInstanceUID, text);
}
}
