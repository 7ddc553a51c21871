/*
 * Opens the built library and calls its SaveMetadata export through a hand-declared function type,
 * without creating a COM object.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <framework/testing/com_checks.h>

// The publishing program finds SaveMetadata by name, with 16-bit wide text.
TEST(SaveMetadataExport, FoundByNameAndChecksItsArguments) {
  using Export = HRESULT (*)(LONG, const char16_t*, LONG, void (*)(const char*, LONG, LONG, const char16_t*), void*,
                             void*, void*);
  void* library = dlopen(ZEK_BRENNICK_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto save = reinterpret_cast<Export>(dlsym(library, "SaveMetadata"));
  ASSERT_NE(save, nullptr);
  // Key 0 is refused with E_INVALIDARG, and the reason is left in the thread's error object.
  EXPECT_EQ(save(0, u"/nowhere/0", 0, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(TakeErrorInfo().description, u"Invalid parameter nStudyPK. Must be greater than zero.");
}
