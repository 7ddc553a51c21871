#pragma once
// What the toy local server tells its test.
#include <atomic>

#include <windows.h>

struct ZekToyLocalState {
  std::atomic<HRESULT> whileSuspended{S_OK};  // its own class, asked before the resume
  std::atomic<HRESULT> ownActivation{E_FAIL};  // its own class, asked after the resume
  std::atomic<bool> resumed{false};
  std::atomic<BOOL> postedBeforeLoop{FALSE};  // another thread's post, before the loop's first fetch
  std::atomic<bool> loopEnded{false};
};
