/*
 * Three lists pair a function name with its text, and macros turn each pair into an exported C
 * function. This header expands the lists into declarations; Hollin.cpp expands the same lists
 * into definitions, so one entry supplies both and they cannot drift apart. Callers never free
 * what they get back: it is either a string literal or text held in a slot of the calling thread.
 */
#pragma once
/* The names of the notifications the workstation's processes post to one another
 * and the keys of the user information that travels with them.
 *
 * Numbered names and pacs_notification_name_new_images_with_no_studyid return a
 * text that stays valid until the same calling thread calls the same function
 * again (pacs_notification_name_new_images and ..._with_no_studyid share one
 * slot); each thread has its own slots, so no thread frees another's text.
 * Fixed names and keys stay valid for the life of the process. */
#include <stdint.h>

#if defined(HOLLIN_BUILD)
/* Keeps these functions exported even when the library is built with hidden visibility as the
   default. Users of the header get the empty form. */
#define HOLLIN_API __attribute__((visibility("default")))
#else
#define HOLLIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The number is joined to the word by exactly one colon: 7 gives "STUDYOPEN:7" and "NEWIMAGES:7",
   though only the first word brings its own. A new entry also needs a slot and a branch in SlotOf,
   which otherwise puts it in the new-images slot, where the two would overwrite each other's text. */
#define HOLLIN_NUMBERED_NAMES(X) \
  X(pacs_notification_name_user_study_open, "STUDYOPEN:") \
  X(pacs_notification_name_user_study_close, "STUDYCLOSE:") \
  X(pacs_notification_name_new_images, "NEWIMAGES")

/* The first column is the exported symbol and the second is what other processes compare, so
   changing either breaks someone: callers in the first case, listeners in the second. The two need
   not match in spelling, as pacs_notification_study_retreived and "STUDYRETRIEVED" show. */
#define HOLLIN_FIXED_NAMES(X) \
  X(pacs_notification_name_new_study, "NEWSTUDY") \
  X(pacs_notification_name_qa_issue_update, "QAISSUE_UPDATE") \
  X(pacs_notification_name_qa_config_update, "QACONFIG_UPDATE") \
  X(pacs_notification_bag_modified_on_secondary_raid, "BAG_MODIFIED_ON_SECONDARY_RAID") \
  X(pacs_notification_name_files_retrieved, "FILESRETRIEVED") \
  X(pacs_notification_study_completed, "STUDYCOMPLETED") \
  X(pacs_notification_study_cancelled, "STUDYCANCELLED") \
  X(pacs_notification_study_flushed, "STUDYFLUSHED") \
  X(pacs_notification_study_retreived, "STUDYRETRIEVED") \
  X(pacs_notification_study_reported, "STUDYREPORTED") \
  X(pacs_notification_study_reviewed, "STUDYREVIEWED") \
  X(pacs_notification_study_needs_overread, "STUDYNEEDSOVERREAD") \
  X(pacs_notification_study_dictated, "STUDYDICTATED") \
  X(pacs_notification_study_transcribed, "STUDYTRANSCRIBED") \
  X(pacs_notification_name_study_passed_qa, "STUDYPASSEDQA") \
  X(pacs_notification_name_raid_inaccessible, "RAIDINACCESSIBLE") \
  X(pacs_notification_name_raid_accessible, "RAIDACCESSIBLE") \
  X(pacs_notification_name_mpps_create, "MPPSCREATE") \
  X(pacs_notification_name_mpps_set, "MPPSSET") \
  X(pacs_notification_name_patient_modified, "PATIENTMODIFIED") \
  X(pacs_notification_name_patient_merged, "PATIENTMERGED") \
  X(pacs_notification_name_study_modified, "STUDYMODIFIED") \
  X(pacs_notification_name_study_moved, "STUDYMOVED") \
  X(pacs_notification_name_series_modified, "SERIESMODIFIED")

/* A key's text cannot be worked out from its function name: study_id gives "STUDYID" without an
   underscore, patient_old_id gives "OLD_PATIENT_ID", and placer_order_num ends in "NUMBER". */
