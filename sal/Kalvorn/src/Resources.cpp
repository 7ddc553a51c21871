/*
 * Turns a three-letter language folder into a string table and publishes the texts the rest of the
 * program reads. LoadResourceDll finds and parses the table, LoadResourceStrings copies the needed
 * entries into a fresh KalvornResourceStrings, and KalvornStrings hands out the current set. A set
 * is swapped in whole and never edited once published, so a reader keeps a consistent one.
 */
#include <Kalvorn/Resources.h>

#include <win32/text.h>

#include <system_error>

namespace {

// Starts as an empty set, not null, so KalvornStrings can be used before a table is loaded.
std::shared_ptr<const KalvornResourceStrings> g_strings = std::make_shared<const KalvornResourceStrings>();

bool IsLanguageCode(const OLECHAR* text, UINT length) {
  if (length != 3) return false;
  for (UINT i = 0; i < 3; ++i) {
    char16_t c = text[i];
    if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const KalvornResourceStrings> KalvornStrings() { return std::atomic_load(&g_strings); }

void LoadResourceStrings(const KalvornResourceInstance& instance) {
  // Without a table the texts published earlier stay in force.
  if (!instance) return;
  auto text = [&](uint32_t id) { return instance->Get(id).value_or(std::u16string()); };
  auto strings = std::make_shared<KalvornResourceStrings>();
  strings->notSalUserFormat = text(103);
  strings->dlgNotSalUserFormat = text(106);
  strings->accountRefusedText = text(104);
  strings->authFailedText = text(105);
  strings->notSalUserCaption = text(108);
  strings->authFailedCaption = text(107);
  strings->accountRefusedCaption = text(109);
  strings->promptWithPassword = text(101);
  strings->promptWithoutPassword = text(102);
  // Ids 209 to 216 fill labels 0 to 7; an id the table lacks gives an empty text.
  for (uint32_t i = 0; i < 8; ++i) strings->buttonLabels[i] = text(209 + i);
  std::atomic_store(&g_strings, std::shared_ptr<const KalvornResourceStrings>(std::move(strings)));
}

// Takes ownership of folder and frees it. An empty result means no table was loaded.
KalvornResourceInstance LoadResourceDll(BSTR folder) {
  KalvornResourceInstance result;
  UINT length = ::SysStringLen(folder);
  // Only a language code names a folder, and only one beside the program: a
  // text from a medium never picks a path of its own.
  if (folder == nullptr || !IsLanguageCode(folder, length)) {
    FenwithModule()->TraceW(eCatError, u"CVyKSalServer::LoadResourceDll: Failed to load the resource dll.");
  } else {
    std::u16string code(folder, length);
    for (char16_t& c : code)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);  // language folders are upper case
    std::u16string path = KalvornProgramFolder() + u"/" + code + u"/KalvornLOC.txt";
    if (auto utf8 = zek::Utf16ToUtf8Exact(path)) {
      std::error_code ec;
      if (auto table = zek::StringTable::Load(*utf8, ec))
        result = std::make_shared<const zek::StringTable>(std::move(*table));
    }
  }
  ::SysFreeString(folder);
  return result;
}
