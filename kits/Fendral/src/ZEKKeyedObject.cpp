// Keyed objects and their registry.
#include <Fendral/ZEKKeyedObject.h>
#include <Fendral/ZEKArrayPlus.h>
#include <pdo/process.h>

#include <mutex>
#include <unordered_map>

using namespace zek::pdo;

namespace zek::fendral {
namespace {

// The registry's lock: threads may make, find and drop keyed objects at once.
// Recursive, as a reference let go under it may end an object whose
// destructor takes its key out again.
std::recursive_mutex& RegistryLock() {
  static auto* m = new std::recursive_mutex;  // lives for the process
  return *m;
}
using Locked = std::lock_guard<std::recursive_mutex>;

// Key space -> key dictionary (key -> ZEKExtrinsicReference); never freed.
// With RegistryLock() held.
std::unordered_map<std::type_index, DictionaryPtr>& Master() {
  static auto* master = new std::unordered_map<std::type_index, DictionaryPtr>();
  return *master;
}

Dictionary& KeyDictionary(std::type_index space) {
  auto& slot = Master()[space];
  if (!slot) slot = Dictionary::make();
  return *slot;
}

}  // namespace

ZEKKeyedObject::~ZEKKeyedObject() {
  if (!key_) return;
  Locked lock(RegistryLock());
  KeyDictionary(space_).removeObjectForKey(key_);
}

void ZEKKeyedObject::setKey(const Id& key) {
  Locked lock(RegistryLock());  // the check for a collision and the change at once
  if (IsEqual(key, key_)) return;
  Dictionary& keys = KeyDictionary(space_);
  if (key && keys.objectForKey(key)) {
    throw Exception("ZEKKeyCollision",
                    className() + " key " + key->descriptionUtf8() + " conflicts with one already assigned.");
  }
  if (key_) keys.removeObjectForKey(key_);
  if (key) keys.setObject(ZEKExtrinsicReference::extrinsicReferenceForObject(self()), key);
  key_ = key;
}

Id ZEKKeyedObject::instanceWithKey(std::type_index space, const Id& key) {
  if (!key) return nullptr;
  Locked lock(RegistryLock());
  auto ref = As<ZEKExtrinsicReference>(KeyDictionary(space).objectForKey(key));
  return ref ? ref->object() : nullptr;
}

ArrayPtr ZEKKeyedObject::allKeyedInstances(std::type_index space) {
  std::vector<Id> refs;
  {
    Locked lock(RegistryLock());
    KeyDictionary(space).forEach([&](const Id&, const Id& v) { refs.push_back(v); });
  }
  static const Selector kObject = Selector::of("object", &ZEKExtrinsicReference::object);
  return arrayViaSelector(*Array::make(std::move(refs)), kObject);
}

StringPtr ZEKKeyedObject::newKeyWithUsedDictionary(std::type_index space) {
  Locked lock(RegistryLock());
  Dictionary& keys = KeyDictionary(space);
  for (;;) {
    auto key = Str(GloballyUniqueString());
    if (!keys.objectForKey(key)) return key;
  }
}

}  // namespace zek::fendral
