/*
 * Asks a user for name and password, has the server verify them, and shows styled messages. The
 * free functions work out colours, positions, captions and texts from their arguments, and the
 * control's methods combine them with the localised strings. ShowIdentityDialog repeats prompt and
 * verification until the entries are accepted or the user cancels, and clears its password buffers
 * on the way. The last accepted name is kept under a lock for GetLastUserName.
 */
#include <Kalvorn/IdentityDialog.h>

#include <Kalvorn/Registration.h>
#include <Kalvorn/Server.h>

#include <ui/identity_prompt.h>
#include <ui/notice.h>
#include <win32/field.h>
#include <win32/text.h>
#include <winuser.h>

#include <algorithm>

namespace kalvorn::dialog {

// Computes the lightness on a scale of 0 to 240 as the mean of the largest and smallest channel,
// rounded. White gives (510 * 240 + 255) / 510 = 240, and pure red gives 120.
int HlsLightness(COLORREF colour) {
  int r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  int high = std::max({r, g, b}), low = std::min({r, g, b});
  return ((high + low) * 240 + 255) / 510;
}

COLORREF CaptionTextColor(COLORREF schemeText, bool active, COLORREF inactiveCaptionText) {
  if (!active) return inactiveCaptionText;
  // Dark text is replaced by white on an active caption. Grey 95 has lightness 89 and turns white,
  // while grey 96 has 90 and is kept.
  return HlsLightness(schemeText) < 90 ? RGB(255, 255, 255) : schemeText;
}

// The low word is x and the high word is y, both signed, because screen coordinates can be
// negative. 0xFFF60064 unpacks to x = 100, y = -10.
Point CentrePoint(LONG packed) {
  auto bits = static_cast<uint32_t>(packed);
  return Point{static_cast<int16_t>(bits & 0xFFFF), static_cast<int16_t>(bits >> 16)};
}

// Halves are rounded down by integer division: a 301 by 200 window centred on (500, 400) starts at
// (350, 300).
Point CentredOrigin(LONG packedCentre, int width, int height) {
  Point c = CentrePoint(packedCentre);
  return Point{c.x - width / 2, c.y - height / 2};
}

int ButtonShift(int okBottom, int passwordFieldBottom) { return okBottom - passwordFieldBottom; }

// Known buttons map to the consecutive ids 209 to 216, and subtracting 209 gives the index into
// buttonLabels. The 0 for an unknown command has no such index, so test for it before subtracting.
UINT ButtonLabelId(int commandId) {
  switch (commandId) {
    case IDOK: return 209;
    case IDCANCEL: return 210;
    case IDYES: return 211;
    case IDNO: return 212;
    case 3: return 213;  // Abort
    case 4: return 214;  // Retry
    case 10: return 215;  // Try Again
    case 11: return 216;  // Continue
    default: return 0;
  }
}

// A null caption is treated as empty, so the result has at least the mark itself.
std::u16string MarkCaption(const OLECHAR* caption) {
  std::u16string marked = caption ? std::u16string(caption) : std::u16string();
  marked += u'@';
  return marked;
}

// Removes one mark only, so a caption that itself ends in the mark survives the round trip: "a@"
// becomes "a@@" and then "a@" again.
std::u16string UnmarkCaption(const std::u16string& marked) {
  if (marked.empty() || marked.back() != u'@') return marked;
  return marked.substr(0, marked.size() - 1);
}

// The password field gets the focus only when it is shown and the name is already filled in.
FocusField InitialFocus(bool userNameGiven, bool askPassword) {
  return userNameGiven && askPassword ? FocusField::Password : FocusField::UserName;
}

MessageLook MessageBoxLook(const tagSalDialogScheme& scheme, const DialogFont& systemCaptionFont, COLORREF windowText,
                           COLORREF buttonFace) {
  MessageLook look;
  // An empty face name means the caller gave no scheme, and then the system font and colours are
  // used together.
  if (scheme.wsFaceName_[0] != 0) {
    CVyKSalIdentityDlgCtrl::GetFontAndColorScheme(&scheme, &look.font, &look.background, &look.text);
    // A colour of 0 is read as not set, so a scheme cannot ask for a black background here.
    if (look.background == 0) look.background = buttonFace;
    if (look.text == 0) look.text = windowText;
  } else {
    look.font = systemCaptionFont;
    look.text = windowText;
    look.background = buttonFace;
  }
  return look;
}

FailureMessage FailureMessageFor(int kind, const std::u16string& userName, const KalvornResourceStrings& strings) {
  if (kind == 1) {
    // The user name fills the text's one %s (as text, never as a format).
    std::u16string text = strings.dlgNotSalUserFormat;
    // Only the first placeholder is replaced, and a text without one is left as it is. The length
    // limit below applies after the name is inserted, so a long name can push out the end of the
    // text.
    if (size_t at = text.find(u"%s"); at != std::u16string::npos) text.replace(at, 2, userName);
    if (text.size() > 256) text.resize(256);
    return {strings.notSalUserCaption, text};
  }
  if (kind == 2) return {strings.accountRefusedCaption, strings.accountRefusedText};
  return {strings.authFailedCaption, strings.authFailedText};
}

DialogFont SystemCaptionFont() { return DialogFont{u"Segoe UI", -12, 400}; }

int StyledMessageBox(const std::u16string& text, const OLECHAR* caption, UINT, const MessageLook&) {
  std::u16string marked;
  try {
    marked = MarkCaption(caption);
  } catch (const std::bad_alloc&) {
    return IDCANCEL;
  }
  // The box is recognised by its marked caption and shows it unmarked, with
  // the buttons labelled from the localised strings.
  auto strings = KalvornStrings();
  // An empty localised label falls back to "OK", so the button is not left blank.
  std::u16string ok = strings->buttonLabels[ButtonLabelId(IDOK) - 209];
  zek::ui::Notice notice{zek::Utf16ToUtf8(UnmarkCaption(marked)), zek::Utf16ToUtf8(text),
                         {zek::Utf16ToUtf8(ok.empty() ? u"OK" : ok)}};
  zek::ui::ShowNotice(notice);
  return IDOK;
}

}  // namespace kalvorn::dialog

