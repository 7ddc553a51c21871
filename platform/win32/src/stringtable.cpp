/*
 * Turns a text file of id=text lines into a map from 16-bit ids to UTF-16 strings. Load reads the
 * file up to a size limit and hands the text to Parse, which goes line by line and has Unescape
 * resolve the backslash pairs in each value. One bad line refuses the whole table, so no half-read
 * table reaches the caller.
 */
#include <win32/mediafile.h>
#include <win32/stringtable.h>
#include <win32/text.h>

#include <cerrno>

namespace zek {
namespace {

constexpr size_t kMaxTableBytes = 1 << 20;

// Nullopt for a backslash at the very end or before anything but n, t or a second backslash: a
// literal backslash has to be doubled.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<StringTable> StringTable::Parse(std::string_view text) {
  // Editors commonly save UTF-8 with a byte-order mark; it is no part of the
  // first line.
  constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  if (!IsValidUtf8(text)) return std::nullopt;
  StringTable table;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    // One to five characters before the first '=': the sum below then stays within 99999 and
    // cannot overflow. An id of 70000 passes here and falls to the range check after the loop.
    if (eq == 0 || eq == std::string_view::npos || eq > 5) return std::nullopt;
    uint32_t id = 0;
    for (char c : line.substr(0, eq)) {
      if (c < '0' || c > '9') return std::nullopt;
      id = id * 10 + static_cast<uint32_t>(c - '0');
    }
    if (id > 65535) return std::nullopt;
    auto value = Unescape(line.substr(eq + 1));
    if (!value) return std::nullopt;
    // An id given twice keeps the text of its later line.
    table.strings_[id] = Utf8ToUtf16(*value);
  }
  return table;
}

std::optional<StringTable> StringTable::Load(const std::string& path, std::error_code& ec) {
  ec.clear();
  // One byte past the limit tells a table that is too large.
  std::optional<std::string> text = ReadMediumFile(path, kMaxTableBytes + 1);
  if (!text) {
    ec = {errno, std::generic_category()};
    return std::nullopt;
  }
  if (text->size() > kMaxTableBytes) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  auto table = Parse(*text);
  if (!table) ec = std::make_error_code(std::errc::illegal_byte_sequence);
  return table;
}

std::optional<std::u16string> StringTable::Get(uint32_t id) const {
  auto it = strings_.find(id);
  if (it == strings_.end()) return std::nullopt;
  return it->second;
}

// Points into the table without a copy, so the result is good only while the table lives.
const std::u16string* StringTable::Find(uint32_t id) const {
  auto it = strings_.find(id);
  return it == strings_.end() ? nullptr : &it->second;
}

}  // namespace zek
