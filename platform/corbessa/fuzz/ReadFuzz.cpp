// The study saver's DICOM reader on a file: open it up to its pixel data and
// ask each value the saver asks. A crash, a hang or a heap past the
// amplification limit is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include <ZekFuzzOracle/Oracle.h>
#include <corbessa/corbessa.h>

#include <ZekFuzzOracle/Scratch.h>

using namespace zek::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const AmplificationLimit limit = AmplificationLimitFromEnvironment();
  static const TimeLimit timeLimit = TimeLimitFromEnvironment();
  const std::string path = WriteScratch("object.dcm", data, size);
  AmplificationGuard guard(limit, size);
  TimeGuard clock(timeLimit, size);
  DIOBJ_META meta = nullptr;
  DIOBJ_HANDLE object = nullptr;
  if (diobj_open_from_file_get_first_frame(path.c_str(), &meta, &object) == 0) {
    char buffer[101] = {};
    char* text = buffer;
    diobj_gen_study_mand2_get_accession_num(object, &text);
    diobj_patient_mand2_get_birth_date(object, &text);
    diobj_sop_common_mand1_get_sop_instance_uid(object, &text);
    unsigned char kind = 0;
    int32_t v1 = 0, v2 = 0;
    diqueryobj_modality_get_additional_ihe_keys(object, &kind, &v1, &v2, &text);
    DIOBJ_NAME name = nullptr;
    if (diobj_study_comp_acq_get_physician_name(object, &name) == 0) (void)diobj_get_name_as_str(name);
    if (diobj_gen_study_mand2_get_referring_physician(object, &name) == 0) (void)diobj_get_name_as_str(name);
  }
  diobj_close_dcm_object(&object);
  diobj_close_meta_info(&meta);
  return 0;
}
