#pragma once
// The object model the kits stand on. Objects are reference types held by
// std::shared_ptr (a null pointer is nil); a holder that must not own keeps a
// std::weak_ptr. Identity is pointer identity; `isEqual` and `hash` give value
// equality where a class defines it. An operation the kits call by its selector
// is a virtual here; one a class may not answer returns an empty std::optional.
//
// Text is UTF-16 (`String`); C texts at the edges are UTF-8.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zek::pdo {

class Object;
class String;
class Array;
class Dictionary;
using Id = std::shared_ptr<Object>;
using StringPtr = std::shared_ptr<String>;
using ArrayPtr = std::shared_ptr<Array>;
using DictionaryPtr = std::shared_ptr<Dictionary>;

class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object() = default;
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // The class name as the archive and descriptions know it.
  virtual std::string className() const { return "NSObject"; }
  // Identity unless a class compares values.
  virtual bool isEqual(const Object& other) const { return this == &other; }
  virtual uint32_t hash() const;
  virtual std::u16string description() const;
  // A copy: immutable values answer themselves.
  virtual Id copy() const { return self(); }
  // Ordering against another object: -1, 0, 1; empty when not answered.
  virtual std::optional<int> compare(const Object&) const { return std::nullopt; }

  // Messages by selector name ("treeNode:childrenNow:"), for the kits' clients
  // and delegates that answer only some messages. A class that answers one
  // overrides both; integers travel as Numbers. Performing a message the
  // receiver does not answer raises "NSInvalidArgumentException".
  virtual bool respondsToSelector(std::string_view selector) const;
  virtual Id performSelector(std::string_view selector, const std::vector<Id>& arguments);

  Id self() const { return std::const_pointer_cast<Object>(shared_from_this()); }
  std::string descriptionUtf8() const;
};

// Equality with nil handled: two nils are equal, nil and an object are not.
bool IsEqual(const Id& a, const Id& b);

// An exception of the runtime: a name, a reason and optional user information.
class Exception : public std::runtime_error {
 public:
  Exception(std::string name, std::string reason, DictionaryPtr userInfo = nullptr);
  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const DictionaryPtr& userInfo() const { return userInfo_; }

 private:
  std::string name_;
  std::string reason_;
  DictionaryPtr userInfo_;
};

// Immutable text in UTF-16 (a subclass may carry more, never other text).
class String : public Object {
 public:
  explicit String(std::u16string text) : text_(std::move(text)) {}
  static StringPtr make(std::u16string text) { return std::make_shared<String>(std::move(text)); }
  static StringPtr fromUtf8(std::string_view text);
  const std::u16string& text() const { return text_; }
  std::string utf8() const;
  size_t length() const { return text_.size(); }

  std::string className() const override { return "NSString"; }
  bool isEqual(const Object& other) const override;
  uint32_t hash() const override;
  std::u16string description() const override { return text_; }
  // Code-unit order, as the literal comparison.
  std::optional<int> compare(const Object& other) const override;

 private:
  std::u16string text_;
  // Computed on first use (texts never change); 0 means not yet.
  mutable std::atomic<uint32_t> hash_{0};
};

// A number: integer, floating or yes/no. Numbers compare by value whatever
// their kind (2 equals 2.0).
class Number final : public Object {
 public:
  enum class Kind { Integer, Float, Bool };
  explicit Number(int64_t v) : kind_(Kind::Integer), i_(v), d_(static_cast<double>(v)) {}
  explicit Number(double v) : kind_(Kind::Float), i_(Int64Of(v)), d_(v) {}
  static std::shared_ptr<Number> make(int64_t v) { return std::make_shared<Number>(v); }
  static std::shared_ptr<Number> makeDouble(double v) { return std::make_shared<Number>(v); }
  static std::shared_ptr<Number> makeBool(bool v);
  Kind kind() const { return kind_; }
  int64_t intValue() const { return i_; }
  double doubleValue() const { return d_; }
  bool boolValue() const { return kind_ == Kind::Float ? d_ != 0 : i_ != 0; }

  std::string className() const override { return "NSNumber"; }
  bool isEqual(const Object& other) const override;
  uint32_t hash() const override;
  std::u16string description() const override;
  std::optional<int> compare(const Object& other) const override;

 private:
  Number(Kind k, int64_t i, double d) : kind_(k), i_(i), d_(d) {}
  // The integer value of a float: a value past the range is undefined to cast
  // (a peer's or a file's 1e20 or inf), so it is clamped first; NaN is 0.
  static int64_t Int64Of(double v) {
    if (v != v) return 0;
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
  }
  Kind kind_;
  int64_t i_;
  double d_;
};

