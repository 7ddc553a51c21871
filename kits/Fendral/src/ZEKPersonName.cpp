// Person names.
#include <Fendral/ZEKArrayPlus.h>
#include <Fendral/ZEKPersonName.h>
#include <Fendral/ZEKStringPlus.h>
#include <druvelle/bundle.h>
#include <druvelle/druvelle.h>

#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "text_util.h"

using namespace zek::pdo;

// Splits person names into first, middle, last, prefix and suffix, and puts them together again in
// seven styles. Parsing and case correction share the localized word tables in Tables, which are
// built once on first use. A parsed name gets its parts from newWithFullName, and its description
// is made on demand from the current style and cached until that style changes. The case methods
// leave the name as it is and return either the same object or a new one from makeLike.
#define FWARN(level, ...) tr_warning("Fendral", __LINE__, level, __VA_ARGS__)

namespace zek::fendral {
namespace {

using Pairs = std::vector<std::pair<const char*, const char*>>;

const Pairs kTitles = {
    {"DR", "Dr."}, {"MR", "Mr."}, {"MS", "Ms."}, {"MRS", "Mrs."}, {"MISS", "Miss"}, {"PVT", "Pvt."},
    {"PRIVATE", "Private"}, {"SGT", "Sgt."}, {"SERGEANT", "Sergeant"}, {"LT", "Lt."}, {"LIEUTENANT", "Lieutenant"},
    {"CAPT", "Capt."}, {"CAPTAIN", "Captain"}, {"MJR", "Mjr."}, {"MAJOR", "Major"}, {"COL", "Col."},
    {"COLONEL", "Colonel"}, {"GEN", "Gen."}, {"GENERAL", "General"}, {"NURSE", "Nurse"}, {"REV", "Rev."},
    {"REVEREND", "Reverend"}, {"HON", "Hon."}, {"SIR", "Sir"}, {"HRH", "H.R.H."}, {"PRES", "Pres."},
    {"PRESIDENT", "President"}, {"PROFESSOR", "Professor"}, {"PROFESSOR_ALT", "Prof."}, {"DOCTOR", "Doctor"},
    {"SISTER", "Sister"}, {"BROTHER", "Brother"}, {"MOTHER", "Mother"}, {"FATHER", "Father"}};
const Pairs kDegrees = {
    {"MD_ALT", "M.D."}, {"MD", "MD"}, {"RDMS_ALT", "R.D.M.S."}, {"RDMS", "RDMS"}, {"DDS_ALT", "D.D.S."},
    {"DDS", "DDS"}, {"RT_ALT", "R.T."}, {"RT", "RT"}, {"BS_ALT", "B.S."}, {"BS", "BS"}, {"BS_ALT2", "BSc"},
    {"BS_ALT3", "B.A.Sc."}, {"BA", "B.A."}, {"BA_ALT", "BA"}, {"BSC_ALT", "B.Sc."}, {"MS_ALT", "M.S."},
    {"MS", "MS"}, {"MSC_ALT", "M.Sc."}, {"MA", "MA"}, {"PHD_ALT", "Ph.D."}, {"PHD", "PhD"}, {"PHD_ALT2", "PhD."},
    {"PENG", "P.Eng."}, {"MBA", "M.B.A."}, {"MBA_ALT", "MBA"}, {"JR", "Jr."}, {"II", "II"}, {"III", "III"},
    {"IV", "IV"}, {"V", "V"}, {"VI", "VI"}, {"VII", "VII"}, {"VIII", "VIII"}, {"IX", "IX"}, {"KBE_ALT", "K.B.E."},
    {"KBE", "KBE"}, {"OBE_ALT", "O.B.E."}, {"OBE", "OBE"}};
const Pairs kParticles = {{"VON", "von"}, {"VAN", "van"}, {"DE", "de"}, {"LE", "le"}, {"MC", "Mc"}, {"MAC", "Mac"}};
// A row's position is the style number that stringForStyle and styleForString work with, so the
// rows must stay in the order of the styles in stringUsingStyle.
const Pairs kStyles = {{"BASIC_STYLE_EXAMPLE", "John Smith"},
                       {"FORMAL_STYLE_EXAMPLE", "Col. John Smith, M.D."},
                       {"SHORT_STYLE_EXAMPLE", "J. Smith"},
                       {"REVERSED_STYLE_EXAMPLE", "Smith, John"},
                       {"REVERSED_SHORT_STYLE_EXAMPLE", "Smith, J."},
                       {"SEMI_ANON_STYLE_EXAMPLE", "John S."},
                       {"FULL_STYLE_EXAMPLE", "John Laurence Smith"}};
// Names that begin with "Mc" by spelling only: isMcNameNeedingSpace turns them down, so "mchunu"
// becomes "Mchunu" and not "McHunu".
const char* const kMcExceptions[] = {"Mchadi", "Mchunu", "Mchaka", "Mchiba"};

struct Tables {
  ArrayPtr titles, degrees, particles, styles;
  static const Tables& get() {
    static const Tables t = [] {
      constexpr const char* kTable = "ZEKPersonName";
      // The key "MS" is both a title ("Ms.") and a degree ("MS"): its compiled-in
      // text is the title's; the degree table falls back to its own text.
      std::map<std::string, std::string> defaults;
      // emplace keeps the first text stored for a key, so the order of this list decides that the
      // titles win over the degrees.
      for (const Pairs* p : {&kTitles, &kDegrees, &kParticles, &kStyles})
        for (auto& [k, v] : *p) defaults.emplace(k, v);
      // The defaults must be in place before load runs, as it looks up each key in the bundle.
      ZEKCommonBundle().setDefaults(kTable, defaults);
      auto load = [&](const Pairs& pairs) {
        std::vector<Id> items;
        for (auto& [k, v] : pairs) {
          StringPtr s = ZEKCommonBundle().localizedString(kTable, k, v);
          // A compiled-in default of the other table does not count as a translation.
          if (s && s->utf8() == defaults[k] && defaults[k] != v) s = Str(v);
          items.push_back(s);
        }
        return Array::make(std::move(items));
      };
      return Tables{load(kTitles), load(kDegrees), load(kParticles), load(kStyles)};
    }();
    return t;
  }
};

// Read once by each new name in its constructor, so a change affects only names made later.
// Atomic, as threads may set it while others make names.
std::atomic<int32_t> gDefaultStyle{0};

bool Empty(const StringPtr& s) { return !s || s->length() == 0; }
StringPtr Match(const ArrayPtr& table, const StringPtr& word) {
  return As<String>(objectMatching(*table, word, kCaseInsensitiveSearch));
}

// Words of the text split at blanks and commas, empty ones dropped, with
// where each stands in the text.
struct Word {
  std::u16string text;
  size_t at;
};
// Since commas are dropped here, newWithFullName uses the recorded positions to look for them in
// the original text.
std::vector<Word> Words(const std::u16string& t) {
  std::vector<Word> out;
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && (t[i] == u' ' || t[i] == u',')) ++i;
    size_t start = i;
    while (i < t.size() && t[i] != u' ' && t[i] != u',') ++i;
    if (i > start) out.push_back({t.substr(start, i - start), start});
  }
  return out;
}
// Both ends are included: from 1 to 2 joins two words. An end past the list is cut to the last
// word.
StringPtr Join(const std::vector<Word>& w, size_t from, size_t to, std::u16string_view sep) {
  std::u16string out;
  for (size_t i = from; i <= to && i < w.size(); ++i) {
    if (i > from) out += sep;
    out += w[i].text;
  }
  return String::make(std::move(out));
}

