/*
 * Calls the C entry points in order and checks the returned file counts and the text recorded for
 * each call.
 */
#include <Dunmor/Dunmor.h>
#include <Dunmor/testing.h>

#include <gtest/gtest.h>

TEST(Dunmor, CountsReportedFilesAndRecordsTheCalls) {
  // Clears what the process counted earlier; made before recording starts, it is absent from the
  // expected list.
  archive_notif_reset_file_count();
  zek::dunmor::StartRecording();
  archive_notif_set_total_file_count(2);
  archive_notif_send_notif("a.dcm");
  archive_notif_send_notif("b.dcm");
  EXPECT_EQ(archive_notif_reset_file_count(), 2);
  EXPECT_EQ(archive_notif_reset_file_count(), 0);
  EXPECT_EQ(zek::dunmor::TakeCalls(),
            (std::vector<std::string>{"set_total_file_count(2)", "send_notif(a.dcm)", "send_notif(b.dcm)",
                                      "reset_file_count()", "reset_file_count()"}));
  zek::dunmor::StopRecording();
}
