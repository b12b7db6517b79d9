#include <windows.h>
// commctrl.h needs windows.h first.
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "app/main_window.h"
#include "link/transfer_jobs.h"
#include "settings/settings_file.h"

namespace {

constexpr wchar_t kWindowClass[] = L"QuellmarkMainWindow";
constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
// Every size and position of the window is in pixels at 96 DPI; Scaled() takes it to the window's
// DPI, the same way for all of them, so the controls keep their places relative to each other.
constexpr int kBaseDpi = USER_DEFAULT_SCREEN_DPI;
constexpr int kClientWidth = 600;
constexpr int kClientHeight = 400;
constexpr int kComboClosedHeight = 25;
constexpr int kComboListHeight = 200;
constexpr int kStatusMinHeight = 18;
constexpr int kProgressStripMargin = 8;

// The int IDs Win32 gives the controls, named; never stored, so a smaller base type saves nothing.
enum ControlId : int {  // NOLINT(performance-enum-size)
  kStatusBarId = 100,
  kProgressBarId,
  kLogListId,
  kReadButtonId,
  kWriteButtonId,
  kLoadButtonId,
  kSaveButtonId,
  kPortComboId,
  kPortLabelId,
  kNextControlCommand,
  kPreviousControlCommand,
};

// A worker's call on a control, carried to the main thread by WM_APP.
constexpr UINT kRunOnMainThread = WM_APP + 1;
struct MainThreadCall {
  void (*run)(void* context);
  void* context;
};

HWND MainWindow;
HWND StatusBar;
HWND ProgressBar;
HWND LogList;
HWND ReadButton;
HWND WriteButton;
HWND LoadButton;
HWND SaveButton;
HWND PortCombo;
HWND PortLabel;

// Where each control lies at 96 DPI, in the order of creation.
struct Place {
  HWND* control;
  int x;
  int y;
  int width;
  int height;
};
constexpr Place kLayout[] = {
    {&LogList, 10, 50, 580, 320},    {&ReadButton, 10, 10, 80, 30},
    {&WriteButton, 110, 10, 80, 30}, {&LoadButton, 210, 10, 80, 30},
    {&SaveButton, 310, 10, 80, 30},  {&PortCombo, 510, 12, 80, kComboListHeight},
    {&PortLabel, 470, 16, 40, 20},
};

UINT WindowDpi = kBaseDpi;
HFONT ControlFont;
bool ControlFontOwned;
HACCEL TabKeys;
HWND LastFocus;
DWORD MainThreadId;
bool CloseRequested;
std::atomic<bool> ShuttingDown;
// What the bar shows, so a job's 1024 calls only cross threads when the picture changes.
std::atomic<int> ShownProgress{-1};

template <typename Function>
void RunOnMainThread(Function&& function) {
  if (ShuttingDown.load()) return;
  if (GetCurrentThreadId() == MainThreadId) {
    function();
    return;
  }
  using Callable = std::remove_reference_t<Function>;
  MainThreadCall call{[](void* context) { (*static_cast<Callable*>(context))(); },
                      const_cast<void*>(static_cast<const void*>(&function))};
  SendMessageW(MainWindow, kRunOnMainThread, 0, reinterpret_cast<LPARAM>(&call));
}

// A layout value, given in pixels at 96 DPI, at the window's DPI.
int Scaled(int pixels_at_96_dpi) {
  return MulDiv(pixels_at_96_dpi, static_cast<int>(WindowDpi), kBaseDpi);
}

// The per-monitor calls came with Windows 10; on older systems the manifest's fallback makes the
// program system-aware, and the system's DPI is the window's.
template <typename Function>
Function* User32Function(const char* name) {
  return reinterpret_cast<Function*>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

UINT SystemDpi() {
  static auto* const get_dpi_for_system =
      User32Function<decltype(GetDpiForSystem)>("GetDpiForSystem");
  if (get_dpi_for_system != nullptr) return get_dpi_for_system();
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : kBaseDpi;
}

UINT DpiOfWindow(HWND window) {
  static auto* const get_dpi_for_window =
      User32Function<decltype(GetDpiForWindow)>("GetDpiForWindow");
  const UINT dpi = get_dpi_for_window != nullptr ? get_dpi_for_window(window) : 0;
  return dpi != 0 ? dpi : SystemDpi();
}

// The outer size of a window whose client area is the layout's at that DPI.
SIZE OuterSize(UINT dpi) {
  static auto* const adjust_for_dpi =
      User32Function<decltype(AdjustWindowRectExForDpi)>("AdjustWindowRectExForDpi");
  RECT outer{0, 0, MulDiv(kClientWidth, static_cast<int>(dpi), kBaseDpi),
             MulDiv(kClientHeight, static_cast<int>(dpi), kBaseDpi)};
  if (adjust_for_dpi == nullptr || !adjust_for_dpi(&outer, kWindowStyle, FALSE, 0, dpi)) {
    AdjustWindowRectEx(&outer, kWindowStyle, FALSE, 0);
  }
  return {outer.right - outer.left, outer.bottom - outer.top};
}

// x, y, width and height of the window centred on the primary screen.
RECT CentredPlace(UINT dpi) {
  const SIZE outer = OuterSize(dpi);
  return {std::max(0L, (GetSystemMetrics(SM_CXSCREEN) - outer.cx) / 2),
          std::max(0L, (GetSystemMetrics(SM_CYSCREEN) - outer.cy) / 2), outer.cx, outer.cy};
}

void HandleControlEvent(HWND control) {
  if (control == ReadButton) {
    StartReadJob();
  } else if (control == WriteButton) {
    StartWriteJob();
  } else if (control == LoadButton) {
    LoadSettingsFile();
  } else if (control == SaveButton) {
    SaveSettingsFile();
  }
  // LogList and PortCombo events change nothing.
}

void MoveFocus(bool previous) {
  HWND from = GetFocus();
  if (from == nullptr || GetParent(from) != MainWindow) from = nullptr;
  HWND to = GetNextDlgTabItem(MainWindow, from, previous ? TRUE : FALSE);
  if (to != nullptr) SetFocus(to);
}

void UseControlFont();
void LayOutControls();

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kRunOnMainThread: {
      auto* call = reinterpret_cast<MainThreadCall*>(lparam);
      if (!ShuttingDown.load()) call->run(call->context);
      return 0;
    }
    case WM_COMMAND:
      if (lparam != 0) {
        HandleControlEvent(reinterpret_cast<HWND>(lparam));
      } else if (HIWORD(wparam) == 1) {
        if (LOWORD(wparam) == kNextControlCommand) MoveFocus(false);
        if (LOWORD(wparam) == kPreviousControlCommand) MoveFocus(true);
      }
      return 0;
    case WM_CLOSE:
      // The window stays until shutdown; the loop only has to notice, also when WM_CLOSE was
      // sent rather than posted and so bypassed the queue.
      CloseRequested = true;
      PostMessageW(window, WM_NULL, 0, 0);
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wparam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus != nullptr && GetParent(focus) == window) LastFocus = focus;
      }
      break;
    case WM_GETDPISCALEDSIZE: {
      // The client area scales exactly; the frame around it need not.
      *reinterpret_cast<SIZE*>(lparam) = OuterSize(LOWORD(wparam));
      return TRUE;
    }
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      WindowDpi = LOWORD(wparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      UseControlFont();
      LayOutControls();
      InvalidateRect(window, nullptr, TRUE);
      return 0;
    }
    case WM_SETFOCUS: {
      HWND target = LastFocus != nullptr && IsWindowEnabled(LastFocus) ? LastFocus : LogList;
      if (target != nullptr) SetFocus(target);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

const Place& PlaceOf(const HWND* control) {
  const Place* place = std::find_if(std::begin(kLayout), std::end(kLayout),
                                    [control](const Place& p) { return p.control == control; });
  return *place;
}

void CreateControl(DWORD ex_style, const wchar_t* control_class, const wchar_t* text, DWORD style,
                   HWND* control, int id) {
  const Place& place = PlaceOf(control);
  *control = CreateWindowExW(
      ex_style, control_class, text, WS_CHILD | WS_VISIBLE | style, Scaled(place.x),
      Scaled(place.y), Scaled(place.width), Scaled(place.height), MainWindow,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  if (*control != nullptr && ControlFont != nullptr) {
    SendMessageW(*control, WM_SETFONT, reinterpret_cast<WPARAM>(ControlFont), FALSE);
  }
}

// The system's message font as it is at the window's DPI.
void ChooseControlFont() {
  static auto* const parameters_for_dpi =
      User32Function<decltype(SystemParametersInfoForDpi)>("SystemParametersInfoForDpi");
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  const bool read =
      parameters_for_dpi != nullptr
          ? parameters_for_dpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, WindowDpi)
          : SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
  ControlFont = read ? CreateFontIndirectW(&metrics.lfMessageFont) : nullptr;
  ControlFontOwned = ControlFont != nullptr;
  if (ControlFont == nullptr) ControlFont = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

// After a change of DPI: the controls take the font for the new one before the old one goes.
void UseControlFont() {
  HFONT old_font = ControlFont;
  const bool old_owned = ControlFontOwned;
  ChooseControlFont();
  for (const Place& place : kLayout) {
    SendMessageW(*place.control, WM_SETFONT, reinterpret_cast<WPARAM>(ControlFont), TRUE);
  }
  if (old_owned) DeleteObject(old_font);
}

void PlaceStatusBar() {
  SendMessageW(StatusBar, SB_SETMINHEIGHT, static_cast<WPARAM>(Scaled(kStatusMinHeight)), 0);
  SendMessageW(StatusBar, WM_SIZE, 0, 0);
  int right_edges[] = {Scaled(kClientWidth)};
  SendMessageW(StatusBar, SB_SETPARTS, 1, reinterpret_cast<LPARAM>(right_edges));
}

void CreateStatusBar() {
  StatusBar = CreateStatusWindowW(WS_CHILD | WS_VISIBLE, L"", MainWindow, kStatusBarId);
  PlaceStatusBar();
}

// x, y, width and height of the bar: inside the status bar's field, 2 pixels from its left edge
// and 3 from its top, 8 narrower and 6 lower than the field.
RECT ProgressBarPlace() {
  RECT field{};
  SendMessageW(StatusBar, SB_GETRECT, 0, reinterpret_cast<LPARAM>(&field));
  return {field.left + Scaled(2), field.top + Scaled(3), field.right - field.left - Scaled(8),
          field.bottom - field.top - Scaled(6)};
}

void CreateProgressBar() {
  const RECT bar = ProgressBarPlace();
  ProgressBar = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE | PBS_SMOOTH,
                                bar.left, bar.top, bar.right, bar.bottom, StatusBar,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(kProgressBarId)),
                                GetModuleHandleW(nullptr), nullptr);
  SendMessageW(ProgressBar, PBM_SETRANGE32, 0, 100);
}