// The word as a table entry: as written, or with "." appended.
StringPtr TableForm(const ArrayPtr& table, const std::u16string& word) {
  if (Match(table, String::make(word))) return String::make(word);
  if (Match(table, String::make(word + u"."))) return String::make(word + u".");
  return nullptr;
}

// Only blanks, tabs and line ends start a new word, so "anne-marie" becomes "Anne-marie";
// stringInStandardLastNameCase therefore splits at hyphens before calling this.
std::u16string Capitalized(std::u16string_view s) {
  std::u16string out;
  bool start = true;
  for (size_t i = 0; i < s.size();) {
    // A surrogate pair is taken as one character, since changing the case of half a pair would not
    // work.
    size_t next = i + ((s[i] >= 0xD800 && s[i] <= 0xDBFF && i + 1 < s.size()) ? 2 : 1);
    std::u16string_view ch = s.substr(i, next - i);
    bool blank = ch == u" " || ch == u"\t" || ch == u"\n" || ch == u"\r";
    out += blank ? std::u16string(ch) : start ? text::Upper(ch) : text::Lower(ch);
    start = blank;
    i = next;
  }
  return out;
}

// The text must not be empty, which callers check with Empty first. "John" gives "J.", and a
// leading surrogate pair is kept whole.
std::u16string Initial(const StringPtr& s) {
  const auto& t = s->text();
  size_t n = (t[0] >= 0xD800 && t[0] <= 0xDBFF && t.size() > 1) ? 2 : 1;
  return t.substr(0, n) + u".";
}

