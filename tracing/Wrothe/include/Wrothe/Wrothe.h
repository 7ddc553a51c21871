#pragma once
// The imaging libraries' error sink: they report problems, warnings and notes to
// g_ZekIPError, which hands each report that passes its trace level to its
// subscribers in subscription order. Also the library's version text and a
// private-heap allocator for imaging code.
#include <cstddef>
#include <list>
#include <memory>
#include <vector>

#include <windows.h>

#if defined(WROTHE_BUILD)
#define WROTHE_API __attribute__((visibility("default")))
#else
#define WROTHE_API
#endif

// Report levels.
enum : int { eWrotheError = 0, eWrotheWarning = 1, eWrotheInfo = 2 };

class WROTHE_API CWrotheSubscriber {
 public:
  CWrotheSubscriber() = default;
  virtual ~CWrotheSubscriber();
  // Appends `subscriber` (the same one may be added twice); false for null.
  virtual bool Subscribe(CWrotheSubscriber* subscriber);
  // Removes the first entry equal to `subscriber`; false for null or absent.
  virtual bool Unsubscribe(CWrotheSubscriber* subscriber);
  // Receives a report from `sender`.
  virtual void ErrorMessage(CWrotheSubscriber* sender, const WCHAR* location, const WCHAR* message, int level) = 0;

 protected:
  virtual void NotifySubscribers(const WCHAR* location, const WCHAR* message, int level);

  std::list<CWrotheSubscriber*> m_Subscribers;  // not owned, in subscription order
};

class WROTHE_API CWrothe : public CWrotheSubscriber {
 public:
  static constexpr int STR_VERSION = 128;  // size of the version text

  CWrothe();
  ~CWrothe() override;
  void ErrorMessage(CWrotheSubscriber* sender, const WCHAR* location, const WCHAR* message, int level) override;

  // Copies the version text (at most size - 1 bytes, always terminated) and the
  // four numbers; false for a null buffer, a size below 1 or no version text.
  virtual bool GetVersionInfo(char* buffer, int size, int& major, int& minor, int& build, int& branch);
  // Reads the library's version text; true when it holds exactly four numbers.
  virtual bool InitializeVersionInfo();
  virtual void SetTraceLevel(int level);

  // Forwards a report to the subscribers when the trace level passes it.
  void SetError(const WCHAR* location, const WCHAR* message, int level);

 protected:
  // InitializeVersionInfo from a given text instead of the library's own.
  bool InitializeVersionInfoFrom(const WCHAR* text);

  char m_szVersion[STR_VERSION];
  int m_nMajor = 0;
  int m_nMinor = 0;
  int m_nBuild = 0;
  int m_nBranch = 0;
  int m_nTraceLevel = eWrotheWarning;
};

extern WROTHE_API CWrothe g_ZekIPError;

// While one lives on a thread, the reports made on that thread (SetError, and
// whatever else is handed to Defer) are held, and the outermost one makes them
// in order when it ends. Code that reports while it holds a lock of its own
// opens one outside the lock: subscribers may call back into it.
//
// One operation can report in a loop over outside input (a corrupt image, a
// long series), so what one thread's deferrals hold is bounded: past
// kMaxHeldReports reports or kMaxHeldTextBytes bytes of their texts, reports
// are counted, not held: from the first that does not fit on, so none is held
// ahead of an earlier one. When the outermost deferral ends, each road that lost
// reports gets one more, after the held ones: "N more reports were left out:
// too many in one operation", at the most severe level among those left out.
class WROTHE_API CWrotheDeferral {
 public:
  static constexpr size_t kMaxHeldReports = 1024;
  static constexpr size_t kMaxHeldTextBytes = 1024 * 1024;

  // Where a report goes: `make(target, location, message, level)`. A road is
  // the pair; reports left out are counted per road.
  using MakeReport = void (*)(void* target, const WCHAR* location, const WCHAR* message, int level);

  CWrotheDeferral();
  ~CWrotheDeferral();
  CWrotheDeferral(const CWrotheDeferral&) = delete;
  CWrotheDeferral& operator=(const CWrotheDeferral&) = delete;

  // Holds the report (with copies of its texts; a null text stays null) for
  // the innermost deferral of this thread, or makes it at once when the thread
  // has none. Never throws: a report that cannot be held is counted as left out.
  static void Defer(MakeReport make, void* target, const WCHAR* location, const WCHAR* message, int level);
  // The same for the report a call answers with. Past the bound, the latest
  // such report of the thread is still kept (an earlier one it replaces is
  // counted as left out) and made last, so a flood before it never leaves
  // out the call's own error.
  static void DeferResult(MakeReport make, void* target, const WCHAR* location, const WCHAR* message, int level);

 private:
  struct Held;
  // Reports left out on one road; the last slot also takes any further roads.
  struct LeftOut {
    MakeReport make = nullptr;
    void* target = nullptr;
    size_t count = 0;
    int level = 0;
  };
  static constexpr size_t kLeftOutRoads = 8;

  static void Defer(MakeReport make, void* target, const WCHAR* location, const WCHAR* message, int level,
                    bool always);
  void Hold(Held&& report);
  void CountLeftOut(MakeReport make, void* target, size_t count, int level) noexcept;

  CWrotheDeferral* m_pOuter;
  std::vector<Held> m_Held;
  LeftOut m_LeftOut[kLeftOutRoads];
  // The latest call's result that came past the bound.
  std::unique_ptr<Held> m_pLastResult;
  void KeepLastResult(std::unique_ptr<Held> result) noexcept;
};

// A growable private heap for imaging code. The heap lives until Clear.
class WROTHE_API CZekIPLFHMemPool {
 public:
  explicit CZekIPLFHMemPool(unsigned initialSize);
  ~CZekIPLFHMemPool();
  CZekIPLFHMemPool(const CZekIPLFHMemPool&) = delete;
  CZekIPLFHMemPool& operator=(const CZekIPLFHMemPool&) = delete;

  // Null when there is no heap (after Clear) or no memory.
  void* Allocate(unsigned bytes);
  void Deallocate(void* block);

 private:
  void Grow();
  void Clear();

  [[maybe_unused]] unsigned m_nInitialSize;  // kept as the pool was created with; clang warns it is unread
  HANDLE m_hHeap;
};
