// Base values of the runtime.
#include <pdo/object.h>
#include <pdo/plist.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include <win32/text.h>

namespace zek::pdo {

namespace {
// A key drawn afresh by each process: keys a peer sends cannot be chosen to
// share one hash (as they can for any fixed hash), so a dictionary it fills
// stays spread over its table.
struct HashKey {
  uint64_t k0, k1;
};
const HashKey& ProcessHashKey() {
  static const HashKey key = [] {
    std::random_device rd;
    auto word = [&] { return (static_cast<uint64_t>(rd()) << 32) ^ rd(); };
    uint64_t k0 = word();
    return HashKey{k0, word()};
  }();
  return key;
}
uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
}  // namespace

// SipHash-1-3 under the process's key, folded to 32 bits.
uint32_t HashBytes(const void* p, size_t n) {
  const HashKey& k = ProcessHashKey();
  uint64_t v0 = k.k0 ^ 0x736f6d6570736575ull, v1 = k.k1 ^ 0x646f72616e646f6dull;
  uint64_t v2 = k.k0 ^ 0x6c7967656e657261ull, v3 = k.k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1, v1 = Rotl(v1, 13), v1 ^= v0, v0 = Rotl(v0, 32);
    v2 += v3, v3 = Rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = Rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = Rotl(v1, 17), v1 ^= v2, v2 = Rotl(v2, 32);
  };
  auto* b = static_cast<const uint8_t*>(p);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m;
    std::memcpy(&m, b + i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (size_t j = 0; i + j < n; ++j) last |= static_cast<uint64_t>(b[i + j]) << (8 * j);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  uint64_t h = v0 ^ v1 ^ v2 ^ v3;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

uint32_t Object::hash() const {
  auto v = reinterpret_cast<uintptr_t>(this);
  return static_cast<uint32_t>(v ^ (v >> 32));
}

std::u16string Object::description() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "<%s: %p>", className().c_str(), static_cast<const void*>(this));
  return WidenLatin1(buf);
}

bool Object::respondsToSelector(std::string_view) const { return false; }

Id Object::performSelector(std::string_view selector, const std::vector<Id>&) {
  throw Exception("NSInvalidArgumentException",
                  className() + " does not recognize selector " + std::string(selector));
}

std::string Object::descriptionUtf8() const { return Utf16ToUtf8(description()); }

bool IsEqual(const Id& a, const Id& b) {
  if (!a || !b) return !a && !b;
  return a == b || a->isEqual(*b);
}

Exception::Exception(std::string name, std::string reason, DictionaryPtr userInfo)
    : std::runtime_error(name + ": " + reason),
      name_(std::move(name)),
      reason_(std::move(reason)),
      userInfo_(std::move(userInfo)) {}

StringPtr String::fromUtf8(std::string_view text) { return make(Utf8ToUtf16(text)); }
std::string String::utf8() const { return Utf16ToUtf8(text_); }

