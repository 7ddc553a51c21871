// Archiving: a tag byte per object, little-endian fields.
#include <pdo/coder.h>

#include <map>
#include <mutex>

#include <win32/text.h>

namespace zek::pdo {

namespace {

// Arrays and dictionaries as keys of an archived dictionary are refused both
// ways: their hash looks at a few members only, so a peer could send keys that
// all fall into one bucket and hold the decoder for minutes.
bool IsContainer(const Object& o) {
  return dynamic_cast<const Array*>(&o) != nullptr || dynamic_cast<const Dictionary*>(&o) != nullptr;
}

// What decoding makes each object cost, charged against the archive's budget
// before it is made (an archive may make at most a bounded multiple of its
// size: kMaxArchiveGrowth). The object, its shared pointer's control block
// and the allocator's rounding of the two; payloads and slots come on top.
template <class T>
constexpr uint64_t kObjectCost = sizeof(T) + 48;
// A text's code units on the heap, past what the object holds in place.
uint64_t TextCost(uint64_t units) { return units < 8 ? 0 : (units + 1) * sizeof(char16_t) + 16; }
// One entry of a decoded dictionary: its node with the cached hash, its
// bucket, and room for the bucket table growing past it.
constexpr uint64_t kDictionaryEntryCost = 64 + 3 * sizeof(void*) + 16;
// An instance of a registered class: its fields are charged as they are
// decoded, the object itself is of a size the archive cannot tell.
constexpr uint64_t kInstanceCost = 256;

// Every archive the Encoder writes fits its budget: each object it can write,
// with its slot in the array holding it, costs at most kMaxArchiveGrowth times
// its smallest form on the wire (tag, then a 4-byte count for texts, data and
// collections; an integer's 8 bytes; a notification's empty name, nil object
// and nil information; a registered class's name of one unit and version).
constexpr uint64_t kSlot = sizeof(Id);
static_assert(kObjectCost<String> + kSlot <= kMaxArchiveGrowth * 5);
static_assert(kObjectCost<Number> + kSlot <= kMaxArchiveGrowth * 9);
static_assert(kObjectCost<Data> + kSlot <= kMaxArchiveGrowth * 5);
static_assert(kObjectCost<Array> + kSlot <= kMaxArchiveGrowth * 5);
static_assert(kObjectCost<Dictionary> + kSlot <= kMaxArchiveGrowth * 5);
static_assert(kObjectCost<Notification> + kObjectCost<String> + kSlot <= kMaxArchiveGrowth * 8);
static_assert(kInstanceCost + kSlot <= kMaxArchiveGrowth * 11);
// A dictionary's entries have distinct keys: at most two are yes/no values,
// every other key is at least an integer's 9 bytes or a text's 5, with a
// yes/no value of 2 after it.
static_assert(kDictionaryEntryCost + kObjectCost<String> <= kMaxArchiveGrowth * 7);
static_assert(kDictionaryEntryCost + kObjectCost<Number> <= kMaxArchiveGrowth * 11);

enum Tag : uint8_t {
  kNil = 0,
  kString = 1,
  kInteger = 2,
  kFloat = 3,
  kBool = 4,
  kData = 5,
  kArray = 6,
  kDictionary = 7,
  kNotification = 8,
  kInstance = 9,
};

// Each entry remembers which registration made it (0: one for the whole process).
struct Registry {
  std::mutex mu;
  uint64_t lastToken = 0;
  std::map<std::string, std::pair<uint64_t, DecodeFunction>> classes;
};
// Made by the first registration, so it outlives every registration object.
Registry& Classes() {
  static Registry r;
  return r;
}

uint64_t Register(const std::string& className, DecodeFunction make, bool scoped) {
  auto& r = Classes();
  std::lock_guard lock(r.mu);
  const uint64_t token = scoped ? ++r.lastToken : 0;
  r.classes[className] = {token, std::move(make)};
  return token;
}

}  // namespace

void RegisterCodingClass(const std::string& className, DecodeFunction make) {
  Register(className, std::move(make), false);
}

CodingClassRegistration::CodingClassRegistration(const std::string& className, DecodeFunction make)
    : className_(className), token_(Register(className, std::move(make), true)) {}

CodingClassRegistration::~CodingClassRegistration() {
  auto& r = Classes();
  DecodeFunction gone;  // destroyed after the lock is left
  std::lock_guard lock(r.mu);
  auto it = r.classes.find(className_);
  if (it == r.classes.end() || it->second.first != token_) return;
  gone = std::move(it->second.second);
  r.classes.erase(it);
}

void Encoder::encodeText(std::u16string_view text) {
  w_.Put(static_cast<uint32_t>(text.size()));
  w_.PutBytes(text.data(), text.size() * sizeof(char16_t));
}

void Encoder::encodeObject(const Id& o) {
  if (!o) {
    w_.Put(kNil);
    return;
  }
  if (++depth_ > kMaxCoderNesting) {
    --depth_;
    throw Exception("NSInvalidArgumentException", "Objects nested too deeply to archive");
  }
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  if (auto s = As<String>(o)) {
    w_.Put(kString);
    encodeText(s->text());
  } else if (auto n = As<Number>(o)) {
    switch (n->kind()) {
      case Number::Kind::Integer: w_.Put(kInteger); w_.Put(n->intValue()); break;
      case Number::Kind::Float: w_.Put(kFloat); w_.Put(n->doubleValue()); break;
      case Number::Kind::Bool: w_.Put(kBool); w_.Put(static_cast<uint8_t>(n->boolValue())); break;
    }
  } else if (auto d = As<Data>(o)) {
    w_.Put(kData);
    w_.Put(static_cast<uint32_t>(d->size()));
    w_.PutBytes(d->data(), d->size());
  } else if (auto a = As<Array>(o)) {
    w_.Put(kArray);
    w_.Put(static_cast<uint32_t>(a->count()));
    for (auto& item : a->items()) encodeObject(item);
  } else if (auto m = As<Dictionary>(o)) {
    w_.Put(kDictionary);
    w_.Put(static_cast<uint32_t>(m->count()));
    m->forEach([&](const Id& k, const Id& v) {
      if (IsContainer(*k)) throw Exception("NSInvalidArgumentException", "Dictionary keys that are collections cannot be archived");
      encodeObject(k);
      encodeObject(v);
    });
  } else if (auto note = As<Notification>(o)) {
    w_.Put(kNotification);
    encodeObject(note->name());
    encodeObject(note->object());
    encodeObject(note->userInfo());
  } else if (auto* c = dynamic_cast<const Coding*>(o.get())) {
    w_.Put(kInstance);
    encodeText(WidenLatin1(o->className()));
    w_.Put(c->classVersion());
    c->encodeWithCoder(*this);
  } else {
    throw Exception("NSInvalidArgumentException", "Class " + o->className() + " cannot be archived");
  }
}

void Decoder::Fail(const std::string& why) {
  r_.Fail();
  throw Exception("NSArchiverArchiveInconsistencyException", why);
}

void Decoder::charge(uint64_t bytes) {
  if (!r_.Charge(bytes)) Fail("The archive makes more objects than its size allows");
}

std::u16string Decoder::decodeText() {
  uint32_t n = 0;
  if (!r_.Get(&n) || !r_.CanHold(n, sizeof(char16_t))) Fail("Text runs past the end of the archive");
  charge(TextCost(n));
  std::u16string s(n, u'\0');
  r_.GetBytes(s.data(), n * sizeof(char16_t));
  return s;
}

int32_t Decoder::decodeInt32() {
  int32_t v = 0;
  if (!r_.Get(&v)) Fail("Integer runs past the end of the archive");
  return v;
}
int64_t Decoder::decodeInt64() {
  int64_t v = 0;
  if (!r_.Get(&v)) Fail("Integer runs past the end of the archive");
  return v;
}
double Decoder::decodeDouble() {
  double v = 0;
  if (!r_.Get(&v)) Fail("Number runs past the end of the archive");
  return v;
}
bool Decoder::decodeBool() {
  uint8_t v = 0;
  if (!r_.Get(&v) || v > 1) Fail("Bad yes/no value in the archive");
  return v != 0;
}

Id Decoder::decodeObject() {
  uint8_t tag = 0;
  if (!r_.Get(&tag)) Fail("Object runs past the end of the archive");
  if (tag == kNil) return nullptr;
  if (++depth_ > kMaxCoderNesting) Fail("Objects nested deeper than " + std::to_string(kMaxCoderNesting));
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  switch (tag) {
    case kString: {
      std::u16string text = decodeText();  // its code units charged there
      charge(kObjectCost<String>);
      return String::make(std::move(text));
    }
    case kInteger: charge(kObjectCost<Number>); return Number::make(decodeInt64());
    case kFloat: charge(kObjectCost<Number>); return Number::makeDouble(decodeDouble());
    case kBool: return Number::makeBool(decodeBool());  // one shared object each
    case kData: {
      uint32_t n = 0;
      if (!r_.Get(&n) || !r_.CanHold(n, 1)) Fail("Data runs past the end of the archive");
      charge(kObjectCost<Data> + n);
      std::vector<uint8_t> bytes(n);
      r_.GetBytes(bytes.data(), n);
      return Data::make(std::move(bytes));
    }
    case kArray: {
      uint32_t n = 0;
      if (!r_.Get(&n) || !r_.CanHold(n, 1)) Fail("Array runs past the end of the archive");
      charge(kObjectCost<Array> + uint64_t{n} * sizeof(Id));
      std::vector<Id> items;
      items.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        Id item = decodeObject();
        if (!item) Fail("Nil member of an archived array");
        items.push_back(std::move(item));
      }
      return Array::make(std::move(items));
    }
    case kDictionary: {
      uint32_t n = 0;
      if (!r_.Get(&n) || !r_.CanHold(n, 2)) Fail("Dictionary runs past the end of the archive");
      charge(kObjectCost<Dictionary>);
      auto d = Dictionary::make();
      for (uint32_t i = 0; i < n; ++i) {
        charge(kDictionaryEntryCost);
        Id k = decodeObject();
        Id v = decodeObject();
        if (!k || !v) Fail("Nil key or value of an archived dictionary");
        if (IsContainer(*k)) Fail("A collection as the key of an archived dictionary");
        d->setObject(std::move(v), k);
      }
      return d;
    }
    case kNotification: {
      charge(kObjectCost<Notification>);
      auto name = As<String>(decodeObject());
      Id object = decodeObject();
      Id info = decodeObject();
      if (!name || (info && !As<Dictionary>(info))) Fail("Bad archived notification");
      return Notification::make(std::move(name), std::move(object), As<Dictionary>(info));
    }
    case kInstance: {
      std::string name = Utf16ToUtf8(decodeText());
      uint32_t version = 0;
      if (!r_.Get(&version)) Fail("Class version runs past the end of the archive");
      DecodeFunction make;
      {
        auto& r = Classes();
        std::lock_guard lock(r.mu);
        auto it = r.classes.find(name);
        if (it != r.classes.end()) make = it->second.second;
      }
      if (!make) Fail("Class " + name + " is not known to this program");
      charge(kInstanceCost);
      return make(*this, version);
    }
    default: Fail("Unknown object tag " + std::to_string(tag));
  }
}