// Parts joined by `sep`, empty ones left out with their separator; nil when
// all are empty.
StringPtr JoinParts(std::initializer_list<std::u16string> parts, std::u16string_view sep = u" ") {
  std::u16string out;
  for (auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out.empty() ? nullptr : String::make(std::move(out));
}
// Turns nil into an empty string, which JoinParts then leaves out, so the style methods need no
// nil checks of their own.
std::u16string T(const StringPtr& s) { return s ? s->text() : std::u16string(); }

}  // namespace

// ---- Making ----

ZEKPersonName::ZEKPersonName(StringPtr first, StringPtr middle, StringPtr last, StringPtr prefix, StringPtr suffix)
    : first_(std::move(first)),
      middle_(std::move(middle)),
      last_(std::move(last)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      style_(gDefaultStyle.load()) {}

ZEKPersonNamePtr ZEKPersonName::newWithFirstName(StringPtr first, StringPtr middle, StringPtr last, StringPtr prefix,
                                                 StringPtr suffix) {
  return std::make_shared<ZEKPersonName>(std::move(first), std::move(middle), std::move(last), std::move(prefix),
                                         std::move(suffix));
}
ZEKPersonNamePtr ZEKPersonName::newWithFirstName(StringPtr first, StringPtr last, StringPtr prefix, StringPtr suffix) {
  return newWithFirstName(std::move(first), nullptr, std::move(last), std::move(prefix), std::move(suffix));
}
ZEKPersonNamePtr ZEKPersonName::newWithFirstName(StringPtr first, StringPtr last) {
  return newWithFirstName(std::move(first), nullptr, std::move(last), nullptr, nullptr);
}

// The new name starts with the class's default style, not with the style set on this one.
// ZEKMutablePersonName has its own makeLike so that the result is mutable too.
ZEKPersonNamePtr ZEKPersonName::makeLike(StringPtr first, StringPtr middle, StringPtr last, StringPtr prefix,
                                         StringPtr suffix) const {
  return std::make_shared<ZEKPersonName>(first, middle, last, prefix, suffix);
}
ZEKPersonNamePtr ZEKMutablePersonName::makeLike(StringPtr first, StringPtr middle, StringPtr last, StringPtr prefix,
                                                StringPtr suffix) const {
  return std::make_shared<ZEKMutablePersonName>(first, middle, last, prefix, suffix);
}

// Takes a name apart by its number of words. Nil or blank text gives a name with no parts, and the
// middle name is never set: further given names stay in the first name. "Col. John Smith, M.D."
// gives prefix "Col.", first "John", last "Smith" and suffix "M.D.".
ZEKPersonNamePtr ZEKPersonName::newWithFullName(const StringPtr& text) {
  const Tables& tables = Tables::get();
  StringPtr first, last, prefix, suffix;
  const std::u16string whole = T(text);
  std::vector<Word> w = Words(whole);
  const size_t n = w.size();
  if (n == 1) {
    last = text;
  } else if (n == 2) {
    // With two words no titles or degrees are looked for. "von Braun" is a last name as a whole,
    // "Smith, John" is reversed by its comma, and "John Smith" is taken in order.
    if (Match(tables.particles, String::make(w[0].text))) {
      last = text;
    } else if (whole.find(w[0].text + u",") != std::u16string::npos) {
      last = String::make(w[0].text), first = String::make(w[1].text);
    } else {
      first = String::make(w[0].text), last = String::make(w[1].text);
    }
  } else if (n >= 3) {
    // Titles from the front, degrees from the back; the scans stop at the ends
    // of the list and never take the same word.
    std::vector<std::u16string> titles, degrees;
    size_t lo = 0;
    while (lo < n) {
      StringPtr t = TableForm(tables.titles, w[lo].text);
      if (!t) break;
      titles.push_back(t->text());
      ++lo;
    }
    // Stopping at lo keeps a word already taken as a title from being taken again as a degree.
    size_t end = n;  // one past the last word not taken
    while (end > lo) {
      StringPtr d = TableForm(tables.degrees, w[end - 1].text);
      if (!d) break;
      // The scan runs backwards, so inserting at the front keeps the degrees in the order written.
      degrees.insert(degrees.begin(), d->text());
      --end;
    }
    if (!titles.empty()) {
      std::u16string p;
      for (auto& t : titles) p += (p.empty() ? u"" : u" ") + t;
      prefix = String::make(std::move(p));
    }
    if (!degrees.empty()) {
      std::u16string s;
      for (auto& d : degrees) s += (s.empty() ? u"" : u",") + d;
      suffix = String::make(std::move(s));
    }
    // False when titles and degrees used up all the words; first and last then stay nil.
    if (end > lo) {
      const size_t hi = end - 1;
      bool done = false;
      // Comma form: a comma between word lo and the first character of word i.
      for (size_t i = lo + 1; i <= hi && !done; ++i) {
        // The piece ends at the first character of word i, so the first comma found ends the last
        // name: "Smith, John Paul" gives last "Smith" and first "John Paul". A comma before a
        // degree lies beyond word hi and is not seen.
        if (whole.substr(w[lo].at, w[i].at - w[lo].at + 1).find(u',') != std::u16string::npos) {
          last = Join(w, lo, i - 1, u" ");
          first = Join(w, i, hi, u" ");
          done = true;
        }
      }
      if (!done) {
        if (lo == hi) {
          // A single word left over is the last name, as in "Dr. Smith MD". The first name is then
          // empty, not nil.
          first = String::make(u"");
          last = String::make(w[hi].text);
        } else {
          // The lowest particle, or word before a hyphen, starts the last name.
          auto start = static_cast<long>(hi);
          // Going down to lo + 1 leaves at least one word for the first name. In "Ludwig van der
          // Berg" the scan passes "der", stops start at "van", and the last name becomes "van der
          // Berg". In "Mary Smith - Jones" the hyphen moves start to "Smith".
          for (auto j = static_cast<long>(hi) - 1; j >= static_cast<long>(lo) + 1; --j) {
            const std::u16string& word = w[static_cast<size_t>(j)].text;
            if (Match(tables.particles, String::make(word))) {
              start = j;
            } else if (word == u"-" && j > static_cast<long>(lo) + 1) {
              start = j - 1;
              --j;  // go on from the word before the new start
            }
          }
          // start is at least lo + 1 here, so subtracting 1 cannot wrap below zero or fall before
          // word lo.
          first = Join(w, lo, static_cast<size_t>(start) - 1, u" ");
          last = Join(w, static_cast<size_t>(start), hi, u" ");
        }
      }
    }
  }
  return std::make_shared<ZEKPersonName>(first, nullptr, last, prefix, suffix);
}

// ---- Class settings and tables ----

int32_t ZEKPersonName::defaultStyle() { return gDefaultStyle.load(); }
void ZEKPersonName::setDefaultStyle(int32_t style) { gDefaultStyle.store(style); }
ArrayPtr ZEKPersonName::styleStrings() { return Array::make(Tables::get().styles->items()); }
StringPtr ZEKPersonName::stringForStyle(int32_t style) {
  const auto& s = Tables::get().styles;
  // The sign is tested before the cast to size_t, which would turn a negative style into a huge
  // index. Styles outside the table give nil.
  return style >= 0 && static_cast<size_t>(style) < s->count() ? As<String>(s->at(static_cast<size_t>(style)))
                                                               : nullptr;
}
// Needs an exact match with a table text. Nil or unknown text logs a warning and returns 0, the
// same value as for the first style.
int32_t ZEKPersonName::styleForString(const StringPtr& text) {
  const auto& s = Tables::get().styles;
  for (size_t i = 0; text && i < s->count(); ++i)
    if (s->at(i)->isEqual(*text)) return static_cast<int32_t>(i);
  FWARN(201, "No style string match found for %s", text ? text->utf8().c_str() : "(null)");
  return 0;
}
bool ZEKPersonName::isCommonPrefix(const StringPtr& word) { return Match(Tables::get().titles, word) != nullptr; }
bool ZEKPersonName::isCommonSuffix(const StringPtr& word) { return Match(Tables::get().degrees, word) != nullptr; }
bool ZEKPersonName::isCommonLastNamePrefix(const StringPtr& word) {
  return Match(Tables::get().particles, word) != nullptr;
}

StringPtr ZEKPersonName::stringInStandardFirstNameCase(const StringPtr& text) {
  return text ? String::make(Capitalized(text->text())) : nullptr;
}

bool ZEKPersonName::isMcNameNeedingSpace(const StringPtr& word) {
  // At least five characters are needed, so short words such as "Mc" or "Mcca" are left to the
  // other rules.
  if (!word || word->length() <= 4) return false;
  if (!hasCaseInsensitivePrefix(*word, *Str("mc")) || hasCaseInsensitivePrefix(*word, *Str("mc "))) return false;
  for (const char* e : kMcExceptions)
    if (text::CaseFoldedEqual(word->text(), Str(e)->text())) return false;
  return true;
}

// Works word by word, and within a word at each hyphen: "smith-jones" becomes "Smith-Jones" and
// "mcdonald" becomes "McDonald". Nil and empty text both give nil.
StringPtr ZEKPersonName::stringInStandardLastNameCase(const StringPtr& text) {
  if (Empty(text)) return nullptr;
  const Tables& tables = Tables::get();
  std::u16string out;
  const std::u16string& t = text->text();
  size_t index = 0;
  // The test allows at to equal the size, so a trailing blank yields one last empty word and is
  // kept in the result. After the last word at is size + 1, which ends the loop.
  for (size_t at = 0; at <= t.size(); ++index) {
    size_t end = t.find(u' ', at);
    if (end == std::u16string::npos) end = t.size();
    std::u16string word = t.substr(at, end - at);
    if (index > 0) out += u' ';
    if (word == u"-") {
      out += word;
    } else {
      for (size_t p = 0; p <= word.size();) {
        size_t dash = word.find(u'-', p);
        if (dash == std::u16string::npos) dash = word.size();
        auto piece = String::make(word.substr(p, dash - p));
        if (p > 0) out += u'-';
        // Degrees count only after the first word, so "smith iii" becomes "Smith III" while a
        // first word that looks like a degree is treated as a name.
        StringPtr m = index > 0 ? Match(tables.degrees, piece) : nullptr;
        if (!m) m = Match(tables.particles, piece);
        if (m)
          out += m->text();
        else if (isMcNameNeedingSpace(piece))
          out += u"Mc" + Capitalized(std::u16string_view(piece->text()).substr(2));
        else
          out += Capitalized(piece->text());
        // Same scheme as the outer loop: p steps past the hyphen, and past the end of the word
        // when there is none.
        p = dash + 1;
      }
    }
    at = end + 1;
  }
  return String::make(std::move(out));
}

// ---- Styles ----

void ZEKPersonName::setObjectDefaultStyle(int32_t style) {
  // The cached description was made in the old style, so it must go when the style changes.
  if (style != style_) style_ = style, dropDescription();
}

StringPtr ZEKPersonName::basicName() const { return JoinParts({T(first_), T(last_)}); }
StringPtr ZEKPersonName::formalName() const { return JoinParts({T(prefix_), T(first_), T(last_), T(suffix_)}); }
StringPtr ZEKPersonName::shortName() const {
  return JoinParts({Empty(first_) ? u"" : Initial(first_), T(last_)});
}
// The separator comes from JoinParts, so a name with only a last part gives "Smith" without a
// trailing comma.
StringPtr ZEKPersonName::reversedName() const { return JoinParts({T(last_), T(first_)}, u", "); }
StringPtr ZEKPersonName::reversedShortName() const {
  return JoinParts({T(last_), Empty(first_) ? u"" : Initial(first_)}, u", ");
}
StringPtr ZEKPersonName::semiAnonymousName() const {
  return JoinParts({T(first_), Empty(last_) ? u"" : Initial(last_)});
}
StringPtr ZEKPersonName::fullName() const { return JoinParts({T(first_), T(middle_), T(last_)}); }

StringPtr ZEKPersonName::stringUsingStyle(int32_t style) const {
  switch (style) {
    case Basic: return basicName();
    case Formal: return formalName();
    case Short: return shortName();
    case Reversed: return reversedName();
    case ReversedShort: return reversedShortName();
    case SemiAnonymous: return semiAnonymousName();
    case Full: return fullName();
    default: FWARN(201, "Invalid style value (%d) passed to stringUsingStyle:", style); return nullptr;
  }
}

std::u16string ZEKPersonName::description() const {
  // Filled on first use. If the style yields nil, for a name without usable parts or an invalid
  // style, nothing is cached, the next call tries again, and the text is empty.
  if (!description_) description_ = stringUsingStyle(style_);
  return T(description_);
}

// ---- Case ----

ZEKPersonNamePtr ZEKPersonName::personNameInStandardCase() const {
  const Tables& tables = Tables::get();
  bool changed = false;
  // Hands back the new part and notes whether it differs, so that an unchanged name need not be
  // made anew.
  auto step = [&](const StringPtr& from, StringPtr to) {
    if (!IsEqual(from, to)) changed = true;
    return to;
  };
  auto tableOrCapitalized = [&](const StringPtr& part, const ArrayPtr& table) -> StringPtr {
    if (!part) return nullptr;
    if (auto m = Match(table, part)) {
      // A table match counts as a change even when the text is the same, so a name with a known
      // title or degree always comes back as a new object.
      changed = true;
      return m;
    }
    return step(part, String::make(Capitalized(part->text())));
  };
  StringPtr first = first_ ? step(first_, stringInStandardFirstNameCase(first_)) : nullptr;
  // An empty last name is passed through as it is, since stringInStandardLastNameCase would turn
  // it into nil and count as a change.
  StringPtr last = last_ ? step(last_, Empty(last_) ? last_ : stringInStandardLastNameCase(last_)) : nullptr;
  StringPtr middle = middle_ ? step(middle_, String::make(Capitalized(middle_->text()))) : nullptr;
  StringPtr prefix = tableOrCapitalized(prefix_, tables.titles);
  StringPtr suffix = tableOrCapitalized(suffix_, tables.degrees);
  if (!changed) return std::static_pointer_cast<ZEKPersonName>(self());
  return makeLike(first, middle, last, prefix, suffix);
}

ZEKPersonNamePtr ZEKPersonName::personNameInUpperCase() const {
  bool changed = false;
  auto up = [&](const StringPtr& s) -> StringPtr {
    if (!s) return nullptr;
    auto u = String::make(text::Upper(s->text()));
    if (!u->isEqual(*s)) changed = true;
    return u;
  };
  StringPtr first = up(first_), middle = up(middle_), last = up(last_);
  if (!changed) return std::static_pointer_cast<ZEKPersonName>(self());
  // The prefix and suffix keep their case; only the three name parts are raised.
  return makeLike(first, middle, last, prefix_, suffix_);
}

// ---- Equality ----

bool ZEKPersonName::isEqual(const Object& other) const {
  if (this == &other) return true;
  // The cast accepts subclasses, so a mutable name can equal a plain one. The style is not
  // compared.
  auto* o = dynamic_cast<const ZEKPersonName*>(&other);
  return o && IsEqual(prefix_, o->prefix_) && IsEqual(suffix_, o->suffix_) && IsEqual(first_, o->first_) &&
         IsEqual(middle_, o->middle_) && IsEqual(last_, o->last_);
}

bool ZEKPersonName::isFirstLastNameEqual(const ZEKPersonName& o) const {
  return IsEqual(first_, o.first_) && IsEqual(last_, o.last_);
}

uint32_t ZEKPersonName::hash() const {
  uint32_t h = 0;
  // A plain sum, using the same five parts as isEqual, so equal names hash alike. Swapping first
  // and last gives the same hash, and isEqual then tells them apart.
  for (const StringPtr* p : {&prefix_, &first_, &middle_, &last_, &suffix_}) h += *p ? (*p)->hash() : 0;
  return h;
}

}  // namespace zek::fendral