using namespace kalvorn::dialog;

HRESULT WINAPI CVyKSalIdentityDlgCtrl::UpdateRegistry(BOOL bRegister) {
  return KalvornUpdateRegistry(CLSID_VyKSalIdentityDlgCtrlClass, bRegister);
}

STDMETHODIMP CVyKSalIdentityDlgCtrl::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualIID(riid, __uuidof(IVyKSalIdentityDlgCtrl)) ? S_OK : S_FALSE;
}

// Copies the scheme as it stands, with the face name cut to 31 characters. Replacing zero colours
// is left to MessageBoxLook. On a null argument none of the outputs is written.
HRESULT CVyKSalIdentityDlgCtrl::GetFontAndColorScheme(const tagSalDialogScheme* scheme, DialogFont* font,
                                                      COLORREF* background, COLORREF* text) {
  if (scheme == nullptr || font == nullptr || background == nullptr || text == nullptr) {
    if (CFenwithModuleBase* module = FenwithModule())
      module->TraceA(eCatError, "%s", "CVyKSalIdentityDlgCtrl::GetFontAndColorScheme: Invalid Paremter(s).");
    return E_INVALIDARG;
  }
  font->faceName = zek::FieldView(scheme->wsFaceName_).substr(0, 31);
  font->height = scheme->nFontHeight_;
  font->weight = scheme->nFontWeight_;
  *background = scheme->crBackground_;
  *text = scheme->crText_;
  return S_OK;
}

HRESULT CVyKSalIdentityDlgCtrl::GetLastUserName(BSTR* name) {
  if (name == nullptr) return E_POINTER;
  // The lock keeps the name from being changed by ShowIdentityDialog while it is copied. The
  // caller owns the returned string; an empty name still gives a non-null one, so null means that
  // memory ran out.
  util::CXMutexLock lock(m_csName);
  *name = ::SysAllocStringLen(m_lastUserName.data(), static_cast<UINT>(m_lastUserName.size()));
  return *name ? S_OK : E_OUTOFMEMORY;
}

