// Keyed objects across destruction and subclasses.
#include <gtest/gtest.h>
#include <Fendral/ZEKKeyedObject.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zek::pdo;
using zek::fendral::KeySpaceOf;
using zek::fendral::ZEKKeyedObject;

class Base : public ZEKKeyedObject {
 public:
  Base() : ZEKKeyedObject(KeySpaceOf<Base>()) {}
 protected:
  // Lets a subclass pass its own key space up to ZEKKeyedObject; the public constructor would put
  // it in Base's.
  explicit Base(std::type_index space) : ZEKKeyedObject(space) {}
};
class OwnSpace : public Base {
 public:
  OwnSpace() : Base(KeySpaceOf<OwnSpace>()) {}
};
// The KeySpaceParent alias is the only difference in form from OwnSpace, and with it KeySpaceOf is
// expected to lead to Base's keys.
class SharedSpace : public Base {
 public:
  using KeySpaceParent = Base;
  SharedSpace() : Base(KeySpaceOf<SharedSpace>()) {}
};

TEST(ZEKKeyedObject, KeysAcrossCollisionsSubclassesAndDestruction) {
  EXPECT_EQ(ZEKKeyedObject::allKeyedInstances<Base>(), nullptr) << "nil, not an empty array";
  auto first = ZEKKeyedObject::makeWithKey<Base>(Str("k"));
  auto second = ZEKKeyedObject::makeWithKey<Base>(nullptr);
  try {
    second->setKey(Str("k"));
    ADD_FAILURE() << "no collision";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "ZEKKeyCollision");
  }
  // The refused setKey must leave second without a key, not half registered.
  EXPECT_EQ(second->key(), nullptr);
  EXPECT_EQ(ZEKKeyedObject::instanceWithKey<Base>(Str("k")), first);
  first->setKey(Str("k"));  // an equal copy: nothing
  EXPECT_EQ(ZEKKeyedObject::instanceWithKey<Base>(Str("k")), first);

  auto own = ZEKKeyedObject::makeWithKey<OwnSpace>(Str("k"));  // its own space
  EXPECT_EQ(ZEKKeyedObject::instanceWithKey<OwnSpace>(Str("k")), own);
  // Collides because first still holds "k" among Base's keys; own, under the same key, did not.
  EXPECT_THROW(ZEKKeyedObject::makeWithKey<SharedSpace>(Str("k")), Exception) << "shares Base's space";

  auto fresh = ZEKKeyedObject::makeWithNewKey<Base>();
  ASSERT_NE(fresh->key(), nullptr);
  // Counts first and fresh: second has no key yet, and own lies in another space.
  EXPECT_EQ(ZEKKeyedObject::allKeyedInstances<Base>()->count(), 2u);
  fresh.reset();
  first->setKey(Str("moved"));
  EXPECT_EQ(ZEKKeyedObject::instanceWithKey<Base>(Str("k")), nullptr);
  second->setKey(Str("k"));  // the old key is free again
  first.reset();
  EXPECT_EQ(ZEKKeyedObject::instanceWithKey<Base>(Str("moved")), nullptr);
  auto all = ZEKKeyedObject::allKeyedInstances<Base>();
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(all->count(), 1u);
  EXPECT_EQ(all->at(0), second);
  // Dropped before second, so that no reference held by the array can keep the object alive for
  // the last check.
  all.reset();
  second.reset();
  own.reset();
  EXPECT_EQ(ZEKKeyedObject::allKeyedInstances<Base>(), nullptr);
}

// Threads making, finding and dropping keyed objects at once: each finds its
// own under its key, and the registry ends empty.
TEST(ZEKKeyedObject, ThreadsKeyFindAndDropAtOnce) {
  constexpr int kEach = 2000;
  std::atomic<int> waiting{2}, lost{0};
  auto work = [&](int t) {
    // Start gate: each thread lowers the count from 2 and spins until it reaches 0, so both loops
    // overlap.
    --waiting;
    while (waiting > 0) std::this_thread::yield();
    std::vector<std::shared_ptr<Base>> made;
    for (int i = 0; i < kEach; ++i) {
      // The thread number keeps keys apart ("0:5" and "1:5"), so no collision may throw here.
      auto key = Str(std::to_string(t) + ":" + std::to_string(i));
      made.push_back(ZEKKeyedObject::makeWithKey<Base>(key));
      if (ZEKKeyedObject::instanceWithKey<Base>(key) != made.back()) ++lost;
      // At i = 1 this drops made[0], at i = 3 made[2]; the odd ones live until the vector ends
      // with the thread's work.
      if (i % 2) made[i - 1].reset();  // half of them go at once
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(ZEKKeyedObject::allKeyedInstances<Base>(), nullptr);
}

}  // namespace
