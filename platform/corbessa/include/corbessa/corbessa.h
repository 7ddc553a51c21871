#pragma once
// The DICOM object library's calls the study saver makes, over DCMTK. A file is
// opened up to its pixel data; texts come back as narrow strings owned by the
// object (valid until it is closed), or as a null pointer for "no value".
//
//   DIOBJ_META meta = nullptr; DIOBJ_HANDLE object = nullptr;
//   if (diobj_open_from_file_get_first_frame(path, &meta, &object) == 0) {
//     char buffer[101] = {}; char* text = buffer;
//     diobj_gen_study_mand2_get_accession_num(object, &text);   // text: the value or null
//     diobj_close_dcm_object(&object); diobj_close_meta_info(&meta);
//   }
#include <cstdint>

extern "C" {

typedef struct corbessa_object* DIOBJ_HANDLE;
typedef struct corbessa_meta* DIOBJ_META;
typedef struct corbessa_name* DIOBJ_NAME;

// 0 when the file was opened and parsed as DICOM, else a failure code.
int diobj_open_from_file_get_first_frame(const char* path, DIOBJ_META* meta, DIOBJ_HANDLE* object);
// Close and null the handle (a null one is accepted).
int diobj_close_dcm_object(DIOBJ_HANDLE* object);
int diobj_close_meta_info(DIOBJ_META* meta);

// Each points *text at the value (or null) and answers 0, or 1 when absent.
int diobj_gen_study_mand2_get_accession_num(DIOBJ_HANDLE object, char** text);            // (0008,0050)
int diobj_study_comp_acq_get_physician_name(DIOBJ_HANDLE object, DIOBJ_NAME* name);      // (0008,1050)
int diobj_gen_study_mand2_get_referring_physician(DIOBJ_HANDLE object, DIOBJ_NAME* name);  // (0008,0090)
// The name as one text ("Last, First Middle" of the first component group), or null.
char* diobj_get_name_as_str(DIOBJ_NAME name);
// The fifth argument receives the admission id (0038,0010); the others are unused.
int diqueryobj_modality_get_additional_ihe_keys(DIOBJ_HANDLE object, unsigned char* kind, int32_t* value1,
                                               int32_t* value2, char** text);
int diobj_patient_mand2_get_birth_date(DIOBJ_HANDLE object, char** text);                // (0010,0030)
int diobj_sop_common_mand1_get_sop_instance_uid(DIOBJ_HANDLE object, char** text);       // (0008,0018)
}
