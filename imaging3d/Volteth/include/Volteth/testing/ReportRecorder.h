#pragma once
// Test support: records every report that reaches the imaging error sink while
// it lives (with the sink's trace level raised to pass information too).
#include <string>
#include <vector>

#include <Wrothe/Wrothe.h>

namespace zek::imaging {

struct Report {
  std::u16string location;
  std::u16string message;
  int level;
};

class CReportRecorder : public CWrotheSubscriber {
 public:
  CReportRecorder() {
    g_ZekIPError.SetTraceLevel(eWrotheInfo);
    g_ZekIPError.Subscribe(this);
  }
  ~CReportRecorder() override {
    g_ZekIPError.Unsubscribe(this);
    g_ZekIPError.SetTraceLevel(eWrotheWarning);
  }
  void ErrorMessage(CWrotheSubscriber*, const WCHAR* location, const WCHAR* message, int level) override {
    reports.push_back({location, message, level});
  }
  // The messages alone, in order.
  std::vector<std::u16string> Messages() const {
    std::vector<std::u16string> out;
    for (const Report& r : reports) out.push_back(r.message);
    return out;
  }
  bool Has(const std::u16string& message) const {
    for (const Report& r : reports) {
      if (r.message == message) return true;
    }
    return false;
  }

  std::vector<Report> reports;
};

}  // namespace zek::imaging
