#pragma once
// Unique sets: one canonical instance per distinct value, so equal names and
// strings read from files are shared instead of duplicated.
#include <Fendral/Fendral.h>
#include <pdo/object.h>

#include <memory>
#include <vector>

// Members kept in ascending order of their `compare`; `memberEqual` answers the
// stored member equal to the argument, storing the argument when there is none.
class FENDRAL_API ZEKUniqueSet : public zek::pdo::Object {
 public:
  ~ZEKUniqueSet() override;
  virtual zek::pdo::Id memberEqual(const zek::pdo::Id& object);
  std::string className() const override { return "ZEKUniqueSet"; }
  // The members in their stored order (for inspection).
  std::vector<zek::pdo::Id> members() const;

 protected:
  // Created on first use; an array for this class, a dictionary for strings.
  zek::pdo::Id myData;
};

// Strings by the dictionary's own key equality: each stored string maps to itself.
class FENDRAL_API ZEKUniqueStringSet : public ZEKUniqueSet {
 public:
  zek::pdo::Id memberEqual(const zek::pdo::Id& object) override;
  std::string className() const override { return "ZEKUniqueStringSet"; }
};