#define HOLLIN_KEYS(X) \
  X(pacs_notification_station_name_key, "STATION_NAME") \
  X(pacs_notification_user_name_key, "USER_NAME") \
  X(pacs_notification_study_id_key, "STUDYID") \
  X(pacs_notification_study_has_qa_issues_key, "STUDY_HAS_QA_ISSUES") \
  X(pacs_notification_bag_id_key, "BAG_ID") \
  X(pacs_notification_num_files_retrieved_key, "NUM_FILES_RETRIEVED") \
  X(pacs_notification_total_num_files_to_retrieve_key, "TOTAL_NUM_FILES_TO_RETRIEVE") \
  X(pacs_notification_directory_name_key, "DIRECTORY_NAME") \
  X(pacs_notification_last_file_retrieved_key, "LAST_FILE_RETRIEVED") \
  X(pacs_notification_volume_name_key, "VOLUME_NAME") \
  X(pacs_notification_sop_class_uid_key, "SOP_CLASS_UID") \
  X(pacs_notification_sop_instance_uid_key, "SOP_INSTANCE_UID") \
  X(pacs_notification_mpps_data_key, "MPPS_DATA") \
  X(pacs_notification_patient_id_key, "PATIENT_ID") \
  X(pacs_notification_patient_old_id_key, "OLD_PATIENT_ID") \
  X(pacs_notification_patient_old_public_id_key, "OLD_PATIENT_PUBLIC_ID") \
  X(pacs_notification_patient_old_last_name_key, "OLD_PATIENT_LAST_NAME") \
  X(pacs_notification_patient_old_first_name_key, "OLD_PATIENT_FIRST_NAME") \
  X(pacs_notification_patient_old_middle_name_key, "OLD_PATIENT_MIDDLE_NAME") \
  X(pacs_notification_patient_old_gender_key, "OLD_PATIENT_GENDER") \
  X(pacs_notification_patient_old_birthdate_key, "OLD_PATIENT_BIRTHDATE") \
  X(pacs_notification_study_accession_key, "STUDY_ACCESSION") \
  X(pacs_notification_study_facility_code_key, "STUDY_FACILITY_CODE") \
  X(pacs_notification_study_facility_description_key, "STUDY_FACILITY_DESCRIPTION") \
  X(pacs_notification_study_modality_key, "STUDY_MODALITY") \
  X(pacs_notification_study_proc_type_codes_key, "STUDY_PROC_TYPE_CODES") \
  X(pacs_notification_study_proc_type_descs_key, "STUDY_PROC_TYPE_DESCS") \
  X(pacs_notification_study_admission_id_key, "STUDY_ADMISSION_ID") \
  X(pacs_notification_study_placer_order_num_key, "STUDY_PLACER_ORDER_NUMBER") \
  X(pacs_notification_study_filler_order_num_key, "STUDY_FILLER_ORDER_NUMBER") \
  X(pacs_notification_study_requested_proc_id_key, "STUDY_REQUESTED_PROC_ID") \
  X(pacs_notification_series_id_key, "SERIES_ID")

/* The second parameter is unused here but must be accepted, because the lists pass two values to
   whichever macro they are given. */
#define HOLLIN_DECLARE_NUMBERED(fn, word) HOLLIN_API const char* fn(int32_t number);
/* Serves both the fixed names and the keys. The void matters to C callers, for whom empty
   parentheses would not be a prototype before C23. */
#define HOLLIN_DECLARE_FIXED(fn, text) HOLLIN_API const char* fn(void);
/* The lists put nothing between entries, so the semicolons come from the declaring macros. The
   function without a study id is declared by hand: it takes no number, yet its text lives in a
   slot, so it fits neither kind of list entry. */
HOLLIN_NUMBERED_NAMES(HOLLIN_DECLARE_NUMBERED)
HOLLIN_FIXED_NAMES(HOLLIN_DECLARE_FIXED)
HOLLIN_KEYS(HOLLIN_DECLARE_FIXED)
HOLLIN_API const char* pacs_notification_name_new_images_with_no_studyid(void);

#ifdef __cplusplus
}
#endif
