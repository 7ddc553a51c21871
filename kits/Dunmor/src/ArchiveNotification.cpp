// The archive notification kit: the notifier and the plain functions around it.
#include <Dunmor/ArchiveNotification.h>
#include <Dunmor/testing.h>

#include <Fendral/ZEKRemoteNotificationCenter.h>
#include <Hollin/Hollin.h>
#include <druvelle/druvelle.h>
#include <pashlow/pashlow.h>
#include <pdo/connection.h>
#include <pdo/object.h>
#include <pdo/process.h>
#include <win32/clock.h>

#include <errno.h>
#include <strings.h>

#include <memory>
#include <mutex>

using namespace zek::pdo;

namespace {

constexpr const char* kModule = "Dunmor";
constexpr const char* kGroup = "ardevice";
constexpr const char* kDestination = "global notification server";

// Process-wide state beside the notifier.
struct Process {
  std::unique_ptr<ArchiveNotification> notifier;
  int32_t fileCountSinceLastNotif = 0;
  std::shared_ptr<ZEKRemoteNotificationCenterProxy> center;
  // The communication kit's name object standing for the destination.
  std::shared_ptr<zek::pashlow::ZEKProcessName> destination;
  // Test hook.
  std::mutex lock;
  bool recording = false;
  std::vector<std::string> calls;
};

Process& P() {
  static Process* p = new Process;  // lives for the process
  return *p;
}

void Record(std::string call) {
  Process& p = P();
  std::lock_guard guard(p.lock);
  if (p.recording) p.calls.push_back(std::move(call));
}

// Values of 0 and above as unsigned decimal; a negative value keeps its sign.
std::string Decimal(int32_t v) { return std::to_string(v); }

}  // namespace

ArchiveNotification::ArchiveNotification() {
  int type = 0;
  int32_t flag = 0;
  if (cf_get_simple(cf_SITE_DOMAIN, kGroup, "ENABLE_NOTIFICATION", &type, &flag, cf_TYPE_YESNO, 0) != 0) {
    tr_error(__FILE__, __LINE__, 200, "CONFIG_ERR", kModule, "Could not get %s from ardevice.base/site. Using default of %s.",
             "ENABLE_NOTIFICATION", flag ? "YES" : "NO");
  }
  myIsNotificationEnabled = flag != 0;
  if (!myIsNotificationEnabled) return;
  int count = 0;
  char* values[cf_MAX_VALUES] = {};
  if (cf_get(cf_SITE_DOMAIN, kGroup, "NOTIFICATION_FILE_PREFIXES", &type, &count, values) != 0) {
    tr_error(__FILE__, __LINE__, 200, "CONFIG_ERR", kModule, "Could not get %s from ardevice.base/site. Assuming NONE.",
             "NOTIFICATION_FILE_PREFIXES");
    myPrefixList = {"none"};
  } else {
    for (int i = 0; i < count; ++i) myPrefixList.emplace_back(values[i] ? values[i] : "");
    cf_free(values, count);
  }
  for (auto [name, value] : {std::pair{"NOTIFICATION_FREQ_BY_FILES", &myFreqFiles},
                             std::pair{"NOTIFICATION_FREQ_BY_SECS", &myFreqSecs}}) {
    if (cf_get_simple(cf_SITE_DOMAIN, kGroup, name, &type, value, cf_TYPE_INTEGER, 0) != 0)
      tr_error(__FILE__, __LINE__, 200, "CONFIG_ERR", kModule, "Could not get %s from ardevice.base/site. Using default of %d.",
               name, *value);
  }
}

ArchiveNotification& ArchiveNotification::defaultNotifier() {
  Process& p = P();
  if (!p.notifier) p.notifier = std::make_unique<ArchiveNotification>();
  return *p.notifier;
}

void ArchiveNotification::resetForTesting() {
  Process& p = P();
  p.notifier.reset();
  p.fileCountSinceLastNotif = 0;
  p.center.reset();
}

