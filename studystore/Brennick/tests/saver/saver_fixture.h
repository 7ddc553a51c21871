#pragma once
// GoogleMock SAL objects wired as a study saver sees them, and the warning
// lines the saver writes.
#include <Brennick/StudySaver.h>
#include <Kalvorn/testing/SalMocks.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <oleauto.h>
#include <win32/env.h>
#include <win32/text.h>

#include <mutex>
#include <string>
#include <vector>

#include "SaverMocks.h"

// The warning lines ("<file>(<line>): <text>") as their texts, in order.
class WarningLines {
 public:
  WarningLines() {
    previous_ = zek::SetDebugOutputSink([this](std::u16string_view text) {
      std::string line = zek::Utf16ToUtf8(text);
      const size_t at = line.find("): ");
      if (at == std::string::npos) return;  // constructor and destructor lines
      line = line.substr(at + 3);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      std::lock_guard guard(lock_);
      lines_.push_back(line);
    });
  }
  ~WarningLines() { zek::SetDebugOutputSink(previous_); }
  std::vector<std::string> Take() {
    std::lock_guard guard(lock_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
  zek::DebugOutputSink previous_;
};

// The log callback's lines, per saver.
struct LogLines {
  std::vector<std::pair<LONG, std::string>> lines;
  bool Has(const std::string& text) const {
    for (const auto& [level, line] : lines)
      if (line == text) return true;
    return false;
  }
};

inline BSTR Text(const char16_t* text) { return ::SysAllocString(text); }

// An action giving a new copy of `text` through the last argument on every call.
inline auto GiveText(const char16_t* text) {
  return [text](auto&&... args) {
    BSTR* out = std::get<sizeof...(args) - 1>(std::forward_as_tuple(args...));
    *out = ::SysAllocString(text);
    return S_OK;
  };
}

template <class Itf>
auto HandOut(Itf* object) {
  return [object](auto&&... args) {
    void** out = std::get<sizeof...(args) - 1>(std::forward_as_tuple(args...));
    object->AddRef();
    *out = object;
    return S_OK;
  };
}

// The SAL objects of one save: a study answering its second info and
// teaching-album interfaces and handing out its patient; every getter answers
// S_OK without a value unless a test says otherwise.
struct SalObjects {
  SalObjects() {
    using ::testing::_;
    study.Also(static_cast<IVyKSalStudyInfo2*>(&info2));
    study.Also(static_cast<IVyKSalStudyTeachingAlbumInfo*>(&album));
    ON_CALL(study, GetPatient(_, _, _)).WillByDefault(HandOut<IVyKSalPatient>(&patient));
    ON_CALL(study, GetStudyId(_, _)).WillByDefault(::testing::DoAll(::testing::SetArgPointee<1>(123), ::testing::Return(S_OK)));
  }
  ::testing::NiceMock<MockSalStudy> study;  // study id 123
  ::testing::NiceMock<MockSalStudyInfo2> info2;
  ::testing::NiceMock<MockSalAlbum> album;
  ::testing::NiceMock<MockSalPatient> patient;
  ::testing::NiceMock<MockSalSession> session;
  ::testing::NiceMock<MockVyKSalServer> server;
  WarningLines warnings;
};

class SaverFixture : public ::testing::Test, public SalObjects {};