bool String::isEqual(const Object& other) const {
  auto* s = dynamic_cast<const String*>(&other);
  return s != nullptr && s->text_ == text_;
}
uint32_t String::hash() const {
  uint32_t h = hash_.load(std::memory_order_relaxed);
  if (h == 0) {
    h = HashBytes(text_.data(), text_.size() * sizeof(char16_t)) | 1u;  // never 0
    hash_.store(h, std::memory_order_relaxed);
  }
  return h;
}
std::optional<int> String::compare(const Object& other) const {
  auto* s = dynamic_cast<const String*>(&other);
  if (s == nullptr) return std::nullopt;
  int c = text_.compare(s->text_);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::shared_ptr<Number> Number::makeBool(bool v) {
  // Two objects for the process: a yes/no value is immutable, and an archive
  // of many of them then costs a slot each, not an object each.
  // They outlive the statics, for threads that run while the process ends.
  static const auto* const kNo = new std::shared_ptr<Number>(new Number(Kind::Bool, 0, 0.0));
  static const auto* const kYes = new std::shared_ptr<Number>(new Number(Kind::Bool, 1, 1.0));
  return v ? *kYes : *kNo;
}

namespace {
// Exact comparison of an integer and a double, without rounding the integer.
int CompareIntDouble(int64_t i, double d) {
  if (std::isnan(d)) return -1;
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  double fl = std::floor(d);
  auto di = static_cast<int64_t>(fl);
  if (i != di) return i < di ? -1 : 1;
  return fl == d ? 0 : -1;
}
}  // namespace

std::optional<int> Number::compare(const Object& other) const {
  auto* n = dynamic_cast<const Number*>(&other);
  if (n == nullptr) return std::nullopt;
  bool af = kind_ == Kind::Float, bf = n->kind_ == Kind::Float;
  if (!af && !bf) return i_ < n->i_ ? -1 : i_ > n->i_ ? 1 : 0;
  if (af && bf) {
    // NaN equals NaN (a value is equal to itself, so it can be a key) and
    // orders after every other number, as against integers below.
    bool an = std::isnan(d_), bn = std::isnan(n->d_);
    if (an || bn) return an == bn ? 0 : an ? 1 : -1;
    return d_ < n->d_ ? -1 : d_ > n->d_ ? 1 : 0;
  }
  if (!af) return CompareIntDouble(i_, n->d_);
  return -CompareIntDouble(n->i_, d_);
}

bool Number::isEqual(const Object& other) const {
  auto c = compare(other);
  return c && *c == 0;
}

uint32_t Number::hash() const {
  // Integral values hash as integers whatever their kind, so 2 and 2.0 agree:
  // every double that equals an int64 (up to -2^63 itself) is one of them.
  if (kind_ != Kind::Float ||
      (std::floor(d_) == d_ && d_ >= -9223372036854775808.0 && d_ < 9223372036854775808.0)) {
    int64_t v = kind_ == Kind::Float ? static_cast<int64_t>(d_) : i_;
    return HashBytes(&v, sizeof v);
  }
  if (std::isnan(d_)) return 0x7ff80000u;  // NaNs are equal whatever their bits
  return HashBytes(&d_, sizeof d_);
}

std::u16string Number::description() const {
  char buf[40];
  if (kind_ == Kind::Float) {
    auto r = std::to_chars(buf, buf + sizeof buf, d_);
    return WidenLatin1(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }
  auto r = std::to_chars(buf, buf + sizeof buf, i_);
  return WidenLatin1(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

std::shared_ptr<Data> Data::subdata(const std::shared_ptr<const Data>& base, size_t offset, size_t length) {
  if (!base || offset > base->size_ || length > base->size_ - offset)
    throw Exception("NSRangeException", "Range {" + std::to_string(offset) + ", " + std::to_string(length) +
                                            "} out of bounds; length " + std::to_string(base ? base->size_ : 0));
  // A stretch of a stretch shares the owner's bytes.
  std::shared_ptr<const Data> owner = base->base_ ? base->base_ : base;
  return std::make_shared<Data>(Shared{}, std::move(owner), base->data_ + offset, length);
}
const std::vector<uint8_t>& Data::bytes() const {
  if (base_) std::call_once(copied_, [this] { bytes_.assign(data_, data_ + size_); });
  return bytes_;
}
bool Data::isEqual(const Object& other) const {
  auto* d = dynamic_cast<const Data*>(&other);
  return d != nullptr && d->size_ == size_ && (size_ == 0 || std::memcmp(d->data_, data_, size_) == 0);
}
uint32_t Data::hash() const { return HashBytes(data_, size_); }
std::u16string Data::description() const { return Utf8ToUtf16(PropertyListText(*this)); }

namespace {
// Containers hash by their content, but only so many members and levels down,
// so that a hash costs little whatever a container holds (itself, even) and
// distinct keys alike in their counts still spread over a table.
constexpr int kHashedLevels = 3;
constexpr size_t kHashedMembers = 8;  // an array's first and last four; a dictionary's entries up to this many
thread_local int t_hashLevel = 0;

uint32_t MixHash(uint32_t h, uint32_t v) {
  h ^= v + 0x9e3779b9u + (h << 6) + (h >> 2);
  return h;
}

// Counts the levels of containers being hashed on this thread.
struct HashLevel {
  HashLevel() { ++t_hashLevel; }
  ~HashLevel() { --t_hashLevel; }
  HashLevel(const HashLevel&) = delete;
  HashLevel& operator=(const HashLevel&) = delete;
};
}  // namespace

Array::Array(std::vector<Id> items) : items_(std::move(items)) {
  if (std::any_of(items_.begin(), items_.end(), [](const Id& o) { return !o; }))
    throw Exception("NSInvalidArgumentException", "Tried to add nil to an array");
}
void Array::add(Id item) {
  if (!item) throw Exception("NSInvalidArgumentException", "Tried to add nil to an array");
  items_.push_back(std::move(item));
}
void Array::insert(size_t at, Id item) {
  if (!item) throw Exception("NSInvalidArgumentException", "Tried to add nil to an array");
  if (at > items_.size()) throw Exception("NSRangeException", "Index out of range");
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
}
bool Array::isEqual(const Object& other) const {
  auto* a = dynamic_cast<const Array*>(&other);
  if (a == nullptr || a->items_.size() != items_.size()) return false;
  for (size_t i = 0; i < items_.size(); ++i)
    if (!IsEqual(items_[i], a->items_[i])) return false;
  return true;
}
uint32_t Array::hash() const {
  const size_t n = items_.size();
  uint32_t h = MixHash(0x41u, static_cast<uint32_t>(n));
  if (t_hashLevel >= kHashedLevels) return h;
  HashLevel level;
  const size_t ends = kHashedMembers / 2;
  for (size_t i = 0; i < n; ++i) {
    if (i == ends && n > kHashedMembers) i = n - ends;
    h = MixHash(h, items_[i]->hash());
  }
  return h;
}
std::u16string Array::description() const { return Utf8ToUtf16(PropertyListText(*this)); }

Id Dictionary::objectForKey(const Id& key) const {
  if (!key) return nullptr;
  auto it = map_.find(Key{key});
  return it == map_.end() ? nullptr : it->second;
}
Id Dictionary::objectForKey(std::u16string_view key) const { return objectForKey(String::make(std::u16string(key))); }
Id Dictionary::objectForKey(std::string_view utf8Key) const { return objectForKey(String::fromUtf8(utf8Key)); }

void Dictionary::setObject(Id value, const Id& key) {
  if (!key) throw Exception("NSInvalidArgumentException", "Tried to add a nil key to a dictionary");
  if (!value) throw Exception("NSInvalidArgumentException", "Tried to add a nil value to a dictionary");
  Id k = key->copy();
  auto it = map_.find(Key{k});
  if (it != map_.end())
    it->second = std::move(value);
  else
    map_.emplace(Key{std::move(k)}, std::move(value));
}
void Dictionary::adoptObject(Id value, Id key) {
  if (!key) throw Exception("NSInvalidArgumentException", "Tried to add a nil key to a dictionary");
  if (!value) throw Exception("NSInvalidArgumentException", "Tried to add a nil value to a dictionary");
  auto [it, added] = map_.try_emplace(Key{std::move(key)}, value);
  if (!added) it->second = std::move(value);
}
void Dictionary::setObject(Id value, std::string_view utf8Key) { setObject(std::move(value), String::fromUtf8(utf8Key)); }
void Dictionary::removeObjectForKey(const Id& key) {
  if (key) map_.erase(Key{key});
}

std::vector<Id> Dictionary::allKeys() const {
  std::vector<Id> keys;
  keys.reserve(map_.size());
  for (auto& [k, v] : map_) keys.push_back(k.key);
  return keys;
}

std::vector<std::pair<const Object*, const Object*>> Dictionary::sortedEntries() const {
  std::vector<std::pair<const Object*, const Object*>> entries;
  entries.reserve(map_.size());
  bool texts = true;
  for (auto& [k, v] : map_) {
    entries.emplace_back(k.key.get(), v.get());
    texts = texts && dynamic_cast<const String*>(k.key.get()) != nullptr;
  }
  // Texts only (the usual case): in code-unit order without the general compare.
  if (texts) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return static_cast<const String*>(a.first)->text() < static_cast<const String*>(b.first)->text();
    });
    return entries;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& ea, const auto& eb) {
    const Object& a = *ea.first;
    const Object& b = *eb.first;
    auto c = a.compare(b);
    if (c) return *c < 0;
    return a.compare(a).has_value() && !b.compare(b).has_value();
  });
  return entries;
}