namespace {
uint64_t CostAt(const Id& o, int depth) {
  if (!o || depth > kMaxCoderNesting) return 0;
  if (auto* s = dynamic_cast<const String*>(o.get())) return kObjectCost<String> + TextCost(s->text().size());
  if (dynamic_cast<const Number*>(o.get())) return kObjectCost<Number>;
  if (auto* d = dynamic_cast<const Data*>(o.get())) return kObjectCost<Data> + d->span().size();
  if (auto* a = dynamic_cast<const Array*>(o.get())) {
    uint64_t cost = kObjectCost<Array> + uint64_t{a->count()} * sizeof(Id);
    for (const Id& item : a->items()) cost += CostAt(item, depth + 1);
    return cost;
  }
  if (auto* d = dynamic_cast<const Dictionary*>(o.get())) {
    uint64_t cost = kObjectCost<Dictionary>;
    d->forEach([&](const Id& k, const Id& v) { cost += kDictionaryEntryCost + CostAt(k, depth + 1) + CostAt(v, depth + 1); });
    return cost;
  }
  if (auto* n = dynamic_cast<const Notification*>(o.get()))
    return kObjectCost<Notification> + CostAt(n->name(), depth + 1) + CostAt(n->object(), depth + 1) +
           CostAt(n->userInfo(), depth + 1);
  return kInstanceCost;
}
}  // namespace

uint64_t MemoryCost(const Id& object) { return CostAt(object, 1); }

std::vector<std::byte> Archive(const Id& root) {
  Encoder e;
  e.encodeObject(root);
  return std::move(e.bytes());
}

Id Unarchive(std::span<const std::byte> bytes) {
  Decoder d(bytes);
  Id o = d.decodeObject();
  if (!d.atEnd()) throw Exception("NSArchiverArchiveInconsistencyException", "Bytes left after the archived object");
  return o;
}

}  // namespace zek::pdo
