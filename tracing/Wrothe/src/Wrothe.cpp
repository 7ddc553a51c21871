#include <Wrothe/Wrothe.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include <win32/text.h>

#ifndef WROTHE_VERSION_TEXT
#error "WROTHE_VERSION_TEXT is set by the build"
#endif

// ---- CWrotheSubscriber ----------------------------------------------------------

CWrotheSubscriber::~CWrotheSubscriber() = default;

bool CWrotheSubscriber::Subscribe(CWrotheSubscriber* subscriber) {
  if (!subscriber) return false;
  m_Subscribers.push_back(subscriber);
  return true;
}

bool CWrotheSubscriber::Unsubscribe(CWrotheSubscriber* subscriber) {
  if (!subscriber) return false;
  auto it = std::find(m_Subscribers.begin(), m_Subscribers.end(), subscriber);
  if (it == m_Subscribers.end()) return false;
  m_Subscribers.erase(it);
  return true;
}

void CWrotheSubscriber::NotifySubscribers(const WCHAR* location, const WCHAR* message, int level) {
  for (CWrotheSubscriber* subscriber : m_Subscribers) subscriber->ErrorMessage(this, location, message, level);
}

// ---- CWrothe --------------------------------------------------------------------

constexpr int CWrothe::STR_VERSION;

CWrothe::CWrothe() { m_szVersion[0] = '\0'; }

CWrothe::~CWrothe() = default;

void CWrothe::ErrorMessage(CWrotheSubscriber*, const WCHAR*, const WCHAR*, int) {}

void CWrothe::SetError(const WCHAR* location, const WCHAR* message, int level) {
  if (m_nTraceLevel < level) return;
  CWrotheDeferral::Defer(
      [](void* sink, const WCHAR* loc, const WCHAR* msg, int lvl) {
        static_cast<CWrothe*>(sink)->NotifySubscribers(loc, msg, lvl);
      },
      this, location, message, level);
}

// ---- CWrotheDeferral ------------------------------------------------------------

struct CWrotheDeferral::Held {
  MakeReport make;
  void* target;
  std::optional<std::u16string> location, message;
  int level;
};

namespace {
// The innermost deferral of the thread and what all of the thread's deferrals
// hold together; plain values, so the library keeps no per-thread destructor
// and can still be unloaded.
thread_local CWrotheDeferral* t_pDeferral = nullptr;
thread_local size_t t_nHeldReports = 0;
thread_local size_t t_nHeldTextBytes = 0;

size_t TextBytes(const WCHAR* text) { return text ? zek::WideView(text).size() * sizeof(WCHAR) : 0; }

std::optional<std::u16string> Copy(const WCHAR* text) {
  return text ? std::optional<std::u16string>(text) : std::nullopt;
}

const WCHAR* Text(const std::optional<std::u16string>& text) { return text ? text->c_str() : nullptr; }

// The more severe of two levels (error is 0).
int MoreSevere(int a, int b) { return std::min(a, b); }
}  // namespace

CWrotheDeferral::CWrotheDeferral() : m_pOuter(t_pDeferral) { t_pDeferral = this; }

CWrotheDeferral::~CWrotheDeferral() {
  t_pDeferral = m_pOuter;
  if (m_pOuter) {
    // The thread's totals stay as they are: the reports only change hands.
    try {
      for (Held& report : m_Held) m_pOuter->Hold(std::move(report));
    } catch (...) {
      // Out of memory: the reports the outer deferral could not take are lost,
      // as a report that cannot be formatted is.
    }
    for (const LeftOut& lost : m_LeftOut)
      if (lost.count) m_pOuter->CountLeftOut(lost.make, lost.target, lost.count, lost.level);
    if (m_pLastResult) m_pOuter->KeepLastResult(std::move(m_pLastResult));
    return;
  }
  t_nHeldReports = 0;
  t_nHeldTextBytes = 0;
  // Reports made while these run are made at once (no deferral is open now).
  try {
    for (const Held& report : m_Held)
      report.make(report.target, Text(report.location), Text(report.message), report.level);
    for (const LeftOut& lost : m_LeftOut) {
      if (!lost.count) continue;
      std::u16string text =
          zek::Utf8ToUtf16(std::to_string(lost.count) + " more reports were left out: too many in one operation");
      lost.make(lost.target, u"CWrotheDeferral", text.c_str(), lost.level);
    }
    if (const Held* last = m_pLastResult.get())
      last->make(last->target, Text(last->location), Text(last->message), last->level);
  } catch (...) {
    // Out of memory in a subscriber: the reports not yet made are lost, as a
    // report that cannot be formatted is.
  }
}