std::vector<Id> Dictionary::sortedKeys() const {
  std::vector<Id> keys;
  keys.reserve(map_.size());
  for (const auto& [k, v] : sortedEntries()) keys.push_back(k->self());
  return keys;
}

bool Dictionary::isEqual(const Object& other) const {
  auto* d = dynamic_cast<const Dictionary*>(&other);
  if (d == nullptr || d->map_.size() != map_.size()) return false;
  for (auto& [k, v] : map_)
    if (!IsEqual(v, d->objectForKey(k.key))) return false;
  return true;
}

uint32_t Dictionary::hash() const {
  uint32_t h = MixHash(0x44u, static_cast<uint32_t>(map_.size()));
  // Entries come in no fixed order: all of them or none, summed.
  if (t_hashLevel >= kHashedLevels || map_.size() > kHashedMembers) return h;
  HashLevel level;
  uint32_t sum = 0;
  for (auto& [k, v] : map_) sum += MixHash(k.key->hash(), v->hash());
  return MixHash(h, sum);
}

std::u16string Dictionary::description() const { return Utf8ToUtf16(PropertyListText(*this)); }

Id Dictionary::copy() const {
  auto d = make();
  d->map_ = map_;
  return d;
}

std::u16string Notification::description() const {
  std::u16string s = u"NSNotification {name = " + (name_ ? name_->text() : u"(nil)");
  if (object_) s += u"; object = " + object_->description();
  if (userInfo_) s += u"; userInfo = " + userInfo_->description();
  return s + u"}";
}

}  // namespace zek::pdo
