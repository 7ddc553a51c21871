#pragma once
// An array whose indexes need not be contiguous: objects at any unsigned
// index, enumerated in index order either way over a snapshot of the indexes.
#include <Fendral/Fendral.h>
#include <pdo/object.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace zek::fendral {

// The answer of every index search that finds nothing.
inline constexpr uint32_t kZEKNotFound = 2147483647u;

class ZEKSparseContainer;

class FENDRAL_API ZEKSparseEnumerator final : public pdo::Object {
 public:
  ZEKSparseEnumerator(std::shared_ptr<const ZEKSparseContainer> container, std::vector<uint32_t> sortedKeys)
      : keys_(std::move(sortedKeys)), container_(std::move(container)) {}
  // The next object, nil at the end (and after it). An index emptied after the
  // snapshot answers nil in its turn.
  pdo::Id nextObject();
  // The index of the object returned last; kZEKNotFound before the first and after the end.
  uint32_t currentIndex() const;
  const std::vector<uint32_t>& keyArray() const { return keys_; }
  std::string className() const override { return "ZEKSparseEnumerator"; }

 private:
  size_t position_ = kZEKNotFound;
  std::vector<uint32_t> keys_;
  std::shared_ptr<const ZEKSparseContainer> container_;
};

class FENDRAL_API ZEKSparseContainer final : public pdo::Object {
 public:
  static std::shared_ptr<ZEKSparseContainer> sparseContainer() { return std::make_shared<ZEKSparseContainer>(); }
  size_t count() const { return objects_.size(); }
  pdo::Id objectAtIndex(uint32_t index) const;
  // Nil removes the index.
  void setObject(const pdo::Id& object, uint32_t index);
  void removeObjectAtIndex(uint32_t index) { objects_.erase(index); }
  void removeAllObjects() { objects_.clear(); }
  uint32_t indexOfObjectIdenticalTo(const pdo::Id& object) const;
  uint32_t indexOfObject(const pdo::Id& object) const;
  // Looks for the object itself: an entry at index kZEKNotFound counts too.
  bool containsObject(const pdo::Id& object) const { return findEqual(object) != objects_.end(); }
  std::shared_ptr<ZEKSparseEnumerator> objectEnumerator() const;
  std::shared_ptr<ZEKSparseEnumerator> reversedObjectEnumerator() const;
  std::string className() const override { return "ZEKSparseContainer"; }

 private:
  std::map<uint32_t, pdo::Id>::const_iterator findEqual(const pdo::Id& object) const;
  std::map<uint32_t, pdo::Id> objects_;
};

}  // namespace zek::fendral