// Returns S_OK once the server accepts the entries and S_FALSE when the user cancels. A refusal
// does not end the call, even when the error box is turned off.
STDMETHODIMP CVyKSalIdentityDlgCtrl::ShowIdentityDialog(SalDialogScheme iScheme, BSTR ibstrUserName, BSTR ibstrDomain,
                                                        IVyKSalUserCollection* ipUsers, CHAR icAskPassword,
                                                        CHAR icShowErrorBox) {
  DialogFont font;
  COLORREF background = 0, textColour = 0;
  GetFontAndColorScheme(&iScheme, &font, &background, &textColour);
  const MessageLook look{font, textColour, background};
  auto strings = KalvornStrings();
  bool askPassword = icAskPassword != 0;

  zek::ui::IdentityPrompt prompt;
  prompt.caption = zek::Utf16ToUtf8(zek::WideView(iScheme.bstrCaption_));
  prompt.prompt = zek::Utf16ToUtf8(askPassword ? strings->promptWithPassword : strings->promptWithoutPassword);
  prompt.user = zek::Utf16ToUtf8(zek::WideView(ibstrUserName));
  prompt.askPassword = askPassword;

  // The dialog stays open until the entries are verified or it is cancelled.
  for (;;) {
    zek::ui::IdentityAnswer answer = zek::ui::AskIdentity(prompt);
    if (!answer.ok) {
      // Anything typed before cancelling is wiped too, and the remembered name is cleared so that
      // GetLastUserName does not return an earlier user.
      std::fill(answer.password.begin(), answer.password.end(), '\0');
      util::CXMutexLock lock(m_csName);
      m_lastUserName.clear();
      return S_FALSE;
    }
    ATL::CComBSTR user(zek::Utf8ToUtf16(answer.user).c_str());
    if (!askPassword && !KalvornMaySkipPassword(std::u16string(zek::WideView(user.m_str)), KalvornCurrentWindowsUser())) {
      // Another account than the server's own was typed: its password is asked
      // for and checked, whatever the caller allowed.
      std::fill(answer.password.begin(), answer.password.end(), '\0');
      // Once raised, this stays set for the rest of the call, so typing the server's own account
      // on the next round does not remove the password field again.
      askPassword = true;
      prompt.askPassword = true;
      prompt.prompt = zek::Utf16ToUtf8(strings->promptWithPassword);
      prompt.user = answer.user;
      continue;
    }
    std::u16string wide = zek::Utf8ToUtf16(answer.password);
    ATL::CComBSTR password(static_cast<int>(wide.size()), wide.data());
    // The intermediate copies are cleared as soon as the BSTR exists. That last copy is needed for
    // the verification and is cleared right after it.
    std::fill(wide.begin(), wide.end(), u'\0');
    std::fill(answer.password.begin(), answer.password.end(), '\0');
    ATL::CComBSTR domain(ibstrDomain);

    int kind = 0;
    HRESULT hr = E_FAIL;
    // Without a server hr stays E_FAIL and kind stays 0, so the user sees the general
    // authentication failure message.
    if (CVyKSalServer* server = SalServer()) {
      ATL::CComPtr<IUnknown> verified;
      hr = server->VerifyPACSUser(user, domain, askPassword, password, reinterpret_cast<IUnknown*>(ipUsers),
                                  &verified, &kind);
    }
    if (password.m_str) std::fill(password.m_str, password.m_str + password.Length(), u'\0');
    // Only an exact S_OK accepts the user; another success code such as S_FALSE counts as a
    // refusal.
    if (hr == S_OK) {
      util::CXMutexLock lock(m_csName);
      m_lastUserName.assign(user.m_str ? user.m_str : u"", user.Length());
      return S_OK;
    }
    if (icShowErrorBox) {
      FailureMessage message = FailureMessageFor(kind, std::u16string(user.m_str ? user.m_str : u""), *strings);
      StyledMessageBox(message.text, message.caption.c_str(), MB_ICONERROR, look);
    }
    // The next round starts with the name just typed, so only the password has to be entered
    // again.
    prompt.user = answer.user;
  }
}

// The button result is dropped and the caller gets S_OK in either case. A null caption is replaced
// by an empty one.
STDMETHODIMP CVyKSalIdentityDlgCtrl::ShowMessageBox(SalDialogScheme iScheme, BSTR ibstrCaption, BSTR ibstrText) {
  MessageLook look = MessageBoxLook(iScheme, SystemCaptionFont(), kSystemWindowText, kSystemButtonFace);
  StyledMessageBox(std::u16string(zek::WideView(ibstrText)), ibstrCaption ? ibstrCaption : u"", MB_ICONERROR, look);
  return S_OK;
}
