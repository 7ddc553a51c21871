#pragma once
// The registry store's tree and its text form.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <win32/types.h>

namespace zek::detail {

struct RegValue {
  std::u16string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Levels of keys below a hive's root, at most (as on Windows).
inline constexpr size_t kMaxKeyDepth = 512;

struct RegKey {
  std::u16string name;
  // By upper-cased name: keys match without regard to case and list in that order.
  std::map<std::u16string, std::unique_ptr<RegKey>> subkeys;
  std::vector<RegValue> values;  // in the order they were first set

  RegKey() = default;
  RegKey(RegKey&&) = default;
  RegKey& operator=(RegKey&&) = default;
  ~RegKey();  // iterative: a deep tree must not take the stack with it

  RegKey* Find(std::u16string_view name) const;
  RegKey* FindOrAdd(std::u16string_view name, bool* created);
  const RegValue* FindValue(std::u16string_view name) const;
  void SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data);
  bool RemoveValue(std::u16string_view name);
};

// Parses a hive file; false when the text is not a hive.
bool ParseHive(std::string_view text, RegKey& root);
std::string SerializeHive(const RegKey& root);

}  // namespace zek::detail
