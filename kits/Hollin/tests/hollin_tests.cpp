/*
 * Checks the exact texts the library returns and how long they stay valid. Fixed names and keys
 * are compared through a table, numbered names at the edges of the int32_t range, and the slot
 * rules by calling from two threads. Where a test needs a slot's text after a later call on the
 * same thread, it copies the text into a std::string first.
 */
#include <Hollin/Hollin.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// One row of the table: a function without arguments and the text it must return. Numbered
// functions do not fit, as they take an int32_t.
struct Fixed {
  const char* (*fn)();
  const char* text;
};

TEST(Hollin, EveryFixedNameAndKey) {
  // Written out by hand instead of expanded from the header's lists, which would compare each text
  // with itself. A text changed in the header therefore fails here, while a new entry is not
  // tested until it gets a row.
  const Fixed all[] = {
      {pacs_notification_name_new_study, "NEWSTUDY"},
      {pacs_notification_name_qa_issue_update, "QAISSUE_UPDATE"},
      {pacs_notification_name_qa_config_update, "QACONFIG_UPDATE"},
      {pacs_notification_bag_modified_on_secondary_raid, "BAG_MODIFIED_ON_SECONDARY_RAID"},
      {pacs_notification_name_files_retrieved, "FILESRETRIEVED"},
      {pacs_notification_study_completed, "STUDYCOMPLETED"},
      {pacs_notification_study_cancelled, "STUDYCANCELLED"},
      {pacs_notification_study_flushed, "STUDYFLUSHED"},
      {pacs_notification_study_retreived, "STUDYRETRIEVED"},
      {pacs_notification_study_reported, "STUDYREPORTED"},
      {pacs_notification_study_reviewed, "STUDYREVIEWED"},
      {pacs_notification_study_needs_overread, "STUDYNEEDSOVERREAD"},
      {pacs_notification_study_dictated, "STUDYDICTATED"},
      {pacs_notification_study_transcribed, "STUDYTRANSCRIBED"},
      {pacs_notification_name_study_passed_qa, "STUDYPASSEDQA"},
      {pacs_notification_name_raid_inaccessible, "RAIDINACCESSIBLE"},
      {pacs_notification_name_raid_accessible, "RAIDACCESSIBLE"},
      {pacs_notification_name_mpps_create, "MPPSCREATE"},
      {pacs_notification_name_mpps_set, "MPPSSET"},
      {pacs_notification_name_patient_modified, "PATIENTMODIFIED"},
      {pacs_notification_name_patient_merged, "PATIENTMERGED"},
      {pacs_notification_name_study_modified, "STUDYMODIFIED"},
      {pacs_notification_name_study_moved, "STUDYMOVED"},
      {pacs_notification_name_series_modified, "SERIESMODIFIED"},
      {pacs_notification_station_name_key, "STATION_NAME"},
      {pacs_notification_user_name_key, "USER_NAME"},
      {pacs_notification_study_id_key, "STUDYID"},
      {pacs_notification_study_has_qa_issues_key, "STUDY_HAS_QA_ISSUES"},
      {pacs_notification_bag_id_key, "BAG_ID"},
      {pacs_notification_num_files_retrieved_key, "NUM_FILES_RETRIEVED"},
      {pacs_notification_total_num_files_to_retrieve_key, "TOTAL_NUM_FILES_TO_RETRIEVE"},
      {pacs_notification_directory_name_key, "DIRECTORY_NAME"},
      {pacs_notification_last_file_retrieved_key, "LAST_FILE_RETRIEVED"},
      {pacs_notification_volume_name_key, "VOLUME_NAME"},
      {pacs_notification_sop_class_uid_key, "SOP_CLASS_UID"},
      {pacs_notification_sop_instance_uid_key, "SOP_INSTANCE_UID"},
      {pacs_notification_mpps_data_key, "MPPS_DATA"},
      {pacs_notification_patient_id_key, "PATIENT_ID"},
      {pacs_notification_patient_old_id_key, "OLD_PATIENT_ID"},
      {pacs_notification_patient_old_public_id_key, "OLD_PATIENT_PUBLIC_ID"},
      {pacs_notification_patient_old_last_name_key, "OLD_PATIENT_LAST_NAME"},
      {pacs_notification_patient_old_first_name_key, "OLD_PATIENT_FIRST_NAME"},
      {pacs_notification_patient_old_middle_name_key, "OLD_PATIENT_MIDDLE_NAME"},
      {pacs_notification_patient_old_gender_key, "OLD_PATIENT_GENDER"},
      {pacs_notification_patient_old_birthdate_key, "OLD_PATIENT_BIRTHDATE"},
      {pacs_notification_study_accession_key, "STUDY_ACCESSION"},
      {pacs_notification_study_facility_code_key, "STUDY_FACILITY_CODE"},
      {pacs_notification_study_facility_description_key, "STUDY_FACILITY_DESCRIPTION"},
      {pacs_notification_study_modality_key, "STUDY_MODALITY"},
      {pacs_notification_study_proc_type_codes_key, "STUDY_PROC_TYPE_CODES"},
      {pacs_notification_study_proc_type_descs_key, "STUDY_PROC_TYPE_DESCS"},
      {pacs_notification_study_admission_id_key, "STUDY_ADMISSION_ID"},
      {pacs_notification_study_placer_order_num_key, "STUDY_PLACER_ORDER_NUMBER"},
      {pacs_notification_study_filler_order_num_key, "STUDY_FILLER_ORDER_NUMBER"},
      {pacs_notification_study_requested_proc_id_key, "STUDY_REQUESTED_PROC_ID"},
      {pacs_notification_series_id_key, "SERIES_ID"},
  };
  for (const auto& f : all) {
    EXPECT_STREQ(f.fn(), f.text);
    // On const char* EXPECT_EQ compares addresses, not characters, so this requires both calls to
    // return the same pointer. The message names the row, since the loop runs all of them through
    // one line.
    EXPECT_EQ(f.fn(), f.fn()) << f.text << ": the same text twice";
  }
}

