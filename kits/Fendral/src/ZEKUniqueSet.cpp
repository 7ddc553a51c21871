// Unique sets and memory zones.
#include <Fendral/ZEKUniqueSet.h>
#include <Fendral/ZEKZone.h>

#include <mutex>

using zek::pdo::Array;
using zek::pdo::As;
using zek::pdo::Dictionary;
using zek::pdo::Id;

ZEKUniqueSet::~ZEKUniqueSet() = default;

// Returns the stored member equal to the object, or stores the object and returns it. The scan
// depends on the array staying in ascending compare order, which the insert below keeps.
Id ZEKUniqueSet::memberEqual(const Id& object) {
  if (!object) return nullptr;
  auto members = As<Array>(myData);
  if (!members) {
    myData = Array::make({object});
    return object;
  }
  for (size_t i = 0; i < members->count(); ++i) {
    const Id& m = members->at(i);
    auto order = m->compare(*object);
    if (order && *order == 0) {
      if (m->isEqual(*object)) return m;
      // Ordering the same is not being equal: the scan goes on, so a new object lands after the
      // members it ties with.
      continue;
    }
    // The first member that sorts after the object ends the search: with 1, 3, 5 stored, 4 goes in
    // at index 2.
    if (order && *order == 1) {
      members->insert(i, object);
      return object;
    }
  }
  // No member sorts after the object, so it goes last.
  members->add(object);
  return object;
}

std::vector<Id> ZEKUniqueSet::members() const {
  if (auto a = As<Array>(myData)) return a->items();
  std::vector<Id> out;
  if (auto d = As<Dictionary>(myData)) out = d->allKeys();
  return out;
}

Id ZEKUniqueStringSet::memberEqual(const Id& object) {
  if (!object) return nullptr;
  auto table = As<Dictionary>(myData);
  if (!table) {
    table = Dictionary::make();
    myData = table;
  }
  if (Id stored = table->objectForKey(object)) return stored;
  // The object is its own key and value, so a later equal key finds this first instance.
  table->setObject(object, object);
  return object;
}

NSZone* ZEKCoreZone() {
  static NSZone* zone = [] {
    NSZone* z = zek::pdo::CreateZone(zek::pdo::PageSize(), zek::pdo::PageSize(), true);
    zek::pdo::SetZoneName(z, "ZEKCoreZone");
    return z;
  }();
  return zone;
}

NSZone* ZEKZoneWithName(const zek::pdo::StringPtr& name) {
  // Several threads may ask at once: the table is guarded (made on first use).
  static std::mutex lock;
  static auto* zones = new Dictionary();  // lives as long as its zones: the process
  auto key = name ? name : zek::pdo::String::make(u"");
  // Held across look-up, creation and storing, so two threads asking for one new name cannot each
  // make a zone.
  std::lock_guard guard(lock);
  if (auto holder = As<_ZEKZoneHolder>(zones->objectForKey(key))) return holder->zone();
  size_t half = zek::pdo::PageSize() / 2;
  NSZone* z = zek::pdo::CreateZone(half, half, true);
  zek::pdo::SetZoneName(z, key->utf8());
  zones->setObject(std::make_shared<_ZEKZoneHolder>(z), key);
  return z;
}
