#include "setup_ui/native_window_win32.hpp"
// After windows.h, which it needs.
#include <commctrl.h>

#include <optional>
#include <thread>
#include <vector>

#include "foundation/files.hpp"
#include "platform/win32/wide.hpp"
#include "setup_ui/native_window.hpp"
#include "setup_ui/setup_languages.hpp"
#include "setup_ui/status_view.hpp"
#include "setup_ui/window_channel.hpp"

namespace tarvo {

namespace native {

namespace {

// Common Controls, the window manager and the theme library are not Known
// DLLs: imported statically they could be planted beside the installer in
// the owner's Downloads folder, so they come from System32 at run time.
using InitCommonControlsExProc = BOOL WINAPI(const INITCOMMONCONTROLSEX*);
using DwmSetWindowAttributeProc = HRESULT WINAPI(HWND, DWORD, LPCVOID, DWORD);
using SetWindowThemeProc = HRESULT WINAPI(HWND, LPCWSTR, LPCWSTR);

constexpr DWORD dwmUseImmersiveDarkMode = 20;
constexpr DWORD dwmWindowCornerPreference = 33;
constexpr DWORD dwmCornerRound = 2;

constexpr DWORD setupWindowStyle = WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr int setupWindowWidth = 850;
constexpr int setupWindowHeight = 780;
constexpr DWORD childVisible = WS_CHILD | WS_VISIBLE;
constexpr DWORD ownerDrawnButton = childVisible | WS_TABSTOP | BS_OWNERDRAW;

HINSTANCE setupModule = nullptr;

struct Placement {
  HWND control;
  int x, y, width, height;
};
// Every control where the layout puts it, in creation order.
std::vector<Placement> setupLayout;
HICON setupLargeIcon = nullptr, setupSmallIcon = nullptr, setupLogoIcon = nullptr;

HICON loadAppIcon(int size) {
  return static_cast<HICON>(
      ::LoadImageW(setupModule, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

HFONT createFont(int height, int weight) {
  return ::CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

HWND setupControl(const wchar_t* className, const std::string& text, DWORD style, int x, int y,
                  int width, int height, int id) {
  auto wideText = platform::ptr(text);
  HWND control = ::CreateWindowExW(
      0, className, wideText ? wideText->c_str() : L"", style, x, y, width, height, setupWindow,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), setupModule, nullptr);
  if (control != nullptr && setupNormalFont != nullptr) {
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(setupNormalFont), TRUE);
  }
  if (control != nullptr) setupLayout.push_back({control, x, y, width, height});
  return control;
}

void setFont(HWND control, HFONT font) {
  if (control != nullptr && font != nullptr) {
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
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
  HWND logo = setupControl(L"STATIC", "", childVisible | SS_ICON, 28, 18, 48, 48, 0);
  if (logo != nullptr && setupLogoIcon != nullptr) {
    ::SendMessageW(logo, STM_SETICON, reinterpret_cast<WPARAM>(setupLogoIcon), 0);
  }
  setupTitle = setupControl(L"STATIC", "Tarvo Node Agent", childVisible, 88, 20, 450, 42, 0);
  setFont(setupTitle, setupTitleFont);
  setupLanguageLabel = setupControl(L"STATIC", "Language", childVisible, 560, 28, 75, 25, 0);
  setupLanguageCombo =
      setupControl(L"COMBOBOX", "", childVisible | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST, 640,
                   23, 160, 220, setupIDLanguage);
  if (setupLanguageCombo != nullptr) {
    for (const auto& entry : setupLanguages) {
      auto name = platform::widen(entry.Name);
      ::SendMessageW(setupLanguageCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    ::SendMessageW(setupLanguageCombo, CB_SETCURSEL, static_cast<WPARAM>(setupLanguageSelected), 0);
  }
  setupIntro = setupControl(L"STATIC", "", childVisible, 30, 67, 770, 26, 0);
  setupEmailLabel = setupControl(L"STATIC", "", childVisible, 30, 105, 180, 25, 0);
  setupEmail = setupControl(L"EDIT", "", childVisible | WS_BORDER | WS_TABSTOP, setupEmailX, 133,
                            setupEmailWidth, 34, 0);
  setupStartButton = setupControl(L"BUTTON", "", ownerDrawnButton, setupStartX, 130,
                                  setupStartWidth, 38, setupIDStart);
  setupEmailHelp =
      setupControl(L"STATIC", "", childVisible, setupEmailHelpX, 130, setupEmailHelpWidth, 52, 0);
  setFont(setupEmailHelp, setupSmallFont);
  setupChecklist = setupControl(L"STATIC", "", childVisible | WS_BORDER | SS_OWNERDRAW, 30, 185,
                                770, 235, setupIDChecklist);
  setupProgress = setupControl(PROGRESS_CLASSW, "", childVisible, 30, 435, 770, 24, 0);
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
      childVisible | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY, 30, 475,
      770, 90, 0);
  setupOTPLabel = setupControl(L"STATIC", "", childVisible, 30, 580, 420, 25, 0);
  setupOTP = setupControl(L"EDIT", "", childVisible | WS_BORDER | WS_TABSTOP | ES_NUMBER, 30, 610,
                          170, 34, 0);
  setupVerifyButton =
      setupControl(L"BUTTON", "", ownerDrawnButton, 215, 607, 125, 38, setupIDVerify);
  setupResendButton =
      setupControl(L"BUTTON", "", ownerDrawnButton, 355, 607, 145, 38, setupIDResend);
  setupRefreshButton =
      setupControl(L"BUTTON", "", ownerDrawnButton, 515, 607, 125, 38, setupIDRefresh);
  setupWalletButton =
      setupControl(L"BUTTON", "", ownerDrawnButton, 655, 607, 145, 38, setupIDWallet);
  setupFooter = setupControl(L"STATIC", "", childVisible, 30, 675, 770, 25, 0);
  setupSetText(setupDetail, std::string(language.WaitingEmail));
}

void fillRoundRect(HDC dc, const RECT& rect, COLORREF colour) {
  HBRUSH brush = ::CreateSolidBrush(colour);
  HPEN pen = ::CreatePen(PS_SOLID, 1, colour);
  HGDIOBJ oldBrush = ::SelectObject(dc, brush);
  HGDIOBJ oldPen = ::SelectObject(dc, pen);
  ::RoundRect(dc, rect.left, rect.top, rect.right, rect.bottom, 10, 10);
  ::SelectObject(dc, oldBrush);
  ::SelectObject(dc, oldPen);
  ::DeleteObject(brush);
  ::DeleteObject(pen);
}

void fillDot(HDC dc, int left, int top, int right, int bottom, COLORREF colour) {
  HBRUSH brush = ::CreateSolidBrush(colour);
  HPEN pen = ::CreatePen(PS_SOLID, 1, colour);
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
}

std::string setupReadEdit(HWND window) {
  constexpr int limit = 512;
  int length = ::GetWindowTextLengthW(window);
  if (length <= 0 || length > limit) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  int copied = ::GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  return platform::narrow(text);
}

void setupDrawButton(const DRAWITEMSTRUCT& item) {
  const bool disabled = (item.itemState & ODS_DISABLED) != 0;
  fillRoundRect(item.hDC, item.rcItem, disabled ? setupColorAccentDim : setupColorAccent);
  ::SetTextColor(item.hDC, disabled ? setupColorMuted : setupColorText);
  ::SetBkMode(item.hDC, TRANSPARENT);
  wchar_t caption[256] = {};
  int length = ::GetWindowTextW(item.hwndItem, caption, static_cast<int>(std::size(caption)));
  RECT rect = item.rcItem;
  ::DrawTextW(item.hDC, caption, length, &rect,
              DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
}

void setupDrawChecklist(const DRAWITEMSTRUCT& item) {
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
  const int count = static_cast<int>(rows.size());
  int rowHeight = (area.bottom - area.top - 28) / count;
  if (rowHeight < 20) rowHeight = 20;
  for (int i = 0; i < count; ++i) {
    const int rowTop = area.top + 14 + i * rowHeight;
    const int middle = i * rowHeight + rowHeight / 2;
    fillDot(item.hDC, area.left + 18, area.top + 7 + middle, area.left + 32, area.top + 21 + middle,
            dotColour(rows[i].State));
    ::SetTextColor(item.hDC, labelColour(rows[i].State));
    RECT label{area.left + 46, rowTop, area.right - 14, rowTop + rowHeight};
    drawText(item.hDC, rows[i].Label, label, DT_VCENTER | DT_SINGLELINE);
  }
  if (oldFont != nullptr) ::SelectObject(item.hDC, oldFont);
}

void setupPlaceControls() {
  for (const Placement& placement : setupLayout) {
    ::SetWindowPos(placement.control, nullptr, placement.x, placement.y, placement.width,
                   placement.height, SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void setupReleaseResources() {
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
  setupLogoIcon = loadAppIcon(48);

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

  setupNormalFont = createFont(-18, 400);
  setupSmallFont = createFont(-12, 400);
  setupTitleFont = createFont(-28, 600);

  const setupLanguage& language = setupStrings(setupLanguageSelected);
  const int screenWidth = ::GetSystemMetrics(SM_CXSCREEN);
  const int screenHeight = ::GetSystemMetrics(SM_CYSCREEN);
  auto caption = platform::widen(setupWindowCaption(language));
  setupWindow = ::CreateWindowExW(0, L"TarvoNodeSetupV1211", caption.c_str(), setupWindowStyle,
                                  (screenWidth - setupWindowWidth) / 2,
                                  (screenHeight - setupWindowHeight) / 2, setupWindowWidth,
                                  setupWindowHeight, nullptr, nullptr, setupModule, nullptr);
  if (setupWindow == nullptr) {
    setupReleaseResources();
    return fail("create setup window failed");
  }
  askForDarkFrame();
  setupDirectionKnown = true;
  setupRTLEnabled = false;
  createControls();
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
  for (HICON icon : {setupLargeIcon, setupSmallIcon, setupLogoIcon}) {
    if (icon != nullptr) ::DestroyIcon(icon);
  }
  return {};
}

}  // namespace tarvo