// Each result is compared before the next call, so it does not matter that calls to the same
// function reuse one slot. Zero is written out like other numbers, and a minus sign follows the
// colon directly.
TEST(Hollin, NumberedNames) {
  EXPECT_STREQ(pacs_notification_name_user_study_open(0), "STUDYOPEN:0");
  EXPECT_STREQ(pacs_notification_name_user_study_open(-3), "STUDYOPEN:-3");
  EXPECT_STREQ(pacs_notification_name_user_study_close(2147483647), "STUDYCLOSE:2147483647");
  EXPECT_STREQ(pacs_notification_name_new_images(12), "NEWIMAGES:12");
  // The lowest int32_t is written as a subtraction because 2147483648 does not fit an int, so its
  // negation would start from a wider type.
  EXPECT_STREQ(pacs_notification_name_new_images(-2147483647 - 1), "NEWIMAGES:-2147483648");
  EXPECT_STREQ(pacs_notification_name_new_images_with_no_studyid(), "NEWIMAGES");
}

// Covers both sides of the slot rule: a call on another thread leaves this thread's text alone,
// while the two new-images functions on one thread take turns in a single slot.
TEST(Hollin, SharedSlotReplacesTextPerThread) {
  // Copied at once, because the next call replaces the text in the slot.
  std::string before = pacs_notification_name_new_images(5);
  // Kept as a bare pointer on purpose: the check after the thread has run must read the slot
  // itself, not a copy.
  const char* mine = pacs_notification_name_new_images(6);
  std::string other;
  // The assignment copies the text while the thread is alive, as its slots are destroyed when it
  // ends. The join comes before other is read, so the two threads never touch it at once.
  std::thread([&] { other = pacs_notification_name_new_images_with_no_studyid(); }).join();
  EXPECT_STREQ(mine, "NEWIMAGES:6") << "another thread's call leaves this thread's text";
  EXPECT_EQ(other, "NEWIMAGES");
  // From here on mine must not be read: this call has put new text into the slot it pointed to.
  const char* noId = pacs_notification_name_new_images_with_no_studyid();
  EXPECT_STREQ(noId, "NEWIMAGES");
  EXPECT_STREQ(pacs_notification_name_new_images(7), "NEWIMAGES:7");
  // The copy still holds 5 after three more calls on this thread have replaced the slot's text.
  EXPECT_EQ(before, "NEWIMAGES:5");
}

}  // namespace
