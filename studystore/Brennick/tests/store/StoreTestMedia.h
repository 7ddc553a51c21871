#pragma once
// Fixture media for the store's tests: a private folder per test, the data
// folder variable pointed at it, and a few helpers for the results.
#include <gtest/gtest.h>
#include <oleauto.h>
#include <windows.h>
#include <zek/testing/com_alloc.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <win32/text.h>

#include <Brennick/MediaBuilder.h>
#include <Brennick/SifMemory.h>
#include <Brennick/StudyStorageRepository.h>

namespace store_test {

inline std::u16string W(const std::string& s) { return zek::Utf8ToUtf16(s); }

inline void SetEnv(const char16_t* name, const std::u16string& value) { SetEnvironmentVariableW(name, value.c_str()); }
inline void UnsetEnv(const char16_t* name) { SetEnvironmentVariableW(name, nullptr); }

// A private folder (mkdtemp, mode 0700) removed at the end of the test.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::current_path() / "store-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // The data folder as the variable names it: with its trailing separator.
  std::string data() const { return path_ + "/data/"; }

 private:
  std::string path_;
};

// The text of a failure, or "" when the call succeeded.
template <class F>
std::string FailureText(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

inline media::Study SmallStudy(int32_t id, uint32_t patientId = 100) {
  media::Study s;
  s.id = id;
  s.status = 2;
  s.modality = u"CT";
  s.patient.id = patientId;
  s.patient.lastName = u"Doe";
  s.images = {{u"1.2.3." + W(std::to_string(id)), u"IMG0001\\I0000001", u"f1"}};
  return s;
}

// The store as the tests of the walks' back-offs and order use it: a study
// whose read failed is judged unreadable at once, so a list answers without it
// (how long a list fails instead is tested apart).
struct StoreJudgingAtOnce : CStudyStorageRepository {
  explicit StoreJudgingAtOnce(uint64_t budget = kDiscMetadataBudgetBytes,
                              std::chrono::milliseconds patience = kStoreCallPatience)
      : CStudyStorageRepository(budget, patience, kStoreReadAgainPause, 1) {}
};

template <class T>
void FreeArray(uint32_t count, T** array) {
  SifFreeElements(count, *array);
  SifFreeMemory(array);
}

}  // namespace store_test