// Bytes: its own, or a stretch shared with another data object (no copy).
class Data final : public Object {
 public:
  explicit Data(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)), data_(bytes_.data()), size_(bytes_.size()) {}
  static std::shared_ptr<Data> make(std::vector<uint8_t> bytes) { return std::make_shared<Data>(std::move(bytes)); }
  // `length` bytes of `base` from `offset`, sharing its bytes (which it keeps
  // alive); "NSRangeException" past its end.
  static std::shared_ptr<Data> subdata(const std::shared_ptr<const Data>& base, size_t offset, size_t length);
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  // The bytes as a vector; a shared stretch copies its bytes out once, on first use.
  const std::vector<uint8_t>& bytes() const;
  std::string className() const override { return "NSData"; }
  bool isEqual(const Object& other) const override;
  uint32_t hash() const override;
  std::u16string description() const override;  // <0fa1 ...>

  struct Shared {};  // the tag of the sharing constructor
  Data(Shared, std::shared_ptr<const Data> base, const uint8_t* data, size_t size)
      : base_(std::move(base)), data_(data), size_(size) {}

 private:
  mutable std::vector<uint8_t> bytes_;
  std::shared_ptr<const Data> base_;  // the owner of shared bytes
  const uint8_t* data_;
  size_t size_;
  mutable std::once_flag copied_;
};

// An ordered list of objects (nil members are refused).
class Array final : public Object {
 public:
  Array() = default;
  explicit Array(std::vector<Id> items);
  static ArrayPtr make(std::vector<Id> items = {}) { return std::make_shared<Array>(std::move(items)); }
  size_t count() const { return items_.size(); }
  const Id& at(size_t i) const { return items_.at(i); }
  const std::vector<Id>& items() const { return items_; }
  void add(Id item);
  void insert(size_t at, Id item);
  void removeAt(size_t at) { items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at)); }
  void clear() { items_.clear(); }

  std::string className() const override { return "NSArray"; }
  bool isEqual(const Object& other) const override;
  // By the count and the first and last few members, a few levels down.
  uint32_t hash() const override;
  std::u16string description() const override;  // property-list text
  Id copy() const override { return make(items_); }

 private:
  std::vector<Id> items_;
};

// Keys and values by value equality of the keys (`isEqual`/`hash`). Keys are
// copied on insertion. Iteration order is unspecified; descriptions sort keys
// that order themselves.
class Dictionary final : public Object {
 public:
  static DictionaryPtr make() { return std::make_shared<Dictionary>(); }
  size_t count() const { return map_.size(); }
  Id objectForKey(const Id& key) const;
  Id objectForKey(std::u16string_view key) const;
  Id objectForKey(std::string_view utf8Key) const;
  void setObject(Id value, const Id& key);  // nil key or value refused
  void setObject(Id value, std::string_view utf8Key);
  // For a key nobody else holds (made for this insertion): kept as it is,
  // without the copy.
  void adoptObject(Id value, Id key);
  void reserve(size_t count) { map_.reserve(count); }
  void removeObjectForKey(const Id& key);
  std::vector<Id> allKeys() const;
  // Keys in description order (ordered keys sorted, the rest after them).
  std::vector<Id> sortedKeys() const;
  // Keys and values in that order, as they are held: a writer takes each
  // value from here, never by looking its key up again (a key need not find
  // itself: its contents may have changed since it was added).
  std::vector<std::pair<const Object*, const Object*>> sortedEntries() const;
  template <class F>
  void forEach(F&& f) const {
    for (auto& [k, v] : map_) f(k.key, v);
  }

  std::string className() const override { return "NSDictionary"; }
  bool isEqual(const Object& other) const override;
  // By the count, and the entries of a small dictionary a few levels down.
  uint32_t hash() const override;
  std::u16string description() const override;  // property-list text
  Id copy() const override;

 private:
  struct Key {
    Id key;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return k.key->hash(); }
  };
  struct KeyEq {
    bool operator()(const Key& a, const Key& b) const { return a.key->isEqual(*b.key); }
  };
  std::unordered_map<Key, Id, KeyHash, KeyEq> map_;
};

// A posted notification: a name, an object and user information.
class Notification final : public Object {
 public:
  Notification(StringPtr name, Id object, DictionaryPtr userInfo)
      : name_(std::move(name)), object_(std::move(object)), userInfo_(std::move(userInfo)) {}
  static std::shared_ptr<Notification> make(StringPtr name, Id object = nullptr, DictionaryPtr userInfo = nullptr) {
    return std::make_shared<Notification>(std::move(name), std::move(object), std::move(userInfo));
  }
  const StringPtr& name() const { return name_; }
  const Id& object() const { return object_; }
  const DictionaryPtr& userInfo() const { return userInfo_; }
  std::string className() const override { return "NSNotification"; }
  std::u16string description() const override;

 private:
  StringPtr name_;
  Id object_;
  DictionaryPtr userInfo_;
};

// Convenience makers and casts.
inline StringPtr Str(std::string_view utf8) { return String::fromUtf8(utf8); }
template <class T>
std::shared_ptr<T> As(const Id& o) {
  return std::dynamic_pointer_cast<T>(o);
}
// The hash of texts and bytes, keyed afresh by each process: never stored
// or sent.
uint32_t HashBytes(const void* p, size_t n);

}  // namespace zek::pdo
