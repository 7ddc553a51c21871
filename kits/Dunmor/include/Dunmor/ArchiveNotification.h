#pragma once
// The archive notification kit's class: a per-process notifier that counts the
// files of a retrieval and, as the `ardevice` settings say, posts the site's
// "FILESRETRIEVED" progress through the global notification centre.
#include <Dunmor/Dunmor.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Safe to call from any thread: every notifier's fields, the file counter and
// the centre's proxy are guarded by one process-wide lock, let go before a post
// goes out; posts go out in the order they were decided.
class DUNMOR_API ArchiveNotification {
 public:
  // The process's notifier, made (and its settings read) on first use. Settings
  // that failed to read are read again at the next report.
  static ArchiveNotification& defaultNotifier();
  // Back to a fresh process: the notifier, its counter and the held centre proxy.
  static void resetForTesting();

  // Reports one file (one-way).
  void sendNotification(const std::string& fileName);
  bool isNotficiationEnabled() const { return myIsNotificationEnabled; }
  int32_t resetFileCount();
  void resetRetrieveInfo();
  void setRetrieveInfo(const std::string& localDirectory, int32_t studyID, int32_t bagID);
  void setTotalFileCount(int32_t count);
  void setLocalDirectory(std::optional<std::string> directory);

  ArchiveNotification();

 private:
  struct Settings {
    bool enabled = false;
    std::vector<std::string> prefixes;
    int32_t freqFiles = 0;
    int32_t freqSecs = 0;
    bool read();
  };
  void apply(const Settings& settings, bool whole);
  bool validateInfo() const;
  bool doesMatchPrefix(const std::string& fileName) const;
  int32_t postNotification(const std::string& name, const std::vector<std::pair<std::string, std::string>>& info);

  bool myIsNotificationEnabled = false;
  bool mySettingsRead = false;  // false after a failed read: read again at the next report
  std::vector<std::string> myPrefixList;
  int32_t myFreqFiles = 0;
  int32_t myFreqSecs = 0;
  std::optional<std::string> myLocalDirectory;
  int32_t myStudyID = 0;
  int32_t myBagID = 0;
  int32_t myTotalFileCount = 0;
  int32_t myFileCount = 0;
  std::optional<uint64_t> myTimerNs;  // clock time of the last post
};
