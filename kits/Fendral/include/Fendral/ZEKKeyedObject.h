#pragma once
// Objects registered under a key unique within their class's key space, found
// again by key and listed while they live. The registry never owns an instance:
// it holds a weak reference, and an instance leaves it when destroyed.
//
// Every class has its own key space; a class that shares its superclass's
// declares `using KeySpaceParent = Superclass;`. Instances are made with
// `makeWithKey`/`makeWithNewKey` (a key needs the finished shared object).
// The registry may be used from any thread (one lock guards it).
#include <Fendral/Fendral.h>
#include <pdo/object.h>

#include <memory>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace zek::fendral {

// Refers to an object without owning it; nil once the object has gone.
class FENDRAL_API ZEKExtrinsicReference final : public pdo::Object {
 public:
  explicit ZEKExtrinsicReference(const pdo::Id& object) : object_(object) {}
  static std::shared_ptr<ZEKExtrinsicReference> extrinsicReferenceForObject(const pdo::Id& object) {
    return std::make_shared<ZEKExtrinsicReference>(object);
  }
  void setObject(const pdo::Id& object) { object_ = object; }
  pdo::Id object() const { return object_.lock(); }
  std::string className() const override { return "ZEKExtrinsicReference"; }

 private:
  std::weak_ptr<pdo::Object> object_;
};

// The key space of class T: its own unless it names a KeySpaceParent.
template <class T>
std::type_index KeySpaceOf() {
  if constexpr (requires { typename T::KeySpaceParent; })
    return KeySpaceOf<typename T::KeySpaceParent>();
  else
    return std::type_index(typeid(T));
}

class FENDRAL_API ZEKKeyedObject : public pdo::Object {
 public:
  ~ZEKKeyedObject() override;

  const pdo::Id& key() const { return key_; }
  // Nothing for the current key or an equal one; "ZEKKeyCollision" for a key
  // another instance of the key space holds; nil unregisters.
  void setKey(const pdo::Id& key);

  std::string className() const override { return "ZEKKeyedObject"; }

  // ---- Class operations, by key space ----
  static pdo::Id instanceWithKey(std::type_index space, const pdo::Id& key);
  // Live instances in the key dictionary's order; nil when there is none.
  static pdo::ArrayPtr allKeyedInstances(std::type_index space);
  // A globally unique string not yet used as a key of the space.
  static pdo::StringPtr newKeyWithUsedDictionary(std::type_index space);

  template <class T>
  static std::shared_ptr<T> instanceWithKey(const pdo::Id& key) {
    return std::dynamic_pointer_cast<T>(instanceWithKey(KeySpaceOf<T>(), key));
  }
  template <class T>
  static pdo::ArrayPtr allKeyedInstances() {
    return allKeyedInstances(KeySpaceOf<T>());
  }
  // A new instance of T (constructed from args) registered under key (nil: not registered).
  template <class T, class... A>
  static std::shared_ptr<T> makeWithKey(const pdo::Id& key, A&&... args) {
    auto made = std::make_shared<T>(std::forward<A>(args)...);
    if (key) made->setKey(key);
    return made;
  }
  template <class T, class... A>
  static std::shared_ptr<T> makeWithNewKey(A&&... args) {
    return makeWithKey<T>(newKeyWithUsedDictionary(KeySpaceOf<T>()), std::forward<A>(args)...);
  }

 protected:
  // Subclasses pass KeySpaceOf<their class>().
  explicit ZEKKeyedObject(std::type_index space) : space_(space) {}

 private:
  std::type_index space_;
  pdo::Id key_;
};

}  // namespace zek::fendral