void CWrotheDeferral::Hold(Held&& report) { m_Held.push_back(std::move(report)); }

void CWrotheDeferral::KeepLastResult(std::unique_ptr<Held> result) noexcept {
  if (m_pLastResult) CountLeftOut(m_pLastResult->make, m_pLastResult->target, 1, m_pLastResult->level);
  m_pLastResult = std::move(result);
}

void CWrotheDeferral::CountLeftOut(MakeReport make, void* target, size_t count, int level) noexcept {
  LeftOut* slot = &m_LeftOut[kLeftOutRoads - 1];
  for (LeftOut& lost : m_LeftOut) {
    if (lost.count == 0 || (lost.make == make && lost.target == target)) {
      slot = &lost;
      break;
    }
  }
  if (slot->count == 0) {
    slot->make = make;
    slot->target = target;
    slot->level = level;
  } else {
    slot->level = MoreSevere(slot->level, level);
  }
  slot->count += count;
}

void CWrotheDeferral::Defer(MakeReport make, void* target, const WCHAR* location, const WCHAR* message, int level) {
  Defer(make, target, location, message, level, false);
}

void CWrotheDeferral::DeferResult(MakeReport make, void* target, const WCHAR* location, const WCHAR* message,
                                  int level) {
  Defer(make, target, location, message, level, true);
}

void CWrotheDeferral::Defer(MakeReport make, void* target, const WCHAR* location, const WCHAR* message, int level,
                            bool always) {
  CWrotheDeferral* deferral = t_pDeferral;
  if (!deferral) {
    make(target, location, message, level);
    return;
  }
  const size_t bytes = TextBytes(location) + TextBytes(message);
  if (t_nHeldReports >= kMaxHeldReports || bytes > kMaxHeldTextBytes - t_nHeldTextBytes) {
    // Reached for the rest of the operation: a smaller report after this one
    // must not be held, and so made, ahead of it.
    t_nHeldReports = kMaxHeldReports;
    if (always) {
      try {
        deferral->KeepLastResult(std::make_unique<Held>(Held{make, target, Copy(location), Copy(message), level}));
        return;
      } catch (...) {
        // Counted below.
      }
    }
    deferral->CountLeftOut(make, target, 1, level);
    return;
  }
  try {
    deferral->Hold(Held{make, target, Copy(location), Copy(message), level});
  } catch (...) {
    deferral->CountLeftOut(make, target, 1, level);
    return;
  }
  ++t_nHeldReports;
  t_nHeldTextBytes += bytes;
}

void CWrothe::SetTraceLevel(int level) { m_nTraceLevel = level; }

bool CWrothe::GetVersionInfo(char* buffer, int size, int& major, int& minor, int& build, int& branch) {
  if (!buffer || size < 1 || m_szVersion[0] == '\0') return false;
  // The caller's size bounds the copy; the text is always terminated.
  size_t n = std::min(std::strlen(m_szVersion), size_t(size) - 1);
  std::memcpy(buffer, m_szVersion, n);
  buffer[n] = '\0';
  major = m_nMajor;
  minor = m_nMinor;
  build = m_nBuild;
  branch = m_nBranch;
  return true;
}

bool CWrothe::InitializeVersionInfo() {
  std::u16string text = zek::Utf8ToUtf16(WROTHE_VERSION_TEXT);
  return InitializeVersionInfoFrom(text.c_str());
}

