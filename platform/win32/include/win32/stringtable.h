#pragma once
// Text string tables in place of resource-only libraries: localised strings are
// loaded as data from a UTF-8 text file, never as code. One entry per line:
//   <id>=<text>
// ids are decimal (0 to 65535); in the text, \n, \t and \\ stand for a line feed,
// a tab and a backslash. Blank lines and lines starting with # are ignored.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace zek {

class StringTable {
 public:
  // Reads a table; a missing file, a malformed line, invalid UTF-8 or a file of
  // more than 1 MiB gives nothing and the reason in ec.
  static std::optional<StringTable> Load(const std::string& path, std::error_code& ec);
  // Parses the text of a table; nothing when a line is malformed.
  static std::optional<StringTable> Parse(std::string_view text);

  // The string of an id, or nothing when the table has none.
  std::optional<std::u16string> Get(uint32_t id) const;
  // The table's own string of an id (lives as long as the table), or null.
  const std::u16string* Find(uint32_t id) const;
  size_t size() const { return strings_.size(); }

 private:
  std::map<uint32_t, std::u16string> strings_;
};

}  // namespace zek
