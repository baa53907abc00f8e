#include "setup_ui/native_window_win32.hpp"
// After windows.h, which it needs.
#include <commctrl.h>

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/files.hpp"
#include "platform/win32/wide.hpp"
#include "setup_ui/native_window.hpp"
#include "setup_ui/setup_languages.hpp"
#include "setup_ui/status_view.hpp"
#include "setup_ui/window_channel.hpp"
#include "setup_ui/window_layout.hpp"

namespace tarvo {

namespace native {

namespace {

// Common Controls, the window manager and the theme library are not Known
// DLLs: imported statically they could be planted beside the installer in
// the owner's Downloads folder, so they come from System32 at run time.
using InitCommonControlsExProc = BOOL WINAPI(const INITCOMMONCONTROLSEX*);
using DwmSetWindowAttributeProc = HRESULT WINAPI(HWND, DWORD, LPCVOID, DWORD);
using SetWindowThemeProc = HRESULT WINAPI(HWND, LPCWSTR, LPCWSTR);
// Per-monitor densities came with Windows 10 1607; before it the window
// goes by the one density of the whole screen.
using GetDpiForWindowProc = UINT WINAPI(HWND);
using AdjustWindowRectExForDpiProc = BOOL WINAPI(RECT*, DWORD, BOOL, DWORD, UINT);
using GetSystemMetricsForDpiProc = int WINAPI(int, UINT);
// shcore.dll, Windows 8.1 on: a monitor's effective density (MDT_EFFECTIVE_DPI 0).
using GetDpiForMonitorProc = HRESULT WINAPI(HMONITOR, int, UINT*, UINT*);

constexpr DWORD dwmUseImmersiveDarkMode = 20;
constexpr DWORD dwmWindowCornerPreference = 33;
constexpr DWORD dwmCornerRound = 2;

// Not visible when made: it is shown once sized for its monitor's density.
constexpr DWORD setupWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD childVisible = WS_CHILD | WS_VISIBLE;
constexpr DWORD ownerDrawnButton = childVisible | WS_TABSTOP | BS_OWNERDRAW;
// A label shows its text as it is: an ampersand in a translation is a
// character, not the mark of an access key.
constexpr DWORD label = childVisible | SS_NOPREFIX;

HINSTANCE setupModule = nullptr;

// Every control by its part of the layout.
std::array<HWND, setupPartCount> setupParts{};
HICON setupLargeIcon = nullptr, setupSmallIcon = nullptr, setupLogoIcon = nullptr,
      setupCaptionIcon = nullptr, setupBigIcon = nullptr;

HICON loadAppIcon(int size) {
  return static_cast<HICON>(
      ::LoadImageW(setupModule, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

HFONT createFont(int height, int weight) {
  return ::CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

int windowDpi(HWND window) {
  static auto* forWindow =
      platform::systemProc<GetDpiForWindowProc>(L"user32.dll", "GetDpiForWindow");
  if (forWindow != nullptr) {
    if (UINT dpi = forWindow(window); dpi != 0) return static_cast<int>(dpi);
  }
  int dpi = 0;
  if (HDC screen = ::GetDC(nullptr)) {
    dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
  }
  return dpi > 0 ? dpi : setupBaseDpi;
}

// The density of the monitor the window is on. Its caption and borders are
// drawn at it even when the client is laid out at a lower one to fit.
int setupMonitorDpi = setupBaseDpi;

// What the caption and borders add to the client area at dpi.
SIZE frameExtra(int dpi) {
  static auto* adjustForDpi =
      platform::systemProc<AdjustWindowRectExForDpiProc>(L"user32.dll", "AdjustWindowRectExForDpi");
  RECT frame{0, 0, 0, 0};
  const DWORD extended = static_cast<DWORD>(::GetWindowLongPtrW(setupWindow, GWL_EXSTYLE));
  if (adjustForDpi == nullptr ||
      !adjustForDpi(&frame, setupWindowStyle, FALSE, extended, static_cast<UINT>(dpi))) {
    ::AdjustWindowRectEx(&frame, setupWindowStyle, FALSE, extended);
  }
  return {frame.right - frame.left, frame.bottom - frame.top};
}

// The outer size of the window whose client area the layout fills.
SIZE windowSize(const setupWindowLayout& layout) {
  const SIZE frame = frameExtra(setupMonitorDpi);
  return {layout.ClientWidth + frame.cx, layout.ClientHeight + frame.cy};
}

std::optional<RECT> workAreaOf(HMONITOR monitor) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (monitor == nullptr || !::GetMonitorInfoW(monitor, &info)) return std::nullopt;
  return info.rcWork;
}

// The layout for a monitor of monitorDpi: at its density if the whole window
// fits the work area there, else at the largest lower one at which it does,
// so that nothing of it (the code box and its buttons are at the bottom) is
// out of the owner's reach.
setupWindowLayout fittingLayout(int monitorDpi, const std::optional<RECT>& work, bool rightToLeft) {
  if (!work) return setupLayoutFor(monitorDpi, rightToLeft);
  const SIZE frame = frameExtra(monitorDpi);
  return setupLayoutFor(setupFittingDpi(monitorDpi, work->right - work->left,
                                        work->bottom - work->top, frame.cx, frame.cy),
                        rightToLeft);
}

// A window larger than the work area even at the least density keeps its
// top left corner in it, so that its caption can still be taken and dragged.
RECT insideWorkArea(RECT frame, const std::optional<RECT>& work) {
  if (!work) return frame;
  const LONG width = frame.right - frame.left;
  const LONG height = frame.bottom - frame.top;
  const LONG left = std::max(work->left, std::min(frame.left, work->right - width));
  const LONG top = std::max(work->top, std::min(frame.top, work->bottom - height));
  return {left, top, left + width, top + height};
}

void moveWindow(const RECT& frame) {
  ::SetWindowPos(setupWindow, nullptr, frame.left, frame.top, frame.right - frame.left,
                 frame.bottom - frame.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Lays the window out for the monitor it was made on and centres it in the
// work area there.
void centreOnMonitor() {
  const std::optional<RECT> work =
      workAreaOf(::MonitorFromWindow(setupWindow, MONITOR_DEFAULTTOPRIMARY));
  setupShownLayout = fittingLayout(setupMonitorDpi, work, false);
  const SIZE size = windowSize(setupShownLayout);
  RECT frame{0, 0, size.cx, size.cy};
  if (work) {
    const LONG left = work->left + (work->right - work->left - size.cx) / 2;
    const LONG top = work->top + (work->bottom - work->top - size.cy) / 2;
    frame = {left, top, left + size.cx, top + size.cy};
  }
  moveWindow(insideWorkArea(frame, work));
}

// Every text is set in one of three kinds of font: the title's, the e-mail
// help's and the body's.
enum class FontKind { body, small, title };

FontKind fontKindOf(setupPart part) {
  switch (part) {
    case setupPartTitle:
      return FontKind::title;
    case setupPartEmailHelp:
      return FontKind::small;
    default:
      return FontKind::body;
  }
}

int fontWeightOf(FontKind kind) {
  return kind == FontKind::title ? 600 : 400;
}

int fontHeightOf(FontKind kind, const setupWindowLayout& layout) {
  switch (kind) {
    case FontKind::title:
      return layout.TitleFontHeight;
    case FontKind::small:
      return layout.SmallFontHeight;
    case FontKind::body:
      break;
  }
  return layout.NormalFontHeight;
}

HFONT fontFor(setupPart part) {
  switch (fontKindOf(part)) {
    case FontKind::title:
      return setupTitleFont;
    case FontKind::small:
      return setupSmallFont;
    case FontKind::body:
      break;
  }
  return setupNormalFont;
}

void setFont(HWND control, HFONT font) {
  if (control != nullptr && font != nullptr) {
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
}

// The parts whose text is a label or a button caption: these are fitted to
// their boxes. The checklist's rows, the detail box and the edit boxes are
// not labels (the detail box scrolls).
constexpr setupPart fittedParts[] = {
    setupPartTitle,  setupPartLanguageLabel, setupPartIntro,    setupPartEmailLabel,
    setupPartStart,  setupPartEmailHelp,     setupPartOTPLabel, setupPartVerify,
    setupPartResend, setupPartRefresh,       setupPartWallet,   setupPartFooter};

bool isButton(setupPart part) {
  return part == setupPartStart || part == setupPartVerify || part == setupPartResend ||
         part == setupPartRefresh || part == setupPartWallet;
}

// A part's own smaller font, where its text did not fit in its kind's.
std::array<HFONT, setupPartCount> setupFittedFonts{};

std::wstring controlText(HWND control) {
  const int length = ::GetWindowTextLengthW(control);
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = ::GetWindowTextW(control, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  return text;
}

// Whether text set in font fits width by height pixels: on one line, or
// broken between words as a static control breaks it. DT_CALCRECT widens
// the rectangle when a single word is wider than it, and lengthens it by
// every line the breaking takes.
bool textFits(HDC dc, HFONT font, const std::wstring& text, int width, int height, UINT format) {
  if (text.empty()) return true;
  HGDIOBJ old = ::SelectObject(dc, font);
  RECT need{0, 0, width, 0};
  const int drawn =
      ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &need, format | DT_CALCRECT);
  ::SelectObject(dc, old);
  return drawn != 0 && need.right - need.left <= width && need.bottom - need.top <= height;
}

// The caption of a button whose text fits only on two lines is drawn broken
// between words; the window tests read these to measure what is shown.
constexpr const wchar_t* textHeightProperty = L"TarvoTextHeight";
constexpr const wchar_t* textWeightProperty = L"TarvoTextWeight";
constexpr const wchar_t* textLinesProperty = L"TarvoTextLines";
constexpr const wchar_t* textInsetProperty = L"TarvoTextInset";

void setProperty(HWND control, const wchar_t* name, int value) {
  ::SetPropW(control, name, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(value)));
}

// Sets the part's text in its kind's font when it fits its box there, else
// in the largest smaller one it fits down to the least height of the
// layout; a button whose caption fits no single line there breaks it in
// two where its height has room.
void fitText(setupPart part) {
  HWND control = setupParts[part];
  if (control == nullptr || fontFor(part) == nullptr) return;
  const std::wstring text = controlText(control);
  // The box of the layout being shown, which a change of density sets
  // before the controls are moved to it.
  const setupLayoutRect& box = setupShownLayout.Parts[part];
  const bool button = isButton(part);
  const int inset = button ? setupShownLayout.ButtonTextInset : 0;
  const int width = std::max(0, setupRectWidth(box) - 2 * inset);
  const int height = setupRectHeight(box);
  const UINT reading = setupRTLEnabled ? DT_RTLREADING : 0;
  const UINT oneLine = DT_SINGLELINE | DT_NOPREFIX | reading;
  const UINT broken = DT_WORDBREAK | DT_NOPREFIX | reading;
  const UINT format = button ? oneLine : broken | DT_EXPANDTABS;
  const FontKind kind = fontKindOf(part);
  const int weight = fontWeightOf(kind);
  const int kindHeight = fontHeightOf(kind, setupShownLayout);
  const int least = std::min(kindHeight, setupShownLayout.LeastFontHeight);
  HDC dc = ::GetDC(control);
  if (dc == nullptr) return;
  int chosenHeight = kindHeight;
  HFONT chosen = nullptr;  // none: the kind's own font
  int lines = 1;
  for (int size = kindHeight; size >= least; --size) {
    HFONT font = size == kindHeight ? fontFor(part) : createFont(-size, weight);
    if (font == nullptr) break;
    const bool fits = textFits(dc, font, text, width, height, format);
    const bool last = size == least;
    const bool twoLines =
        !fits && last && button && textFits(dc, font, text, width, height, broken);
    if (fits || last) {
      chosenHeight = size;
      chosen = size == kindHeight ? nullptr : font;
      lines = twoLines ? 2 : 1;
      break;
    }
    if (size != kindHeight) ::DeleteObject(font);
  }
  ::ReleaseDC(control, dc);
  const HFONT old = setupFittedFonts[part];
  setupFittedFonts[part] = chosen;
  setFont(control, chosen != nullptr ? chosen : fontFor(part));
  if (old != nullptr) ::DeleteObject(old);
  setProperty(control, textHeightProperty, chosenHeight);
  setProperty(control, textWeightProperty, weight);
  setProperty(control, textLinesProperty, lines);
  setProperty(control, textInsetProperty, inset);
}

void fitTexts() {
  for (setupPart part : fittedParts) fitText(part);
}

// The fonts at the layout's density, handed to every control before the
// ones they replace are deleted; then each text is fitted again.
void useFonts(const setupWindowLayout& layout) {
  const HFONT old[] = {setupNormalFont, setupSmallFont, setupTitleFont};
  const auto make = [&layout](FontKind kind) {
    return createFont(-fontHeightOf(kind, layout), fontWeightOf(kind));
  };
  setupNormalFont = make(FontKind::body);
  setupSmallFont = make(FontKind::small);
  setupTitleFont = make(FontKind::title);
  for (int part = 0; part < setupPartCount; ++part) {
    setFont(setupParts[part], fontFor(static_cast<setupPart>(part)));
  }
  for (HFONT font : old) {
    if (font != nullptr) ::DeleteObject(font);
  }
  fitTexts();
}

// What Windows takes for a big icon at dpi. Before Windows 10 1607 there is
// no asking per density: the base size is scaled as the rest of the window.
int bigIconSize(int dpi) {
  static auto* metricsForDpi =
      platform::systemProc<GetSystemMetricsForDpiProc>(L"user32.dll", "GetSystemMetricsForDpi");
  if (metricsForDpi != nullptr) {
    if (int size = metricsForDpi(SM_CXICON, static_cast<UINT>(dpi)); size > 0) return size;
  }
  return setupScale(32, dpi);
}

// The logo and the caption's icon drawn from the image of their size, not
// stretched from a smaller one. The caption is the monitor's, at its density.
void useIcons(const setupWindowLayout& layout) {
  HICON logo = loadAppIcon(layout.LogoSize);
  if (logo != nullptr) {
    if (setupParts[setupPartLogo] != nullptr) {
      ::SendMessageW(setupParts[setupPartLogo], STM_SETICON, reinterpret_cast<WPARAM>(logo), 0);
    }
    if (setupLogoIcon != nullptr) ::DestroyIcon(setupLogoIcon);
    setupLogoIcon = logo;
  }
  HICON caption = loadAppIcon(setupLayoutFor(setupMonitorDpi, false).CaptionIconSize);
  if (caption != nullptr) {
    ::SendMessageW(setupWindow, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(caption));
    if (setupCaptionIcon != nullptr) ::DestroyIcon(setupCaptionIcon);
    setupCaptionIcon = caption;
  }
  // Alt+Tab and the taskbar show the big icon; the class's is of 32 pixels,
  // which they would stretch on a monitor of a higher density.
  HICON big = loadAppIcon(bigIconSize(setupMonitorDpi));
  if (big != nullptr) {
    ::SendMessageW(setupWindow, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    if (setupBigIcon != nullptr) ::DestroyIcon(setupBigIcon);
    setupBigIcon = big;
  }
}

struct ControlPlace {
  int x, y, width, height;
};

ControlPlace placeOf(setupPart part) {
  const setupLayoutRect rect = setupWindowPlace(setupShownLayout, part);
  const int height =
      part == setupPartLanguage ? setupShownLayout.LanguageListHeight : setupRectHeight(rect);
  return {rect.Left, rect.Top, setupRectWidth(rect), height};
}

HWND setupControl(const wchar_t* className, const std::string& text, DWORD style, setupPart part,
                  int id) {
  auto wideText = platform::ptr(text);
  const ControlPlace place = placeOf(part);
  HWND control =
      ::CreateWindowExW(0, className, wideText ? wideText->c_str() : L"", style, place.x, place.y,
                        place.width, place.height, setupWindow,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), setupModule, nullptr);
  setFont(control, fontFor(part));
  setupParts[part] = control;
  return control;
}

void askForDarkFrame() {
  static auto* setAttribute =
      platform::systemProc<DwmSetWindowAttributeProc>(L"dwmapi.dll", "DwmSetWindowAttribute");
  if (setAttribute == nullptr) return;
  const DWORD dark = 1;
  const DWORD round = dwmCornerRound;
  (void)setAttribute(setupWindow, dwmUseImmersiveDarkMode, &dark, sizeof dark);
  (void)setAttribute(setupWindow, dwmWindowCornerPreference, &round, sizeof round);
}

void createControls() {
  const setupLanguage& language = setupStrings(setupLanguageSelected);
  // Its icon comes with the caption's, at the size of the density.
  (void)setupControl(L"STATIC", "", childVisible | SS_ICON, setupPartLogo, 0);
  setupTitle = setupControl(L"STATIC", "Tarvo Node Agent", label, setupPartTitle, 0);
  setupLanguageLabel = setupControl(L"STATIC", "Language", label, setupPartLanguageLabel, 0);
  setupLanguageCombo =
      setupControl(L"COMBOBOX", "", childVisible | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST,
                   setupPartLanguage, setupIDLanguage);
  if (setupLanguageCombo != nullptr) {
    for (const auto& entry : setupLanguages) {
      auto name = platform::widen(entry.Name);
      ::SendMessageW(setupLanguageCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    ::SendMessageW(setupLanguageCombo, CB_SETCURSEL, static_cast<WPARAM>(setupLanguageSelected), 0);
  }
  setupIntro = setupControl(L"STATIC", "", label, setupPartIntro, 0);
  setupEmailLabel = setupControl(L"STATIC", "", label, setupPartEmailLabel, 0);
  setupEmail = setupControl(L"EDIT", "", childVisible | WS_BORDER | WS_TABSTOP, setupPartEmail, 0);
  setupStartButton = setupControl(L"BUTTON", "", ownerDrawnButton, setupPartStart, setupIDStart);
  setupEmailHelp = setupControl(L"STATIC", "", label, setupPartEmailHelp, 0);
  setupChecklist = setupControl(L"STATIC", "", childVisible | WS_BORDER | SS_OWNERDRAW,
                                setupPartChecklist, setupIDChecklist);
  setupProgress = setupControl(PROGRESS_CLASSW, "", childVisible, setupPartProgress, 0);
  if (setupProgress != nullptr) {
    // The bar's own colours only show with visual styles off.
    static auto* setTheme =
        platform::systemProc<SetWindowThemeProc>(L"uxtheme.dll", "SetWindowTheme");
    if (setTheme != nullptr) (void)setTheme(setupProgress, L"", L"");
    ::SendMessageW(setupProgress, PBM_SETBARCOLOR, 0, setupColorAccent);
    ::SendMessageW(setupProgress, PBM_SETBKCOLOR, 0, setupColorPanel);
    ::SendMessageW(setupProgress, PBM_SETRANGE32, 0, 900);
    ::SendMessageW(setupProgress, PBM_SETPOS, 0, 0);
  }
  setupDetail = setupControl(
      L"EDIT", "",
      childVisible | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY,
      setupPartDetail, 0);
  setupOTPLabel = setupControl(L"STATIC", "", label, setupPartOTPLabel, 0);
  setupOTP =
      setupControl(L"EDIT", "", childVisible | WS_BORDER | WS_TABSTOP | ES_NUMBER, setupPartOTP, 0);
  setupVerifyButton = setupControl(L"BUTTON", "", ownerDrawnButton, setupPartVerify, setupIDVerify);
  setupResendButton = setupControl(L"BUTTON", "", ownerDrawnButton, setupPartResend, setupIDResend);
  setupRefreshButton =
      setupControl(L"BUTTON", "", ownerDrawnButton, setupPartRefresh, setupIDRefresh);
  setupWalletButton = setupControl(L"BUTTON", "", ownerDrawnButton, setupPartWallet, setupIDWallet);
  setupFooter = setupControl(L"STATIC", "", label, setupPartFooter, 0);
  setupSetText(setupDetail, std::string(language.WaitingEmail));
}

void fillRoundRect(HDC dc, const RECT& rect, COLORREF colour) {
  HBRUSH brush = ::CreateSolidBrush(colour);
  HPEN pen = ::CreatePen(PS_SOLID, setupShownLayout.PenWidth, colour);
  HGDIOBJ oldBrush = ::SelectObject(dc, brush);
  HGDIOBJ oldPen = ::SelectObject(dc, pen);
  const int corner = setupShownLayout.ButtonCorner;
  ::RoundRect(dc, rect.left, rect.top, rect.right, rect.bottom, corner, corner);
  ::SelectObject(dc, oldBrush);
  ::SelectObject(dc, oldPen);
  ::DeleteObject(brush);
  ::DeleteObject(pen);
}

void fillDot(HDC dc, int left, int top, int right, int bottom, COLORREF colour) {
  HBRUSH brush = ::CreateSolidBrush(colour);
  HPEN pen = ::CreatePen(PS_SOLID, setupShownLayout.PenWidth, colour);
  HGDIOBJ oldBrush = ::SelectObject(dc, brush);
  HGDIOBJ oldPen = ::SelectObject(dc, pen);
  ::Ellipse(dc, left, top, right, bottom);
  ::SelectObject(dc, oldBrush);
  ::SelectObject(dc, oldPen);
  ::DeleteObject(brush);
  ::DeleteObject(pen);
}

COLORREF dotColour(setupChecklistRowState state) {
  switch (state) {
    case setupRowRunning:
      return setupColorRunning;
    case setupRowDone:
      return setupColorDone;
    case setupRowError:
      return setupColorError;
    case setupRowPending:
      break;
  }
  return setupColorPending;
}

COLORREF labelColour(setupChecklistRowState state) {
  switch (state) {
    case setupRowRunning:
    case setupRowDone:
      return setupColorText;
    case setupRowError:
      return setupColorError;
    case setupRowPending:
      break;
  }
  return setupColorMuted;
}

void drawText(HDC dc, const std::string& text, RECT rect, UINT format) {
  auto wide = platform::widen(text);
  ::DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &rect, format);
}

}  // namespace

void setupSetText(HWND window, const std::string& text) {
  if (window == nullptr) return;
  if (auto wide = platform::ptr(text)) ::SetWindowTextW(window, wide->c_str());
  for (setupPart part : fittedParts) {
    if (setupParts[part] == window) fitText(part);
  }
}

std::string setupReadEdit(HWND window) {
  constexpr int limit = 512;
  if (::GetWindowTextLengthW(window) > limit) return {};
  return platform::narrow(controlText(window));
}

void setupDrawButton(const DRAWITEMSTRUCT& item) {
  const bool disabled = (item.itemState & ODS_DISABLED) != 0;
  fillRoundRect(item.hDC, item.rcItem, disabled ? setupColorAccentDim : setupColorAccent);
  ::SetTextColor(item.hDC, disabled ? setupColorMuted : setupColorText);
  ::SetBkMode(item.hDC, TRANSPARENT);
  // The caption was fitted to the face in the control's own font, which the
  // fitting may have made smaller; nothing promises that the item's device
  // context holds that font, and in another the caption would be cut short.
  const auto font = reinterpret_cast<HFONT>(::SendMessageW(item.hwndItem, WM_GETFONT, 0, 0));
  HGDIOBJ oldFont = font != nullptr ? ::SelectObject(item.hDC, font) : nullptr;
  wchar_t caption[256] = {};
  int length = ::GetWindowTextW(item.hwndItem, caption, static_cast<int>(std::size(caption)));
  RECT rect = item.rcItem;
  ::InflateRect(&rect, -setupShownLayout.ButtonTextInset, 0);
  const bool twoLines =
      reinterpret_cast<INT_PTR>(::GetPropW(item.hwndItem, textLinesProperty)) == 2;
  if (!twoLines) {
    ::DrawTextW(item.hDC, caption, length, &rect,
                DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  } else {
    // DT_VCENTER centres only a single line: the broken caption is measured
    // and put in the middle of the face.
    RECT need{rect.left, 0, rect.right, 0};
    ::DrawTextW(item.hDC, caption, length, &need,
                DT_CENTER | DT_WORDBREAK | DT_NOPREFIX | DT_CALCRECT);
    const LONG top =
        rect.top + std::max(0L, ((rect.bottom - rect.top) - (need.bottom - need.top)) / 2);
    rect.top = top;
    ::DrawTextW(item.hDC, caption, length, &rect, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
  }
  // WM_DRAWITEM asks that the device context be left in its default state.
  if (oldFont != nullptr) ::SelectObject(item.hDC, oldFont);
}

void setupDrawChecklist(const DRAWITEMSTRUCT& item) {
  // The rows are mirrored for a right-to-left language in the list's own
  // coordinates, because the list was made before the window turned right to
  // left and its device context is not mirrored. Were it ever mirrored, it is
  // drawn unmirrored all the same, lest the two mirrorings undo each other.
  const DWORD dcLayout = ::GetLayout(item.hDC);
  const bool dcMirrored = dcLayout != GDI_ERROR && (dcLayout & LAYOUT_RTL) != 0;
  if (dcMirrored) ::SetLayout(item.hDC, dcLayout & ~static_cast<DWORD>(LAYOUT_RTL));
  const bool rightToLeft = setupShownLayout.RightToLeft;
  const RECT& area = item.rcItem;
  HBRUSH background = ::CreateSolidBrush(setupColorBg);
  ::FillRect(item.hDC, &area, background);
  ::DeleteObject(background);

  const setupLanguage& language = setupStrings(setupLanguageSelected);
  std::vector<setupChecklistRow> rows;
  if (auto status = setupReadSnapshot()) {
    rows = setupChecklistRows(*status, language);
  } else {
    rows.push_back({std::string(language.WaitingEmail), setupRowPending});
  }

  ::SetBkMode(item.hDC, TRANSPARENT);
  // The rows are drawn in the window's own font, so their script shows the
  // same as the rest of the window's text.
  HGDIOBJ oldFont =
      setupNormalFont != nullptr ? ::SelectObject(item.hDC, setupNormalFont) : nullptr;
  const std::vector<setupChecklistPlace> places =
      setupChecklistPlaces(setupShownLayout.Checklist, area.right - area.left,
                           area.bottom - area.top, static_cast<int>(rows.size()), rightToLeft);
  const UINT labelFormat =
      DT_VCENTER | DT_SINGLELINE | (rightToLeft ? DT_RIGHT | DT_RTLREADING : DT_LEFT);
  for (std::size_t i = 0; i < rows.size() && i < places.size(); ++i) {
    const setupLayoutRect& marker = places[i].Marker;
    const setupLayoutRect& text = places[i].Label;
    fillDot(item.hDC, area.left + marker.Left, area.top + marker.Top, area.left + marker.Right,
            area.top + marker.Bottom, dotColour(rows[i].State));
    ::SetTextColor(item.hDC, labelColour(rows[i].State));
    RECT label{area.left + text.Left, area.top + text.Top, area.left + text.Right,
               area.top + text.Bottom};
    drawText(item.hDC, rows[i].Label, label, labelFormat);
  }
  if (oldFont != nullptr) ::SelectObject(item.hDC, oldFont);
  if (dcMirrored) ::SetLayout(item.hDC, dcLayout);
}

void setupPlaceControls(bool rightToLeft) {
  setupShownLayout = setupLayoutFor(setupShownLayout.Dpi, rightToLeft);
  for (int part = 0; part < setupPartCount; ++part) {
    if (setupParts[part] == nullptr) continue;
    const ControlPlace place = placeOf(static_cast<setupPart>(part));
    ::SetWindowPos(setupParts[part], nullptr, place.x, place.y, place.width, place.height,
                   SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void setupAlignTexts(bool rightToLeft) {
  // A static and an edit control keep their alignment in different bits of
  // their style; the reading order is the same extended bit for both.
  const auto align = [rightToLeft](HWND text, LONG_PTR alignmentBits, LONG_PTR right) {
    if (text == nullptr) return;
    const LONG_PTR style = ::GetWindowLongPtrW(text, GWL_STYLE) & ~alignmentBits;
    ::SetWindowLongPtrW(text, GWL_STYLE, style | (rightToLeft ? right : 0));
    LONG_PTR extended = ::GetWindowLongPtrW(text, GWL_EXSTYLE) & ~LONG_PTR{WS_EX_RTLREADING};
    ::SetWindowLongPtrW(text, GWL_EXSTYLE, extended | (rightToLeft ? WS_EX_RTLREADING : 0));
    ::InvalidateRect(text, nullptr, TRUE);
  };
  for (HWND text : {setupTitle, setupLanguageLabel, setupIntro, setupEmailLabel, setupEmailHelp,
                    setupOTPLabel, setupFooter}) {
    align(text, SS_TYPEMASK, SS_RIGHT);  // SS_LEFT is 0
  }
  align(setupDetail, ES_LEFT | ES_CENTER | ES_RIGHT, ES_RIGHT);  // ES_LEFT is 0
}

void setupChangeDpi(int dpi, const RECT* suggested) {
  if (setupWindow == nullptr) return;
  RECT frame{};
  if (suggested != nullptr) {
    frame = *suggested;
  } else {
    ::GetWindowRect(setupWindow, &frame);
  }
  // Only the suggested place is taken: the suggested size is the present one
  // scaled, too small when the window had shrunk to fit its last monitor and
  // too large when it does not fit this one at its density.
  const std::optional<RECT> work = workAreaOf(::MonitorFromRect(&frame, MONITOR_DEFAULTTONEAREST));
  setupMonitorDpi = dpi > 0 ? dpi : setupBaseDpi;
  setupShownLayout = fittingLayout(setupMonitorDpi, work, setupRTLEnabled);
  useFonts(setupShownLayout);
  useIcons(setupShownLayout);
  const SIZE size = windowSize(setupShownLayout);
  frame.right = frame.left + size.cx;
  frame.bottom = frame.top + size.cy;
  moveWindow(insideWorkArea(frame, work));
  setupPlaceControls(setupRTLEnabled);
  ::InvalidateRect(setupWindow, nullptr, TRUE);
}

bool setupScaledSize(int dpi, SIZE* size) {
  if (setupWindow == nullptr || size == nullptr || dpi <= 0) return false;
  // The window is not on the new monitor yet. In a drag the cursor is; a
  // work area is taken only from a monitor of the density asked about, so
  // that a move by a program to a place the cursor is not gets the plain
  // layout of that density, which WM_DPICHANGED then fits.
  static auto* forMonitor =
      platform::systemProc<GetDpiForMonitorProc>(L"shcore.dll", "GetDpiForMonitor");
  std::optional<RECT> work;
  POINT cursor{};
  if (forMonitor != nullptr && ::GetCursorPos(&cursor)) {
    HMONITOR monitor = ::MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST);
    UINT x = 0, y = 0;
    if (SUCCEEDED(forMonitor(monitor, 0, &x, &y)) && static_cast<int>(x) == dpi) {
      work = workAreaOf(monitor);
    }
  }
  const setupWindowLayout layout = fittingLayout(dpi, work, setupRTLEnabled);
  const SIZE frame = frameExtra(dpi);
  *size = {layout.ClientWidth + frame.cx, layout.ClientHeight + frame.cy};
  return true;
}

void setupReleaseResources() {
  // A window's properties are removed before it is destroyed; the controls
  // still exist while their parent handles WM_DESTROY.
  for (setupPart part : fittedParts) {
    if (HWND control = setupParts[part]) {
      for (const wchar_t* name :
           {textHeightProperty, textWeightProperty, textLinesProperty, textInsetProperty}) {
        ::RemovePropW(control, name);
      }
    }
  }
  for (HFONT& font : setupFittedFonts) {
    if (font != nullptr) ::DeleteObject(font);
    font = nullptr;
  }
  for (HFONT* font : {&setupNormalFont, &setupSmallFont, &setupTitleFont}) {
    if (*font != nullptr) ::DeleteObject(*font);
    *font = nullptr;
  }
  for (HBRUSH* brush : {&setupBgBrush, &setupPanelBrush}) {
    if (*brush != nullptr) ::DeleteObject(*brush);
    *brush = nullptr;
  }
}

}  // namespace native

Status runNativeSetupWindow(const std::string& stateDir) {
  using namespace native;
  if (stateDir.empty()) return fail("setup state directory is required");
  setupUIStateDir = stateDir;
  (void)createPrivateFolders(stateDir);
  setupLanguageSelected = static_cast<int>(setupDefaultLanguage());

  static auto* initControls =
      platform::systemProc<InitCommonControlsExProc>(L"comctl32.dll", "InitCommonControlsEx");
  if (initControls != nullptr) {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX),
                                  ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    (void)initControls(&controls);
  }
  setupModule = ::GetModuleHandleW(nullptr);
  HCURSOR arrow = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  setupBgBrush = ::CreateSolidBrush(setupColorBg);
  setupPanelBrush = ::CreateSolidBrush(setupColorPanel);
  setupLargeIcon = loadAppIcon(32);
  setupSmallIcon = loadAppIcon(16);

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = 0;
  windowClass.lpfnWndProc = setupWndProc;
  windowClass.hInstance = setupModule;
  windowClass.hIcon = setupLargeIcon;
  windowClass.hCursor = arrow;
  windowClass.hbrBackground = setupBgBrush;
  windowClass.lpszClassName = L"TarvoNodeSetupV1211";
  windowClass.hIconSm = setupSmallIcon;
  if (::RegisterClassExW(&windowClass) == 0) {
    Error cause = platform::windowsError(::GetLastError());
    setupReleaseResources();
    return std::unexpected(wrap(cause, "register setup window failed"));
  }

  const setupLanguage& language = setupStrings(setupLanguageSelected);
  auto caption = platform::widen(setupWindowCaption(language));
  // Its density is known only once it is on a monitor: made on the primary
  // one at the base size, it is sized and centred when that is known.
  setupShownLayout = setupLayoutFor(setupBaseDpi, false);
  setupWindow = ::CreateWindowExW(0, L"TarvoNodeSetupV1211", caption.c_str(), setupWindowStyle, 0,
                                  0, setupShownLayout.ClientWidth, setupShownLayout.ClientHeight,
                                  nullptr, nullptr, setupModule, nullptr);
  if (setupWindow == nullptr) {
    setupReleaseResources();
    return fail("create setup window failed");
  }
  setupMonitorDpi = windowDpi(setupWindow);
  centreOnMonitor();
  useFonts(setupShownLayout);
  askForDarkFrame();
  setupDirectionKnown = true;
  setupRTLEnabled = false;
  createControls();
  useIcons(setupShownLayout);
  setupApplyLanguage();
  ::ShowWindow(setupWindow, SW_SHOW);
  ::UpdateWindow(setupWindow);

  // None of the three touches a control: they post to the window.
  HWND window = setupWindow;
  std::thread poller([window] {
    setupPollStatus(setupStopPoller, [window] { ::PostMessageW(window, setupWMStatus, 0, 0); });
  });
  std::thread animator(setupAnimateProgress);
  std::thread marker([] { (void)setupWriteReadyMarker(); });

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }

  // Also when the loop ended without WM_DESTROY (a failed GetMessage).
  stopSetupPoller();
  poller.join();
  animator.join();
  marker.join();
  for (HICON icon :
       {setupLargeIcon, setupSmallIcon, setupLogoIcon, setupCaptionIcon, setupBigIcon}) {
    if (icon != nullptr) ::DestroyIcon(icon);
  }
  return {};
}

}  // namespace tarvo