// The drop-down list's closed height is its selection field plus the frame around it. Platforms
// count the frame differently (Wine also adds to the field height asked for), so the request is
// corrected by what the outside came to until it fits.
void SetComboClosedHeight() {
  LRESULT requested = SendMessageW(PortCombo, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0);
  if (requested == CB_ERR) return;
  for (int attempt = 0; attempt < 3; ++attempt) {
    RECT outer{};
    GetWindowRect(PortCombo, &outer);
    const int error = Scaled(kComboClosedHeight) - static_cast<int>(outer.bottom - outer.top);
    if (error == 0) return;
    requested += error;
    SendMessageW(PortCombo, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), requested);
  }
}

// The controls where the layout puts them at the window's DPI.
void LayOutControls() {
  for (const Place& place : kLayout) {
    SetWindowPos(*place.control, nullptr, Scaled(place.x), Scaled(place.y), Scaled(place.width),
                 Scaled(place.height), SWP_NOZORDER | SWP_NOACTIVATE);
  }
  SetComboClosedHeight();
  PlaceStatusBar();
  if (ProgressBar != nullptr) {
    const RECT bar = ProgressBarPlace();
    SetWindowPos(ProgressBar, nullptr, bar.left, bar.top, bar.right, bar.bottom,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

// The version 6 bar glides towards a higher position; stepping past it and back shows it at once.
void ShowProgressAtOnce(int value) {
  if (value < 100) {
    SendMessageW(ProgressBar, PBM_SETPOS, static_cast<WPARAM>(value + 1), 0);
    SendMessageW(ProgressBar, PBM_SETPOS, static_cast<WPARAM>(value), 0);
  } else {
    SendMessageW(ProgressBar, PBM_SETRANGE32, 0, 101);
    SendMessageW(ProgressBar, PBM_SETPOS, 101, 0);
    SendMessageW(ProgressBar, PBM_SETPOS, 100, 0);
    SendMessageW(ProgressBar, PBM_SETRANGE32, 0, 100);
  }
}

// Only the strip between the old and the new end of the fill changes; repainting the whole bar at
// every step costs a transfer measurably more. The margin covers the frame the fill sits in.
void InvalidateProgressStrip(int from, int to, const RECT* alsoPending) {
  RECT strip{};
  GetClientRect(ProgressBar, &strip);
  const LONG width = strip.right - strip.left;
  const LONG left = strip.left;
  strip.left = left + width * std::min(from, to) / 100 - Scaled(kProgressStripMargin);
  strip.right = left + width * std::max(from, to) / 100 + Scaled(kProgressStripMargin);
  if (alsoPending != nullptr) UnionRect(&strip, &strip, alsoPending);
  InvalidateRect(ProgressBar, &strip, TRUE);
}

// Handles one event of the loop; false once the user has asked to close the window.
bool DispatchEvent(const MSG& event) {
  MSG message = event;
  if (TabKeys == nullptr || !TranslateAcceleratorW(MainWindow, TabKeys, &message)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return !CloseRequested;
}

}  // namespace

bool BuildMainWindow() {
  MainThreadId = GetCurrentThreadId();
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = MainWindowProc;
  window_class.hInstance = instance;
  window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  window_class.hIconSm = window_class.hIcon;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  window_class.lpszClassName = kWindowClass;
  if (RegisterClassExW(&window_class) == 0) return false;

  // Sized for the system's DPI, which is the primary screen's, where the window opens.
  WindowDpi = SystemDpi();
  RECT place = CentredPlace(WindowDpi);
  MainWindow =
      CreateWindowExW(0, kWindowClass, L"Quellmark 1.0", kWindowStyle | WS_VISIBLE, place.left,
                      place.top, place.right, place.bottom, nullptr, nullptr, instance, nullptr);
  if (MainWindow == nullptr) return false;
  const UINT window_dpi = DpiOfWindow(MainWindow);
  if (window_dpi != WindowDpi) {
    WindowDpi = window_dpi;
    place = CentredPlace(WindowDpi);
    SetWindowPos(MainWindow, nullptr, place.left, place.top, place.right, place.bottom,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }

  ChooseControlFont();
  CreateStatusBar();
  SetProgress(0);
  CreateControl(WS_EX_CLIENTEDGE, L"ListBox", nullptr,
                WS_VSCROLL | WS_TABSTOP | LBS_HASSTRINGS | LBS_NOINTEGRALHEIGHT | LBS_NOTIFY,
                &LogList, kLogListId);
  CreateControl(0, L"Button", L"Read TRX", WS_TABSTOP | BS_PUSHBUTTON, &ReadButton, kReadButtonId);
  CreateControl(0, L"Button", L"Write TRX", WS_TABSTOP | BS_PUSHBUTTON, &WriteButton,
                kWriteButtonId);
  CreateControl(0, L"Button", L"Load File", WS_TABSTOP | BS_PUSHBUTTON, &LoadButton, kLoadButtonId);
  CreateControl(0, L"Button", L"Save File", WS_TABSTOP | BS_PUSHBUTTON, &SaveButton, kSaveButtonId);
  CreateControl(0, L"ComboBox", nullptr, WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, &PortCombo,
                kPortComboId);
  SetComboClosedHeight();
  CreateControl(0, L"Static", L"PORT:", SS_LEFT | SS_NOPREFIX, &PortLabel, kPortLabelId);

  ACCEL tab_keys[] = {
      {FVIRTKEY, VK_TAB, kNextControlCommand},
      {FVIRTKEY | FSHIFT, VK_TAB, kPreviousControlCommand},
  };
  TabKeys = CreateAcceleratorTableW(tab_keys, 2);

  ShowWindow(MainWindow, SW_SHOWNORMAL);
  SetForegroundWindow(MainWindow);
  SetFocus(LogList);
  return true;
}

void RunEventLoop() {
  MSG event;
  while (GetMessageW(&event, nullptr, 0, 0) > 0) {
    if (!DispatchEvent(event)) break;
  }
}

bool ShellShuttingDown() { return ShuttingDown.load(); }

void DestroyMainWindow() {
  ShuttingDown.store(true);
  if (TabKeys != nullptr) DestroyAcceleratorTable(TabKeys);
  if (MainWindow != nullptr) DestroyWindow(MainWindow);
  if (ControlFontOwned) DeleteObject(ControlFont);
}

void SetTransferControlsEnabled(bool enabled) {
  RunOnMainThread([enabled] {
    HWND focus = GetFocus();
    for (HWND control : {PortCombo, ReadButton, WriteButton, LoadButton, SaveButton}) {
      EnableWindow(control, enabled ? TRUE : FALSE);
    }
    // A disabled control keeps the keyboard focus and takes no keys; give it to the log instead.
    if (!enabled && focus != nullptr && focus != LogList && GetParent(focus) == MainWindow) {
      SetFocus(LogList);
    }
  });
}

void SetProgress(int value) {
  int shown = std::clamp(value, 0, 100);
  const int before = ShownProgress.exchange(shown);
  if (before == shown) return;
  RunOnMainThread([before, shown] {
    if (ProgressBar == nullptr) CreateProgressBar();
    // The bar repaints as part of each position change, which would hold the waiting worker for
    // a paint; the one repaint now comes from the message loop right after. Turning the redraw
    // off may drop a paint still pending (the new bar's first one, or the step before's), so
    // its area joins this strip.
    RECT pending{};
    const bool painting = GetUpdateRect(ProgressBar, &pending, FALSE) != FALSE;
    SendMessageW(ProgressBar, WM_SETREDRAW, FALSE, 0);
    ShowProgressAtOnce(shown);
    SendMessageW(ProgressBar, WM_SETREDRAW, TRUE, 0);
    InvalidateProgressStrip(before, shown, painting ? &pending : nullptr);
  });
}

std::wstring CurrentPortName() {
  std::wstring name;
  RunOnMainThread([&name] {
    int length = GetWindowTextLengthW(PortCombo);
    if (length <= 0) return;
    name.resize(static_cast<size_t>(length) + 1);
    int copied = GetWindowTextW(PortCombo, name.data(), length + 1);
    name.resize(static_cast<size_t>(std::max(copied, 0)));
  });
  return name;
}

void AddPortName(const std::wstring& name) {
  RunOnMainThread([&name] {
    SendMessageW(PortCombo, CB_INSERTSTRING, static_cast<WPARAM>(-1),
                 reinterpret_cast<LPARAM>(name.c_str()));
  });
}

void AppendLogLine(const std::wstring& line) {
  RunOnMainThread([&line] {
    SendMessageW(LogList, LB_INSERTSTRING, static_cast<WPARAM>(-1),
                 reinterpret_cast<LPARAM>(line.c_str()));
  });
}