int32_t ArchiveNotification::resetFileCount() {
  int32_t count = myFileCount;
  myFileCount = 0;
  return count;
}

void ArchiveNotification::resetRetrieveInfo() {
  myLocalDirectory.reset();
  myTimerNs.reset();
  myStudyID = myBagID = myTotalFileCount = myFileCount = 0;
}

void ArchiveNotification::setRetrieveInfo(const std::string& localDirectory, int32_t studyID, int32_t bagID) {
  tr_trace(__FILE__, __LINE__, 100, "setRetrieveInfo to have localDir \"%s\", study id %d, bag id %d.",
           localDirectory.c_str(), studyID, bagID);
  myLocalDirectory = localDirectory;
  myStudyID = studyID;
  myBagID = bagID;
  myTotalFileCount = myFileCount = 0;
}

bool ArchiveNotification::validateInfo() const {
  tr_trace(__FILE__, __LINE__, 100,
           "Validating retrieve information for local directory \"%s\" with study ID %d, bag ID %d, we are at file #%d "
           "of %d files.",
           myLocalDirectory ? myLocalDirectory->c_str() : "(null)", myStudyID, myBagID, myFileCount, myTotalFileCount);
  return myLocalDirectory && myStudyID != 0 && myBagID != 0;
}

bool ArchiveNotification::doesMatchPrefix(const std::string& fileName) const {
  if (myPrefixList.empty()) return false;
  if (strcasecmp(myPrefixList[0].c_str(), "all") == 0) return true;
  if (strcasecmp(myPrefixList[0].c_str(), "none") == 0) return false;
  // An empty prefix is no prefix: it matches nothing, as the prefix test did.
  for (const auto& prefix : myPrefixList)
    if (!prefix.empty() && fileName.starts_with(prefix)) return true;
  return false;
}

void ArchiveNotification::sendNotification(const std::string& fileName) {
  ++myFileCount;
  if (!myIsNotificationEnabled) {
    tr_trace(__FILE__, __LINE__, 101, "Notification is not enabled.");
    return;
  }
  if (!validateInfo()) {
    tr_trace(__FILE__, __LINE__, 101, "Don't have enough information to send notification, so not sending it.");
    return;
  }
  if (!doesMatchPrefix(fileName)) {
    tr_trace(__FILE__, __LINE__, 101, "The filename \"%s\" does not match the configured list of prefix.",
             fileName.c_str());
    return;
  }
  if (!myTimerNs) {
    tr_trace(__FILE__, __LINE__, 101, "Sending notifiation for the first file.");
    post(fileName);
    return;
  }
  Process& p = P();
  int32_t elapsed = static_cast<int32_t>((zek::CurrentClock().NowNs() - *myTimerNs) / 1000000000ULL);
  if (myFreqFiles != 0 && ++p.fileCountSinceLastNotif == myFreqFiles) {
    tr_trace(__FILE__, __LINE__, 101, "Sending notification for every %d files.", p.fileCountSinceLastNotif);
    post(fileName);
  } else if (myFreqSecs != 0 && elapsed >= myFreqSecs) {
    tr_trace(__FILE__, __LINE__, 101,
             "Sending notification %d secs after the last notification as we are configured to send one every %d "
             "seconds.",
             elapsed, myFreqSecs);
    post(fileName);
  } else {
    tr_trace(__FILE__, __LINE__, 101,
             "This is not yet the time to send notification when fileCountSinceLastNotif=%d and timeElapsed=%d, "
             "because frequencies are per %d files or per %d secs.",
             p.fileCountSinceLastNotif, elapsed, myFreqFiles, myFreqSecs);
  }
}