bool CWrothe::InitializeVersionInfoFrom(const WCHAR* text) {
  m_szVersion[0] = '\0';
  m_nMajor = m_nMinor = m_nBuild = m_nBranch = 0;
  // The resource holds at most 127 characters.
  std::u16string_view wide = zek::WideView(text).substr(0, STR_VERSION - 1);
  if (wide.empty()) return false;
  std::string narrow = zek::Utf16ToUtf8(wide);
  if (narrow.size() > size_t(STR_VERSION - 1)) {
    // Cut without splitting a UTF-8 sequence.
    size_t cut = STR_VERSION - 1;
    while (cut > 0 && (static_cast<unsigned char>(narrow[cut]) & 0xC0) == 0x80) --cut;
    narrow.resize(cut);
  }
  std::memcpy(m_szVersion, narrow.c_str(), narrow.size() + 1);

  // Numbers from the start, each followed by exactly one separator character.
  int numbers[5] = {};
  int count = 0;
  const char* p = m_szVersion;
  while (*p) {
    if (*p < '0' || *p > '9') break;
    long long value = 0;
    while (*p >= '0' && *p <= '9') {
      value = std::min<long long>(value * 10 + (*p - '0'), 0x7FFFFFFF);
      ++p;
    }
    if (count < 5) numbers[count] = int(value);
    ++count;
    if (*p) ++p;
  }
  if (count != 4) return false;
  m_nMajor = numbers[0];
  m_nMinor = numbers[1];
  m_nBuild = numbers[2];
  m_nBranch = numbers[3];
  return true;
}

CWrothe g_ZekIPError;

namespace {
// What the library's entry point does when a process loads it.
struct LoadVersion {
  LoadVersion() { g_ZekIPError.InitializeVersionInfo(); }
} g_loadVersion;
}  // namespace

// ---- CZekIPLFHMemPool -------------------------------------------------------------

namespace {

// A private heap: its blocks, freed all together when the heap goes.
struct PrivateHeap {
  std::mutex lock;
  std::unordered_set<void*> blocks;
};

// The low-fragmentation heap is a Windows heap mode; blocks here come from the C
// runtime's allocator, so the switch has nothing to do and succeeds.
bool EnableLowFragmentationHeap(HANDLE) { return true; }

}  // namespace

CZekIPLFHMemPool::CZekIPLFHMemPool(unsigned initialSize) : m_nInitialSize(initialSize), m_hHeap(nullptr) { Grow(); }

CZekIPLFHMemPool::~CZekIPLFHMemPool() {
  // Nobody else can reach Clear: the heap goes with its pool rather than leaking.
  Clear();
}

void CZekIPLFHMemPool::Grow() {
  if (m_hHeap) return;
  m_hHeap = reinterpret_cast<HANDLE>(new PrivateHeap);
  EnableLowFragmentationHeap(m_hHeap);
}

void CZekIPLFHMemPool::Clear() {
  auto* heap = reinterpret_cast<PrivateHeap*>(m_hHeap);
  if (!heap) return;
  for (void* block : heap->blocks) std::free(block);
  delete heap;
  m_hHeap = nullptr;
}

void* CZekIPLFHMemPool::Allocate(unsigned bytes) {
  auto* heap = reinterpret_cast<PrivateHeap*>(m_hHeap);
  if (!heap) return nullptr;
  void* block = std::malloc(bytes ? bytes : 1);
  if (!block) return nullptr;
  std::lock_guard<std::mutex> guard(heap->lock);
  heap->blocks.insert(block);
  return block;
}

void CZekIPLFHMemPool::Deallocate(void* block) {
  auto* heap = reinterpret_cast<PrivateHeap*>(m_hHeap);
  if (!heap || !block) return;
  std::lock_guard<std::mutex> guard(heap->lock);
  if (heap->blocks.erase(block)) std::free(block);
}
