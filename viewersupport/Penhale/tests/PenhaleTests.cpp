// The cursor manager as the viewer's components meet it: registered into a private
// registry store and created through COM.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atlbase.h>
#include <atlcom.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>
#include <winuser.h>

#include <framework/testing/com_checks.h>
#include <framework/testing/fake_trace_service.h>

#include <Penhale.h>

namespace {

class Penhale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(server_.Register(ZEK_PENHALE_PATH, "penhale-test"), S_OK); }
  static void TearDownTestSuite() { server_.Remove(); }
  static HRESULT CanUnloadNow() { return server_.Call("DllCanUnloadNow"); }

  static inline PrivateServerRegistration server_;
};



CComPtr<IVyKPenhale> MakePenhale() {
  CComPtr<IVyKPenhale> penhale;
  EXPECT_EQ(penhale.CoCreateInstance(CLSID_VyKPenhale, nullptr, CLSCTX_INPROC_SERVER), S_OK);
  return penhale;
}

// The display count (thread-local) after the calls, starting from `start`.
int CountAfter(IVyKPenhale* penhale, int start, std::vector<BOOL> calls) {
  int count = ::ShowCursor(TRUE);
  while (count > start) count = ::ShowCursor(FALSE);
  while (count < start) count = ::ShowCursor(TRUE);
  for (BOOL show : calls) EXPECT_EQ(penhale->ShowCursor(show), S_OK);
  count = ::ShowCursor(TRUE) - 1;
  ::ShowCursor(FALSE);
  return count;
}

TEST_F(Penhale, ARemoteSessionSwapsInTheTransparentCursor) {
  // The session is asked once, when the one object is made: a child makes its own.
  // First in the file, so that the child of a whole-binary run finds no object yet.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("ZEK_UI_REMOTE_SESSION", "1", 1);
    CComPtr<IVyKPenhale> penhale = MakePenhale();
    HCURSOR mine = reinterpret_cast<HCURSOR>(0x4000);
    bool ok = penhale != nullptr && penhale->SetCursor(mine) == S_OK;
    const int before = ::ShowCursor(TRUE) - 1;
    ::ShowCursor(FALSE);
    ok = ok && penhale->ShowCursor(FALSE) == S_OK;
    HCURSOR hidden = ::GetCursor();
    ok = ok && hidden != mine && hidden != nullptr && hidden != LoadCursorW(nullptr, IDC_ARROW);
    ok = ok && penhale->ShowCursor(TRUE) == S_OK && ::GetCursor() == mine;
    ok = ok && ::ShowCursor(TRUE) - 1 == before;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Penhale, RegistersClassAppIdAndProgIds) {
  const std::u16string key = u"CLSID\\{ADAB4FD8-E7FD-429E-B14A-ECED1464BCF8}";
  EXPECT_EQ(ReadClassesRootValue(key, nullptr), u"VyKPenhale Class");
  EXPECT_EQ(ReadClassesRootValue(key + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(ReadClassesRootValue(u"AppID\\{F76D604D-239A-4914-A1DC-EAF04D8E9435}", nullptr), u"Penhale");
  CLSID clsid = GUID_NULL;
  EXPECT_EQ(CLSIDFromProgID(u"Penhale.VyKPenhale", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_VyKPenhale);
}

TEST_F(Penhale, OneObjectKeepsTheCursorAndPositionForEveryClient) {
  unsetenv("ZEK_UI_REMOTE_SESSION");
  FakeTraceService service;
  CComPtr<IVyKPenhale> a = MakePenhale(), b = MakePenhale();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.p, b.p);
  HCURSOR cursor = nullptr;
  EXPECT_EQ(b->GetCursor(&cursor), S_OK);
  EXPECT_EQ(cursor, LoadCursorW(nullptr, IDC_ARROW));
  POINT p{7, 7};
  EXPECT_EQ(a->RetrieveCursorPos(&p), S_OK);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 0);

  HCURSOR mine = reinterpret_cast<HCURSOR>(0x4000);
  EXPECT_EQ(a->SetCursor(mine), S_OK);
  EXPECT_EQ(b->GetCursor(&cursor), S_OK);
  EXPECT_EQ(cursor, mine);
  EXPECT_EQ(::GetCursor(), mine);
  // UpdateCursor moves and shapes without changing the current cursor.
  EXPECT_EQ(a->UpdateCursor(reinterpret_cast<HCURSOR>(0x5000), POINT{3, 4}), S_OK);
  EXPECT_EQ(::GetCursor(), reinterpret_cast<HCURSOR>(0x5000));
  EXPECT_EQ(::GetCursorPos(&p), TRUE);
  EXPECT_EQ(p.x, 3);
  EXPECT_EQ(b->ApplyCursor(), S_OK);
  EXPECT_EQ(::GetCursor(), mine);
  EXPECT_EQ(b->StoreCursorPos(POINT{-2, 9}), S_OK);
  EXPECT_EQ(a->RetrieveCursorPos(&p), S_OK);
  EXPECT_EQ(p.x, -2);
  EXPECT_EQ(p.y, 9);
  EXPECT_EQ(::GetCursorPos(&p), TRUE);
  EXPECT_EQ(p.x, 3);  // storing does not move the pointer
  EXPECT_EQ(a->SetCursorPos(POINT{11, 12}), S_OK);
  EXPECT_EQ(::GetCursorPos(&p), TRUE);
  EXPECT_EQ(p.y, 12);

  // The loops drive the display count across 0 whatever it was (each moves it at least once).
  const struct {
    int start;
    std::vector<BOOL> calls;
    int count;
  } cases[] = {{0, {FALSE, FALSE, TRUE}, 0}, {3, {FALSE}, -1}, {-4, {TRUE}, 0}, {0, {TRUE}, 1}, {-1, {FALSE}, -2}};
  for (const auto& c : cases) EXPECT_EQ(CountAfter(a, c.start, c.calls), c.count) << c.start;
  EXPECT_EQ(::GetCursor(), mine);  // a local session leaves the shape alone
  const auto lines = Traces().WideLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Mouse cursor hidden"), std::string::npos);
  EXPECT_NE(lines[2].find("Mouse cursor visible"), std::string::npos);
  EXPECT_EQ(b->GetCursor(nullptr), E_POINTER);
}

}  // namespace
