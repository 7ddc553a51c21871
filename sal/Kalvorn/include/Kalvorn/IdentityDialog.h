#pragma once
// The identity dialog control: the login dialog (user name, optionally a
// password, OK and Cancel) and the styled failure message box that the
// authentication worker shows. There is no screen: the dialog goes to the
// identity prompt port (<ui/identity_prompt.h>) and the message box to the
// notice port (<ui/notice.h>). What remains of the dialog's look are the pure
// rules below (font and colours from the client's scheme, the caption text
// colour, the centring, the shift of the buttons when the password row is
// hidden, button labels, the message box's caption marker).
//
// OK runs the server's VerifyPACSUser; a failure keeps the dialog open (and,
// when asked, shows the failure as a notice). A dialog opened without the
// password field asks for the password after all when the name typed is not
// the server's own account (KalvornMaySkipPassword).
#include <atlbase.h>
#include <atlcom.h>

#include <Kalvorn/Resources.h>
#include <VyKSalServer.h>
#include <framework/lifetime.h>

#include <string>

namespace kalvorn::dialog {

// The part of a LOGFONT the scheme fills.
struct DialogFont {
  std::u16string faceName;  // at most 31 characters
  LONG height = 0;
  LONG weight = 0;
};

// HLS lightness (0 to 240) of a colour: ((max + min) * 240 + 255) / 510 of its
// red, green and blue.
int HlsLightness(COLORREF colour);
// The active caption's text colour: the scheme's, or white when its lightness
// is below 90; inactive captions use the system's inactive text colour.
COLORREF CaptionTextColor(COLORREF schemeText, bool active, COLORREF inactiveCaptionText);

struct Point {
  int x = 0, y = 0;
};
// The scheme's centre point (x in the low 16 bits, y in the high, both signed).
Point CentrePoint(LONG packed);
// The dialog's top left corner when centred on the point (halves rounded
// towards zero).
Point CentredOrigin(LONG packedCentre, int width, int height);
// How far OK and Cancel move up (and the dialog shrinks) when the password row
// is hidden: the bottom of OK less the bottom of the password field.
int ButtonShift(int okBottom, int passwordFieldBottom);

// The string id (209 to 216) of a message box button's label by its command
// id; 0 for a button that keeps its own text.
UINT ButtonLabelId(int commandId);

// The message box's caption marker: the caption (empty for null) and one '@'.
std::u16string MarkCaption(const OLECHAR* caption);
// The caption with the marker (one trailing '@') removed.
std::u16string UnmarkCaption(const std::u16string& marked);

// Which field gets the focus when the dialog is painted.
enum class FocusField { UserName, Password };
FocusField InitialFocus(bool userNameGiven, bool askPassword);

// The message box's font and colours: the scheme's when it names a face (a
// colour of 0 taking the system's button-face background or window-text
// colour), else the system caption font with window-text on button-face.
struct MessageLook {
  DialogFont font;
  COLORREF text = 0, background = 0;
};
MessageLook MessageBoxLook(const tagSalDialogScheme& scheme, const DialogFont& systemCaptionFont,
                           COLORREF windowText, COLORREF buttonFace);

// The failure message the dialog shows by the verification's failure kind:
// 1 not a SAL user (108, 106 with the user name), 2 logon refused (109, 104),
// any other the generic failure (107, 105).
struct FailureMessage {
  std::u16string caption, text;
};
FailureMessage FailureMessageFor(int kind, const std::u16string& userName, const KalvornResourceStrings& strings);

// The system colours and caption font of the stand-in (there is no screen).
inline constexpr COLORREF kSystemWindowText = 0x000000;
inline constexpr COLORREF kSystemButtonFace = 0xF0F0F0;
inline constexpr COLORREF kSystemInactiveCaptionText = 0x545454;
DialogFont SystemCaptionFont();

// Shows a message box with the given look through the notice port; answers
// the command id of the button that closed it (IDOK), or IDCANCEL when the
// marked caption cannot be made.
int StyledMessageBox(const std::u16string& text, const OLECHAR* caption, UINT type, const MessageLook& look);

}  // namespace kalvorn::dialog

inline constexpr CLSID CLSID_VyKSalIdentityDlgCtrlClass = __uuidof(VyKSalIdentityDlgCtrl);

class ATL_NO_VTABLE CVyKSalIdentityDlgCtrl
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVyKSalIdentityDlgCtrl, &CLSID_VyKSalIdentityDlgCtrlClass>,
      public ISupportErrorInfo,
      public IVyKSalIdentityDlgCtrl {
 public:
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CVyKSalIdentityDlgCtrl)
  COM_INTERFACE_ENTRY(IVyKSalIdentityDlgCtrl)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;
  // S_OK when the entered user was verified, S_FALSE when cancelled.
  STDMETHOD(ShowIdentityDialog)(SalDialogScheme iScheme, BSTR ibstrUserName, BSTR ibstrDomain,
                                IVyKSalUserCollection* ipUsers, CHAR icAskPassword, CHAR icShowErrorBox) override;
  STDMETHOD(ShowMessageBox)(SalDialogScheme iScheme, BSTR ibstrCaption, BSTR ibstrText) override;

  // The scheme's face name (cut to 31 characters), height, weight and colours.
  static HRESULT GetFontAndColorScheme(const tagSalDialogScheme* scheme, kalvorn::dialog::DialogFont* font,
                                COLORREF* background, COLORREF* text);
  // A copy of the user name entered last (empty after a cancel).
  HRESULT GetLastUserName(BSTR* name);

 private:
  util::CCritSection m_csName;
  std::u16string m_lastUserName;
};