void ArchiveNotification::post(const std::string& fileName) {
  postNotification(pacs_notification_name_files_retrieved(),
                   {{pacs_notification_directory_name_key(), myLocalDirectory.value_or("")},
                    {pacs_notification_last_file_retrieved_key(), fileName},
                    {pacs_notification_total_num_files_to_retrieve_key(), Decimal(myTotalFileCount)},
                    {pacs_notification_num_files_retrieved_key(), Decimal(myFileCount)},
                    {pacs_notification_bag_id_key(), Decimal(myBagID)},
                    {pacs_notification_study_id_key(), Decimal(myStudyID)}});
  myTimerNs = zek::CurrentClock().NowNs();
  P().fileCountSinceLastNotif = 0;
}

int32_t ArchiveNotification::postNotification(const std::string& name,
                                              const std::vector<std::pair<std::string, std::string>>& info) {
  Process& p = P();
  if (!p.destination) p.destination = std::make_shared<zek::pashlow::ZEKProcessName>(std::string(" : ") + kDestination);
  auto userInfo = Dictionary::make();
  for (const auto& [key, value] : info) userInfo->setObject(Str(value), key);
  std::optional<std::pair<std::string, std::string>> caught;  // name, reason
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!p.center) {
      tr_trace(__FILE__, __LINE__, 102, "Attempting to get connection to %s.", kDestination);
      try {
        p.center = ZEKRemoteNotificationCenter::globalNotificationCenter();
      } catch (...) {
        p.center.reset();
      }
      if (!p.center) break;
    }
    try {
      p.center->doPostNotificationName(Str(name), zek::pashlow::ZEKProcessName::processName()->name(), userInfo);
      tr_trace(__FILE__, __LINE__, 102, "%s:TO %s: SENT notification '%s'", "ArchiveNotification", kDestination,
               name.c_str());
      return 0;
    } catch (const Exception& e) {
      caught = {e.name(), e.reason()};
      if (zek::pashlow::ZEKComm_should_reconnect(e, p.destination)) p.center.reset();
    } catch (const std::exception& e) {
      caught = {"std::exception", e.what()};
    }
  }
  tr_error(__FILE__, __LINE__, 200, "DO ERROR", kModule, "\n\tNo valid connection to %s; cannot send notification '%s'; %s %s - %s",
           kDestination, name.c_str(), caught ? "\n\tcause:" : "", caught ? caught->first.c_str() : "",
           caught ? caught->second.c_str() : "");
  return -1;
}

// The plain functions catch everything at their boundary.
extern "C" void archive_notif_send_notif(const char* file_name) {
  tr_trace(__FILE__, __LINE__, 100, "archive_notif_send_notif (\"%s\") called.", file_name ? file_name : "(null)");
  Record(std::string("send_notif(") + (file_name ? file_name : "") + ")");
  try {
    ArchiveNotification::defaultNotifier().sendNotification(file_name ? file_name : "");
  } catch (const std::exception& e) {
    tr_error(__FILE__, __LINE__, 200, "EXCEPTION", kModule, "archive_notif_send_notif: %s", e.what());
  } catch (...) {
  }
}

extern "C" void archive_notif_set_total_file_count(int32_t count) {
  tr_trace(__FILE__, __LINE__, 100, "archive_notif_set_total_file_count (%d) called.", count);
  Record("set_total_file_count(" + std::to_string(count) + ")");
  try {
    ArchiveNotification::defaultNotifier().setTotalFileCount(count);
  } catch (...) {
  }
}

extern "C" int32_t archive_notif_reset_file_count(void) {
  tr_trace(__FILE__, __LINE__, 100, "archive_notif_reset_file_count() called.");
  Record("reset_file_count()");
  try {
    return ArchiveNotification::defaultNotifier().resetFileCount();
  } catch (...) {
    return 0;
  }
}

namespace zek::dunmor {

void StartRecording() {
  Process& p = P();
  std::lock_guard guard(p.lock);
  p.recording = true;
  p.calls.clear();
}

std::vector<std::string> TakeCalls() {
  Process& p = P();
  std::lock_guard guard(p.lock);
  return std::move(p.calls);
}

void StopRecording() {
  Process& p = P();
  std::lock_guard guard(p.lock);
  p.recording = false;
  p.calls.clear();
}

}  // namespace zek::dunmor
