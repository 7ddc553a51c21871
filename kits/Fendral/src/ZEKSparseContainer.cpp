// Sparse container.
#include <Fendral/ZEKSparseContainer.h>

#include <algorithm>

using namespace zek::pdo;

namespace zek::fendral {

// Keeps objects under uint32_t indexes in an ordered std::map, so gaps take no room and walks run
// in index order. Storing null erases the entry, and looking up an index that is not held gives
// null. An enumerator copies the keys when it is made and fetches each object only when reached:
// it sees replacements made meanwhile, but not indexes added later.
Id ZEKSparseContainer::objectAtIndex(uint32_t index) const {
  auto it = objects_.find(index);
  return it == objects_.end() ? nullptr : it->second;
}

void ZEKSparseContainer::setObject(const Id& object, uint32_t index) {
  if (object)
    objects_[index] = object;
  else
    objects_.erase(index);
}

uint32_t ZEKSparseContainer::indexOfObjectIdenticalTo(const Id& object) const {
  // Keys ascend, so an object held twice gives its lowest index.
  for (auto& [i, o] : objects_)
    if (o == object) return i;
  return kZEKNotFound;
}

std::map<uint32_t, Id>::const_iterator ZEKSparseContainer::findEqual(const Id& object) const {
  // The predicate dereferences object, so null must leave first.
  if (!object) return objects_.end();
  return std::find_if(objects_.begin(), objects_.end(), [&](const auto& e) { return e.second->isEqual(*object); });
}

uint32_t ZEKSparseContainer::indexOfObject(const Id& object) const {
  auto it = findEqual(object);
  return it == objects_.end() ? kZEKNotFound : it->first;
}

std::shared_ptr<ZEKSparseEnumerator> ZEKSparseContainer::objectEnumerator() const {
  std::vector<uint32_t> keys;
  for (auto& kv : objects_) keys.push_back(kv.first);
  return std::make_shared<ZEKSparseEnumerator>(std::static_pointer_cast<const ZEKSparseContainer>(self()),
                                               std::move(keys));
}

std::shared_ptr<ZEKSparseEnumerator> ZEKSparseContainer::reversedObjectEnumerator() const {
  std::vector<uint32_t> keys;
  for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) keys.push_back(it->first);
  return std::make_shared<ZEKSparseEnumerator>(std::static_pointer_cast<const ZEKSparseContainer>(self()),
                                               std::move(keys));
}

Id ZEKSparseEnumerator::nextObject() {
  if (keys_.empty()) {
    position_ = kZEKNotFound;
    return nullptr;
  }
  // kZEKNotFound marks a walk not yet begun. With two keys the position goes 0, 1, 2 and then
  // stays at 2, so calls after the end keep giving null.
  if (position_ == kZEKNotFound)
    position_ = 0;
  else if (position_ < keys_.size())
    ++position_;
  if (position_ >= keys_.size()) return nullptr;
  return container_->objectAtIndex(keys_[position_]);
}

uint32_t ZEKSparseEnumerator::currentIndex() const {
  return position_ < keys_.size() ? keys_[position_] : kZEKNotFound;
}

}  // namespace zek::fendral
