// The archive notification kit: the notifier and the plain functions around it.
#include <Dunmor/ArchiveNotification.h>
#include <Dunmor/testing.h>

#include <Fendral/ZEKRemoteNotificationCenter.h>
#include <Hollin/Hollin.h>
#include <druvelle/druvelle.h>
#include <Pashlow/pashlow.h>
#include <pdo/connection.h>
#include <pdo/object.h>
#include <pdo/process.h>
#include <win32/clock.h>

#include <errno.h>
#include <strings.h>

#include <condition_variable>
#include <memory>
#include <mutex>

using namespace zek::pdo;

namespace {

constexpr const char* kModule = "Dunmor";
constexpr const char* kGroup = "ardevice";
constexpr const char* kDestination = "global notification server";

// Process-wide state beside the notifier. Blobs extracted on several threads
// report here at once: `mu` guards the notifier's making, its fields, the
// counter and the centre's proxy, and is never held while a post goes out.
struct Process {
  std::mutex mu;
  std::unique_ptr<ArchiveNotification> notifier;
  int32_t fileCountSinceLastNotif = 0;
  std::shared_ptr<ZEKRemoteNotificationCenterProxy> center;
  // The communication kit's name object standing for the destination.
  std::shared_ptr<zek::pashlow::ZEKProcessName> destination;
  // Posts go out one at a time in the order they were decided (the counts
  // they carry only grow): each takes a ticket under `mu` and waits its turn.
  std::mutex turnMu;
  std::condition_variable turnCv;
  uint64_t ticketsGiven = 0;
  uint64_t ticketServed = 0;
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

namespace {

// Whether `variable` of the group could not be read just now (a level's file
// failed to read: EIO, EMFILE, ...), as against missing or holding a value of
// the wrong kind, which is the site's answer. Without the configuration set
// up there is nothing to read again.
bool ReadFailed(const char* variable) {
  if (!cf_is_init()) return false;
  int type = 0, count = 0;
  char* values[cf_MAX_VALUES] = {};
  int r = cf_get(cf_SITE_DOMAIN, kGroup, variable, &type, &count, values);
  if (r == 0) cf_free(values, count);
  return r < 0;
}

}  // namespace

// The settings as the site's files say now; false when one of them could not
// be read, the defaults then standing for this call only.
bool ArchiveNotification::Settings::read() {
  bool whole = true;
  int type = 0;
  int32_t flag = 0;
  if (cf_get_simple(cf_SITE_DOMAIN, kGroup, "ENABLE_NOTIFICATION", &type, &flag, cf_TYPE_YESNO, 0) != 0) {
    whole = !ReadFailed("ENABLE_NOTIFICATION");
    tr_error(__FILE__, __LINE__, 200, "CONFIG_ERR", kModule, "Could not get %s from ardevice.base/site. Using default of %s.",
             "ENABLE_NOTIFICATION", flag ? "YES" : "NO");
  }
  enabled = flag != 0;
  if (!enabled || !whole) return whole;
  int count = 0;
  char* values[cf_MAX_VALUES] = {};
  if (cf_get(cf_SITE_DOMAIN, kGroup, "NOTIFICATION_FILE_PREFIXES", &type, &count, values) != 0) {
    whole = !ReadFailed("NOTIFICATION_FILE_PREFIXES");
    tr_error(__FILE__, __LINE__, 200, "CONFIG_ERR", kModule, "Could not get %s from ardevice.base/site. Assuming NONE.",
             "NOTIFICATION_FILE_PREFIXES");
    prefixes = {"none"};
  } else {
    for (int i = 0; i < count; ++i) prefixes.emplace_back(values[i] ? values[i] : "");
    cf_free(values, count);
  }
  for (auto [name, value] : {std::pair{"NOTIFICATION_FREQ_BY_FILES", &freqFiles},
                             std::pair{"NOTIFICATION_FREQ_BY_SECS", &freqSecs}}) {
    if (whole && cf_get_simple(cf_SITE_DOMAIN, kGroup, name, &type, value, cf_TYPE_INTEGER, 0) != 0) {
      whole = !ReadFailed(name);
      tr_error(__FILE__, __LINE__, 200, "CONFIG_ERR", kModule, "Could not get %s from ardevice.base/site. Using default of %d.",
               name, *value);
    }
  }
  return whole;
}

void ArchiveNotification::apply(const Settings& settings, bool whole) {
  // Until they are read whole, no report posts: a failed read is not the
  // site's "off" (the next report reads them again).
  myIsNotificationEnabled = whole && settings.enabled;
  myPrefixList = settings.prefixes;
  myFreqFiles = settings.freqFiles;
  myFreqSecs = settings.freqSecs;
  mySettingsRead = whole;
}

ArchiveNotification::ArchiveNotification() {
  Settings settings;
  bool whole = settings.read();
  apply(settings, whole);
}

ArchiveNotification& ArchiveNotification::defaultNotifier() {
  Process& p = P();
  std::lock_guard guard(p.mu);
  if (!p.notifier) p.notifier = std::make_unique<ArchiveNotification>();
  return *p.notifier;
}

void ArchiveNotification::resetForTesting() {
  Process& p = P();
  std::unique_ptr<ArchiveNotification> gone;
  std::shared_ptr<ZEKRemoteNotificationCenterProxy> center;  // let go after the lock
  std::lock_guard guard(p.mu);
  gone = std::move(p.notifier);
  p.fileCountSinceLastNotif = 0;
  center = std::move(p.center);
}

int32_t ArchiveNotification::resetFileCount() {
  std::lock_guard guard(P().mu);
  int32_t count = myFileCount;
  myFileCount = 0;
  return count;
}

void ArchiveNotification::resetRetrieveInfo() {
  std::lock_guard guard(P().mu);
  myLocalDirectory.reset();
  myTimerNs.reset();
  myStudyID = myBagID = myTotalFileCount = myFileCount = 0;
}

void ArchiveNotification::setRetrieveInfo(const std::string& localDirectory, int32_t studyID, int32_t bagID) {
  tr_trace(__FILE__, __LINE__, 100, "setRetrieveInfo to have localDir \"%s\", study id %d, bag id %d.",
           localDirectory.c_str(), studyID, bagID);
  std::lock_guard guard(P().mu);
  myLocalDirectory = localDirectory;
  myStudyID = studyID;
  myBagID = bagID;
  myTotalFileCount = myFileCount = 0;
}

void ArchiveNotification::setTotalFileCount(int32_t count) {
  std::lock_guard guard(P().mu);
  myTotalFileCount = count;
}

void ArchiveNotification::setLocalDirectory(std::optional<std::string> directory) {
  std::lock_guard guard(P().mu);
  myLocalDirectory = std::move(directory);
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
  Process& p = P();
  std::vector<std::pair<std::string, std::string>> info;  // the post decided, if any
  uint64_t ticket = 0;
  bool unread = false;
  {
    std::lock_guard guard(p.mu);
    unread = !mySettingsRead;
  }
  if (unread) {  // read outside the lock, applied under it
    Settings settings;
    bool whole = settings.read();
    std::lock_guard guard(p.mu);
    if (!mySettingsRead) apply(settings, whole);
  }
  {
    std::lock_guard guard(p.mu);
    ++myFileCount;
    if (!mySettingsRead) {
      tr_trace(__FILE__, __LINE__, 101, "The notification settings could not be read; not sending it.");
      return;
    }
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
    bool due = false;
    if (!myTimerNs) {
      tr_trace(__FILE__, __LINE__, 101, "Sending notifiation for the first file.");
      due = true;
    } else {
      int32_t elapsed = static_cast<int32_t>((zek::CurrentClock().NowNs() - *myTimerNs) / 1000000000ULL);
      if (myFreqFiles != 0 && ++p.fileCountSinceLastNotif == myFreqFiles) {
        tr_trace(__FILE__, __LINE__, 101, "Sending notification for every %d files.", p.fileCountSinceLastNotif);
        due = true;
      } else if (myFreqSecs != 0 && elapsed >= myFreqSecs) {
        tr_trace(__FILE__, __LINE__, 101,
                 "Sending notification %d secs after the last notification as we are configured to send one every %d "
                 "seconds.",
                 elapsed, myFreqSecs);
        due = true;
      } else {
        tr_trace(__FILE__, __LINE__, 101,
                 "This is not yet the time to send notification when fileCountSinceLastNotif=%d and timeElapsed=%d, "
                 "because frequencies are per %d files or per %d secs.",
                 p.fileCountSinceLastNotif, elapsed, myFreqFiles, myFreqSecs);
      }
    }
    if (!due) return;
    info = {{pacs_notification_directory_name_key(), myLocalDirectory.value_or("")},
            {pacs_notification_last_file_retrieved_key(), fileName},
            {pacs_notification_total_num_files_to_retrieve_key(), Decimal(myTotalFileCount)},
            {pacs_notification_num_files_retrieved_key(), Decimal(myFileCount)},
            {pacs_notification_bag_id_key(), Decimal(myBagID)},
            {pacs_notification_study_id_key(), Decimal(myStudyID)}};
    myTimerNs = zek::CurrentClock().NowNs();
    p.fileCountSinceLastNotif = 0;
    ticket = p.ticketsGiven++;
  }
  // The post, after the lock: in ticket order, so a later count never
  // arrives before an earlier one.
  {
    std::unique_lock turn(p.turnMu);
    p.turnCv.wait(turn, [&] { return p.ticketServed == ticket; });
  }
  struct Next {
    Process& p;
    ~Next() {
      {
        std::lock_guard turn(p.turnMu);
        ++p.ticketServed;
      }
      p.turnCv.notify_all();
    }
  } next{p};
  postNotification(pacs_notification_name_files_retrieved(), info);
}

int32_t ArchiveNotification::postNotification(const std::string& name,
                                              const std::vector<std::pair<std::string, std::string>>& info) {
  Process& p = P();
  std::shared_ptr<zek::pashlow::ZEKProcessName> destination;
  {
    std::lock_guard guard(p.mu);
    if (!p.destination)
      p.destination = std::make_shared<zek::pashlow::ZEKProcessName>(std::string(" : ") + kDestination);
    destination = p.destination;
  }
  auto userInfo = Dictionary::make();
  for (const auto& [key, value] : info) userInfo->setObject(Str(value), key);
  std::optional<std::pair<std::string, std::string>> caught;  // name, reason
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<ZEKRemoteNotificationCenterProxy> center;
    {
      std::lock_guard guard(p.mu);
      center = p.center;
    }
    if (!center) {
      tr_trace(__FILE__, __LINE__, 102, "Attempting to get connection to %s.", kDestination);
      try {
        center = ZEKRemoteNotificationCenter::globalNotificationCenter();
      } catch (...) {
        center.reset();
      }
      if (!center) break;
      std::lock_guard guard(p.mu);
      if (p.center)
        center = p.center;  // another thread's came first
      else
        p.center = center;
    }
    try {
      center->doPostNotificationName(Str(name), zek::pashlow::ZEKProcessName::processName()->name(), userInfo);
      tr_trace(__FILE__, __LINE__, 102, "%s:TO %s: SENT notification '%s'", "ArchiveNotification", kDestination,
               name.c_str());
      return 0;
    } catch (const Exception& e) {
      caught = {e.name(), e.reason()};
      if (zek::pashlow::ZEKComm_should_reconnect(e, destination)) {
        std::lock_guard guard(p.mu);
        if (p.center == center) p.center.reset();
      }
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
