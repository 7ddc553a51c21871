#pragma once
// Counts occurrences of strings, answers them by frequency and keeps the counts
// in a small text file:
//   BeginStringTally<TAB>1
//   <count><TAB><string>     (one line per string)
//   EndStringTally
// A counted string cannot hold a tab, line feed or carriage return (such a
// tally is not saved), and leading white space does not survive a read.
#include <Fendral/Fendral.h>
#include <pdo/object.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

// One counted string.
class FENDRAL_API _ZEKStringTallyEntry : public zek::pdo::Object {
 public:
  _ZEKStringTallyEntry(uint32_t count, std::u16string string) : myCount(count), myString(std::move(string)) {}
  uint32_t count() const { return myCount; }
  void setCount(uint32_t count) { myCount = count; }
  void increment() { ++myCount; }
  const std::u16string& stringValue() const { return myString; }
  std::u16string description() const override;  // "string (count)"
  // Higher count first; ties by string, case ignored, ascending.
  int compareEntry(const _ZEKStringTallyEntry& other) const;
  // Lower count first; ties as above (not reversed).
  int reverseCompareEntry(const _ZEKStringTallyEntry& other) const;
  std::string className() const override { return "_ZEKStringTallyEntry"; }

 private:
  uint32_t myCount;
  std::u16string myString;
};

class FENDRAL_API ZEKStringTally : public zek::pdo::Object {
 public:
  ZEKStringTally();
  ~ZEKStringTally() override;
  // Nil when the file cannot be read as a tally.
  static std::shared_ptr<ZEKStringTally> initFromFileNamed(const std::string& path);

  // Adds the file's counts (a string already counted takes the file's count).
  bool readFileNamed(const std::string& path);
  bool saveToFileNamed(const std::string& path);
  bool isEdited() const { return myIsEdited; }
  void setIsEdited(bool edited) { myIsEdited = edited; }

  void incrementCountForString(std::u16string_view string);
  uint32_t countForString(std::u16string_view string) const;
  void setCount(uint32_t count, std::u16string_view string);
  bool containsString(std::u16string_view string) const;
  void removeString(std::u16string_view string);
  size_t count() const { return myDictionary.size(); }

  // Highest count first, lowest first; nil for a tally never changed or empty.
  zek::pdo::ArrayPtr orderedStrings();
  zek::pdo::ArrayPtr reverseOrderedStrings();

  std::string className() const override { return "ZEKStringTally"; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::u16string_view s) const { return std::hash<std::u16string_view>{}(s); }
  };
  void invalidateOrder();
  zek::pdo::ArrayPtr buildOrder(bool reverse) const;
  std::unordered_map<std::u16string, uint32_t, Hash, std::equal_to<>> myDictionary;
  zek::pdo::ArrayPtr myStrings;
  zek::pdo::ArrayPtr myReverseStrings;
  bool myIsEdited = false;
  bool myStringsStale = false;
  bool myReverseStringsStale = false;
};
