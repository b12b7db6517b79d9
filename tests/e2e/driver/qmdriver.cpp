// Test driver: runs beside quellmark.exe in the same Wine prefix and inspects or drives its
// windows. One command per line on stdin (fields separated by TAB, UTF-8), one JSON reply line on
// stdout. Every wait is bounded, and every message sent to the app has a time limit, so a hung app
// gives an error reply instead of a hung driver.
#include <windows.h>
// windows.h first: the headers below depend on it.
#include <commctrl.h>
#include <psapi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Upper bound on every message sent to the app, so a slow or hung window thread turns into a
// failure reply after this long.
constexpr UINT kSendTimeoutMs = 5000;
// Interval between checks in all the polling waits below.
constexpr DWORD kPollMs = 20;
// Ids under which a file dialog's name field is looked for, as a combo box or as an edit;
// IsFileDialog and FillFileDialog both rely on them.
constexpr int kFileNameComboId = 0x47C;
constexpr int kFileNameEditId = 0x480;
// Id of the static whose text DescribeDialog reports as the box's message.
constexpr int kMessageTextId = 0xFFFF;

// Set only by find_main or startup; AppPid and AppThread are taken from this same window at the
// same moment, and every command past the first few in Run needs all three.
HWND MainWindow = nullptr;
DWORD AppPid = 0;
DWORD AppThread = 0;

// ---- JSON output --------------------------------------------------------------------------

std::string Utf8(std::wstring_view text) {
  // Empty text is returned early because a zero length makes the size query return 0.
  if (text.empty()) return {};
  // Two passes: the first only counts the bytes, the second converts into a string of exactly that
  // size; with an explicit length no terminator is written.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string Str(std::wstring_view text) {
  std::string out = "\"";
  for (const char c : Utf8(text)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Num(long long value) { return std::to_string(value); }
std::string Bool(bool value) { return value ? "true" : "false"; }
std::string Handle(HWND window) { return Num(reinterpret_cast<intptr_t>(window)); }

// The key is written without escaping, so only plain literal keys are passed to it.
std::string Kv(std::string_view key, const std::string& json) {
  std::string out = "\"";
  out.append(key).append("\":").append(json);
  return out;
}

std::string Join(const std::vector<std::string>& parts, char open, char close) {
  std::string out(1, open);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out + close;
}

std::string Obj(const std::vector<std::string>& fields) { return Join(fields, '{', '}'); }
std::string Arr(const std::vector<std::string>& items) { return Join(items, '[', ']'); }

std::string Rect(const RECT& r) {
  return Obj({Kv("left", Num(r.left)), Kv("top", Num(r.top)), Kv("right", Num(r.right)),
              Kv("bottom", Num(r.bottom)), Kv("width", Num(r.right - r.left)),
              Kv("height", Num(r.bottom - r.top))});
}

std::string Ok(std::vector<std::string> fields) {
  // Every success reply leads with "ok":true and every failure with "ok":false plus "error", so a
  // reader checks one field first.
  fields.insert(fields.begin(), Kv("ok", "true"));
  return Obj(fields);
}

std::string Fail(std::wstring_view why) { return Obj({Kv("ok", "false"), Kv("error", Str(why))}); }

// ---- window helpers -----------------------------------------------------------------------

bool Ask(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result) {
  DWORD_PTR answer = 0;
  // SMTO_ABORTIFHUNG returns at once when the app's thread is already seen as hung; otherwise the
  // wait ends after kSendTimeoutMs. On failure result is left untouched.
  if (!SendMessageTimeoutW(window, message, wparam, lparam, SMTO_ABORTIFHUNG, kSendTimeoutMs,
                           &answer)) {
    return false;
  }
  result = static_cast<LRESULT>(answer);
  return true;
}

// Callers choose a fallback that stands for "no answer" in the reply, usually the control's own
// error value, so a timeout never throws or leaves garbage.
LRESULT AskOr(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT fallback) {
  LRESULT result = 0;
  return Ask(window, message, wparam, lparam, result) ? result : fallback;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[256] = {};
  GetClassNameW(window, name, 256);
  return name;
}

// The text as the owner of the control sees it (WM_GETTEXT, answered by the app's thread).
std::wstring TextOf(HWND window) {
  // Length first, then a buffer one larger for the terminator that WM_GETTEXT writes.
  const LRESULT length = AskOr(window, WM_GETTEXTLENGTH, 0, 0, 0);
  if (length <= 0) return {};
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const LRESULT got =
      AskOr(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), 0);
  // The count actually copied trims the buffer, so a text that shrank between the two messages
  // comes back short rather than padded with NULs.
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

std::wstring CaptionOf(HWND window) {
  wchar_t text[512] = {};
  // Unlike TextOf, this reads a top-level window's caption without sending the app a message;
  // anything past 511 characters is cut.
  GetWindowTextW(window, text, 512);
  return text;
}

DWORD PidOf(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return pid;
}

RECT RectInClientOf(HWND window, HWND reference) {
  RECT r = {};
  GetWindowRect(window, &r);
  // Maps both corners from screen coordinates into the reference's client area; a null reference
  // leaves them in screen coordinates.
  MapWindowPoints(HWND_DESKTOP, reference, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

std::vector<HWND> Descendants(HWND parent) {
  std::vector<HWND> found;
  // EnumChildWindows also walks children of children, so the list covers every window below
  // parent, not only direct children.
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM list) {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

std::vector<HWND> TopLevelWindows() {
  std::vector<HWND> found;
  EnumWindows(
      [](HWND window, LPARAM list) {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

HWND FirstChildOfClass(HWND parent, std::wstring_view name) {
  // Only the first match in enumeration order counts, so the list, combo, progress and status
  // commands each see the first control of their class.
  for (HWND child : Descendants(parent)) {
    if (ClassOf(child) == name) return child;
  }
  return nullptr;
}

// Button captions compare without the mnemonic ampersand, so "&Yes" matches "Yes".
std::wstring WithoutAmpersands(std::wstring_view text) {
  std::wstring out;
  for (const wchar_t c : text) {
    if (c != L'&') out += c;
  }
  return out;
}

bool IsButton(HWND window) {
  if (ClassOf(window) != L"Button") return false;
  // Check boxes, radio buttons and group boxes share the Button class; only the push-button types
  // pass.
  const auto kind = GetWindowLongPtrW(window, GWL_STYLE) & BS_TYPEMASK;
  return kind == BS_PUSHBUTTON || kind == BS_DEFPUSHBUTTON;
}

// GetTickCount64 does not wrap, so a deadline can be compared directly.
bool Expired(ULONGLONG deadline) { return GetTickCount64() >= deadline; }

// A malformed number reads as 0: the caller's own checks then refuse it.
long long Number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 0); }

// An empty or malformed timeout reads as 0, giving a deadline of now, so a wait checks once before
// failing.
ULONGLONG DeadlineIn(const std::string& milliseconds) {
  return GetTickCount64() + static_cast<ULONGLONG>(Number(milliseconds));
}

// ---- reading memory of the app process ------------------------------------------------------

// A few bytes inside the app's address space, for control messages whose pointer argument the
// window system does not carry between processes.
struct RemoteBuffer {
  // Stays null when the app cannot be opened; address then stays null too, which callers see as a
  // null address or a failing Read.
  HANDLE process = nullptr;
  void* address = nullptr;
  explicit RemoteBuffer(size_t size)
      : process(
            OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, AppPid)) {
    if (process != nullptr) {
      // Committed read-write memory in the app: its address goes out as a message's pointer
      // argument, the app's window procedure writes through it, and Read copies the result back.
      address = VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }
  }
  ~RemoteBuffer() {
    if (address != nullptr) VirtualFreeEx(process, address, 0, MEM_RELEASE);
    if (process != nullptr) CloseHandle(process);
  }
  RemoteBuffer(const RemoteBuffer&) = delete;
  RemoteBuffer& operator=(const RemoteBuffer&) = delete;
  bool Read(void* into, size_t size) const {
    SIZE_T done = 0;
    // A short read counts as failure, so no caller uses a partly filled struct.
    return address != nullptr && ReadProcessMemory(process, address, into, size, &done) &&
           done == size;
  }
};

// ---- descriptions ---------------------------------------------------------------------------

std::string Describe(HWND window) {
  // Two frames per control: against the main window's client area, for layout across the whole
  // window, and against its own parent's, for nested controls.
  const RECT in_main = RectInClientOf(window, MainWindow);
  const RECT in_parent = RectInClientOf(window, GetParent(window));
  return Obj({Kv("hwnd", Handle(window)), Kv("parent", Handle(GetParent(window))),
              Kv("class", Str(ClassOf(window))), Kv("text", Str(TextOf(window))),
              Kv("id", Num(GetWindowLongPtrW(window, GWLP_ID))),
              Kv("style", Num(static_cast<uint32_t>(GetWindowLongPtrW(window, GWL_STYLE)))),
              Kv("exstyle", Num(static_cast<uint32_t>(GetWindowLongPtrW(window, GWL_EXSTYLE)))),
              Kv("enabled", Bool(IsWindowEnabled(window))),
              Kv("visible", Bool(IsWindowVisible(window))), Kv("rect", Rect(in_main)),
              Kv("parent_rect", Rect(in_parent))});
}

// The bare literal null keeps the reply valid JSON when there is no window to describe.
std::string DescribeNullable(HWND window) { return window == nullptr ? "null" : Describe(window); }

std::string WindowFacts() {
  RECT outer = {};
  RECT client = {};
  GetWindowRect(MainWindow, &outer);
  GetClientRect(MainWindow, &client);
  POINT origin = {0, 0};
  // client_origin is the screen position of the client area's top-left corner.
  ClientToScreen(MainWindow, &origin);
  return Ok({Kv("hwnd", Handle(MainWindow)), Kv("pid", Num(AppPid)),
             Kv("title", Str(CaptionOf(MainWindow))), Kv("class", Str(ClassOf(MainWindow))),
             Kv("style", Num(static_cast<uint32_t>(GetWindowLongPtrW(MainWindow, GWL_STYLE)))),
             Kv("exstyle", Num(static_cast<uint32_t>(GetWindowLongPtrW(MainWindow, GWL_EXSTYLE)))),
             Kv("rect", Rect(outer)), Kv("client", Rect(client)),
             Kv("client_origin", Obj({Kv("x", Num(origin.x)), Kv("y", Num(origin.y))})),
             Kv("screen", Obj({Kv("width", Num(GetSystemMetrics(SM_CXSCREEN))),
                               Kv("height", Num(GetSystemMetrics(SM_CYSCREEN)))})),
             Kv("visible", Bool(IsWindowVisible(MainWindow))),
             Kv("enabled", Bool(IsWindowEnabled(MainWindow))),
             Kv("iconic", Bool(IsIconic(MainWindow))), Kv("zoomed", Bool(IsZoomed(MainWindow))),
             Kv("foreground", Bool(GetForegroundWindow() == MainWindow))});
}

std::string FocusFacts() {
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  // GetFocus would only report the driver's own thread, so the app's GUI thread is queried by the
  // id saved from find_main or startup.
  if (!GetGUIThreadInfo(AppThread, &info)) return Fail(L"GetGUIThreadInfo failed");
  return Ok({Kv("focus", DescribeNullable(info.hwndFocus)), Kv("active", Handle(info.hwndActive)),
             Kv("capture", Handle(info.hwndCapture)),
             Kv("foreground", Handle(GetForegroundWindow()))});
}

std::string Controls() {
  std::vector<std::string> items;
  for (HWND child : Descendants(MainWindow)) items.push_back(Describe(child));
  return Ok({Kv("controls", Arr(items))});
}

// The texts of a list box's or combo box's items, as JSON strings; nothing when a message fails.
// Both kinds answer LB_ERR and CB_ERR alike (-1) on a failure.
std::optional<std::vector<std::string>> ItemTexts(HWND control, UINT count_message,
                                                  UINT length_message, UINT text_message) {
  LRESULT count = 0;
  // A negative count is the control's error value and is treated like a timeout.
  if (!Ask(control, count_message, 0, 0, count) || count < 0) return std::nullopt;
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(count));
  for (LRESULT i = 0; i < count; ++i) {
    // Any item whose length or text cannot be read empties the whole result, so a reply never
    // lists some items while silently skipping others.
    const LRESULT length = AskOr(control, length_message, static_cast<WPARAM>(i), 0, -1);
    if (length < 0) return std::nullopt;
    // The buffer lives in the driver: the window system carries these list and combo text messages
    // across processes, unlike the status bar messages that need a RemoteBuffer.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const LRESULT got = AskOr(control, text_message, static_cast<WPARAM>(i),
                              reinterpret_cast<LPARAM>(text.data()), -1);
    if (got < 0) return std::nullopt;
    // got is the number of characters copied, which drops the extra terminator slot.
    text.resize(static_cast<size_t>(got));
    items.push_back(Str(text));
  }
  return items;
}

std::string ListFacts() {
  HWND list = FirstChildOfClass(MainWindow, L"ListBox");
  if (list == nullptr) return Fail(L"no ListBox");
  const auto items = ItemTexts(list, LB_GETCOUNT, LB_GETTEXTLEN, LB_GETTEXT);
  if (!items) return Fail(L"reading the ListBox items failed");
  // Each extra query that times out reads as -1, the same value as the list box's own LB_ERR.
  return Ok({Kv("count", Num(static_cast<long long>(items->size()))), Kv("items", Arr(*items)),
             Kv("top", Num(AskOr(list, LB_GETTOPINDEX, 0, 0, -1))),
             Kv("selection", Num(AskOr(list, LB_GETCURSEL, 0, 0, -1))),
             Kv("item_height", Num(AskOr(list, LB_GETITEMHEIGHT, 0, 0, -1))),
             Kv("horizontal_extent", Num(AskOr(list, LB_GETHORIZONTALEXTENT, 0, 0, -1))),
             Kv("style", Num(static_cast<uint32_t>(GetWindowLongPtrW(list, GWL_STYLE))))});
}

HWND PortCombo() { return FirstChildOfClass(MainWindow, L"ComboBox"); }

std::string ComboFacts() {
  HWND combo = PortCombo();
  if (combo == nullptr) return Fail(L"no ComboBox");
  const auto items = ItemTexts(combo, CB_GETCOUNT, CB_GETLBTEXTLEN, CB_GETLBTEXT);
  if (!items) return Fail(L"reading the ComboBox items failed");
  // The selection falls back to -2 so a timeout stays apart from -1, the combo's answer when
  // nothing is selected; wparam -1 in CB_GETITEMHEIGHT asks for the selection field's height
  // rather than an item's.
  return Ok(
      {Kv("count", Num(static_cast<long long>(items->size()))), Kv("items", Arr(*items)),
       Kv("selection", Num(AskOr(combo, CB_GETCURSEL, 0, 0, -2))), Kv("text", Str(TextOf(combo))),
       Kv("field_height", Num(AskOr(combo, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0, -1))),
       Kv("dropped", Bool(AskOr(combo, CB_GETDROPPEDSTATE, 0, 0, 0) != 0))});
}

// Picks an item as a user would: select it, then tell the parent the selection changed.
std::string ComboSelect(const std::wstring& text) {
  HWND combo = PortCombo();
  if (combo == nullptr) return Fail(L"no ComboBox");
  // An empty text keeps index -1, which CB_SETCURSEL takes as clearing the selection.
  LRESULT index = -1;
  if (!text.empty()) {
    // Starting at -1 searches the whole list from the top; CB_FINDSTRINGEXACT ignores case but
    // needs the full text.
    index = AskOr(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                  reinterpret_cast<LPARAM>(text.c_str()), CB_ERR);
    if (index == CB_ERR) return Fail(L"no such item: " + text);
  }
  LRESULT result = 0;
  if (!Ask(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0, result)) {
    return Fail(L"CB_SETCURSEL timed out");
  }
  const auto id = static_cast<WORD>(GetWindowLongPtrW(combo, GWLP_ID));
  // CB_SETCURSEL sends no CBN_SELCHANGE of its own, so the parent only learns of the change
  // through this posted WM_COMMAND; the reply goes out before the app has handled it.
  PostMessageW(GetParent(combo), WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE),
               reinterpret_cast<LPARAM>(combo));
  return Ok({Kv("selection", Num(index))});
}

HWND ProgressBar() { return FirstChildOfClass(MainWindow, PROGRESS_CLASSW); }

std::string ProgressFacts() {
  HWND bar = ProgressBar();
  if (bar == nullptr) return Fail(L"no progress bar");
  LRESULT pos = 0;
  if (!Ask(bar, PBM_GETPOS, 0, 0, pos)) return Fail(L"PBM_GETPOS timed out");
  // PBM_GETRANGE returns the low limit when wparam is TRUE and the high limit when it is FALSE.
  return Ok({Kv("pos", Num(pos)), Kv("low", Num(AskOr(bar, PBM_GETRANGE, TRUE, 0, -1))),
             Kv("high", Num(AskOr(bar, PBM_GETRANGE, FALSE, 0, -1)))});
}

std::string StatusFacts() {
  HWND status = FirstChildOfClass(MainWindow, STATUSCLASSNAMEW);
  if (status == nullptr) return Fail(L"no status bar");
  // With wparam 0 and no buffer, SB_GETPARTS only returns how many parts the bar has.
  const LRESULT parts = AskOr(status, SB_GETPARTS, 0, 0, -1);
  if (parts < 0) return Fail(L"SB_GETPARTS timed out");
  // One remote buffer serves both queries: room for up to 256 part edges, then reused for the
  // field rectangle.
  RemoteBuffer buffer(sizeof(int) * 256 + sizeof(RECT));
  std::vector<int> edges(static_cast<size_t>(parts));
  RECT field = {};
  // A bar with no parts skips this query; the edges copied back are the right-hand coordinates of
  // each part.
  if (parts > 0 && (AskOr(status, SB_GETPARTS, static_cast<WPARAM>(parts),
                          reinterpret_cast<LPARAM>(buffer.address), 0) != parts ||
                    !buffer.Read(edges.data(), edges.size() * sizeof(int)))) {
    return Fail(L"SB_GETPARTS failed");
  }
  // SB_GETRECT for part 0 fills that part's rectangle in the bar's client coordinates, reported as
  // field.
  if (!AskOr(status, SB_GETRECT, 0, reinterpret_cast<LPARAM>(buffer.address), 0) ||
      !buffer.Read(&field, sizeof field)) {
    return Fail(L"SB_GETRECT failed");
  }
  std::vector<std::string> edge_list;
  edge_list.reserve(edges.size());
  for (const int edge : edges) edge_list.push_back(Num(edge));
  return Ok({Kv("parts", Arr(edge_list)), Kv("field", Rect(field))});
}

// ---- boxes and dialogs ------------------------------------------------------------------------

bool IsAppDialog(HWND window) {
  // #32770 is the system dialog class, used by message boxes and file dialogs alike; hidden
  // dialogs and those of other processes are left out.
  return ClassOf(window) == L"#32770" && PidOf(window) == AppPid && IsWindowVisible(window);
}

std::vector<HWND> AppDialogs() {
  std::vector<HWND> found;
  for (HWND window : TopLevelWindows()) {
    if (IsAppDialog(window)) found.push_back(window);
  }
  return found;
}

bool IsFileDialog(HWND dialog) {
  return GetDlgItem(dialog, kFileNameComboId) != nullptr ||
         GetDlgItem(dialog, kFileNameEditId) != nullptr;
}

// Ready once its buttons exist; a dialog is created before its controls.
bool IsReady(HWND dialog) {
  // A visible push button marks the dialog as built, so answering or filling never starts on a
  // dialog whose controls do not exist yet.
  for (HWND child : Descendants(dialog)) {
    if (IsButton(child) && IsWindowVisible(child)) return true;
  }
  return false;
}

// A 32-bit BGRA bitmap, top row first, that starts as pixels; draw paints into it on a memory DC
// (given the screen's DC too), and what it then holds is returned.
template <typename Draw>
std::vector<uint32_t> DrawnPixels(std::vector<uint32_t> pixels, int width, int height, Draw draw) {
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  // The negative height makes the DIB top-down, so index y * width + x is row y counted from the
  // top.
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  // The given pixels become the starting image the drawing lands on.
  std::memcpy(bits, pixels.data(), pixels.size() * sizeof(uint32_t));
  draw(memory, screen);
  // Queued GDI drawing must reach the bits before they are copied back.
  GdiFlush();
  std::memcpy(pixels.data(), bits, pixels.size() * sizeof(uint32_t));
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return pixels;
}

// Widened before multiplying so a large rectangle cannot overflow int.
size_t PixelCount(int width, int height) {
  return static_cast<size_t>(width) * static_cast<size_t>(height);
}

// The pixels of a rectangle of the screen.
std::vector<uint32_t> ScreenPixels(int x, int y, int width, int height) {
  // BitBlt from the screen DC copies whatever the screen shows at x, y, windows overlapping the
  // area included.
  return DrawnPixels(
      std::vector<uint32_t>(PixelCount(width, height)), width, height,
      [&](HDC memory, HDC screen) { BitBlt(memory, 0, 0, width, height, screen, x, y, SRCCOPY); });
}

// The same square as the icon would draw it over the given background colour.
std::vector<uint32_t> IconPixels(HICON icon, uint32_t background, int size) {
  // Drawn over a fill of background, so the icon's transparent parts take that colour.
  return DrawnPixels(
      std::vector<uint32_t>(PixelCount(size, size), background), size, size,
      [&](HDC memory, HDC) { DrawIconEx(memory, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL); });
}

// The progress bar as the screen shows it, against the same bar painted afresh as a whole: how
// many pixels differ, and how far along its middle row the fill reaches (the columns that have
// the colour of the row's first inner column).
std::string ProgressPaint() {
  HWND bar = ProgressBar();
  if (bar == nullptr) return Fail(L"no progress bar");
  RECT r = {};
  GetWindowRect(bar, &r);
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return Fail(L"progress bar has no area");
  // Until the bar has no area left to paint, and then a moment for the screen to show the paint.
  const auto painted = [bar] {
    // DeadlineIn takes text, so the fixed limits here and below are written as strings.
    const ULONGLONG deadline = DeadlineIn("5000");
    while (GetUpdateRect(bar, nullptr, FALSE) && !Expired(deadline)) Sleep(kPollMs);
    Sleep(200);
    // True only when nothing is left to paint after the pause.
    return !GetUpdateRect(bar, nullptr, FALSE);
  };
  if (!painted()) return Fail(L"progress bar still painting");
  // The shown image must be captured before RedrawWindow, which replaces the very pixels being
  // checked.
  const std::vector<uint32_t> shown = ScreenPixels(r.left, r.top, width, height);
  // RDW_ERASE repaints the background too, so the fresh image is the bar's complete paint rather
  // than an overlay.
  RedrawWindow(bar, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE);
  if (!painted()) return Fail(L"progress bar not repainted");
  const std::vector<uint32_t> fresh = ScreenPixels(r.left, r.top, width, height);
  size_t differing = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    // Only the low 24 bits, the colour, are compared; the top byte of a screen capture carries
    // none.
    if ((shown[i] & 0xFFFFFF) != (fresh[i] & 0xFFFFFF)) ++differing;
  }
  // Offset of the middle row's first pixel, e.g. a 100 by 20 bar gives 10 * 100 = 1000.
  const size_t row = static_cast<size_t>(height / 2) * static_cast<size_t>(width);
  // Column 3 is taken as the first inner column; a bar narrower than 4 pixels uses its last
  // column, e.g. width 2 gives 1.
  const int inner = std::min(width - 1, 3);
  // filled stops at the first column whose colour differs from the inner one, or at width; e.g.
  // fill colour in columns 3 to 41 of a 100-wide bar gives filled_to 42.
  int filled = inner;
  while (filled < width && (fresh[row + static_cast<size_t>(filled)] & 0xFFFFFF) ==
                               (fresh[row + static_cast<size_t>(inner)] & 0xFFFFFF)) {
    ++filled;
  }
  return Ok({Kv("width", Num(width)), Kv("differing", Num(static_cast<long long>(differing))),
             Kv("filled_to", Num(filled))});
}

// Which standard icon a box shows. Icon handles are private to the process that loaded them,
// so the shown pixels are compared with the system's icons drawn here.
std::wstring IconName(HWND icon_control) {
  // A static with no icon set answers 0 and is reported as none.
  if (AskOr(icon_control, STM_GETICON, 0, 0, 0) == 0) return L"none";
  constexpr int kSize = 32;
  RECT r = {};
  // Only the control's top-left 32 by 32 pixels are captured, the size the candidate icons are
  // drawn at.
  GetWindowRect(icon_control, &r);
  struct Known {
    LPCWSTR id;
    const wchar_t* name;
  };
  const Known known[] = {{IDI_HAND, L"error"},
                         {IDI_EXCLAMATION, L"warning"},
                         {IDI_QUESTION, L"question"},
                         {IDI_ASTERISK, L"information"}};
  // A box that has just appeared may not have painted its icon yet.
  const ULONGLONG deadline = DeadlineIn("2000");
  do {
    const std::vector<uint32_t> shown = ScreenPixels(r.left, r.top, kSize, kSize);
    for (const Known& k : known) {
      // The captured top-left pixel is taken as the background colour the candidate is drawn over.
      const std::vector<uint32_t> drawn = IconPixels(LoadIconW(nullptr, k.id), shown[0], kSize);
      size_t same = 0;
      for (size_t i = 0; i < shown.size(); ++i) {
        if ((shown[i] & 0xFFFFFF) == (drawn[i] & 0xFFFFFF)) ++same;
      }
      // A match needs at least 98 percent of the 1024 pixels equal, i.e. at most 20 differing
      // (1024 * 0.02 = 20.48).
      if (same * 100 >= shown.size() * 98) return k.name;
    }
    Sleep(kPollMs);
  } while (!Expired(deadline));
  // Reached only when no candidate matched before the deadline.
  return L"unknown";
}

std::string DescribeDialog(HWND dialog) {
  std::vector<std::string> statics;
  std::vector<std::string> buttons;
  std::wstring message;
  std::wstring icon = L"none";
  for (HWND child : Descendants(dialog)) {
    const std::wstring kind = ClassOf(child);
    const auto id = GetWindowLongPtrW(child, GWLP_ID);
    const auto style = static_cast<uint32_t>(GetWindowLongPtrW(child, GWL_STYLE));
    if (kind == L"Static") {
      // An icon static's text is never read; its entry carries an empty text.
      const bool is_icon = (style & SS_TYPEMASK) == SS_ICON;
      // When a box has several icon statics, the last one named wins.
      if (is_icon) icon = IconName(child);
      const std::wstring text = is_icon ? std::wstring() : TextOf(child);
      // Statics with other ids, such as a file dialog's labels, are listed but never become the
      // box's text.
      if (id == kMessageTextId && !text.empty()) message = text;
      statics.push_back(Obj({Kv("id", Num(id)), Kv("text", Str(text)), Kv("icon", Bool(is_icon))}));
    } else if (IsButton(child) && IsWindowVisible(child)) {
      buttons.push_back(Obj({Kv("id", Num(id)), Kv("text", Str(WithoutAmpersands(TextOf(child)))),
                             Kv("enabled", Bool(IsWindowEnabled(child))),
                             Kv("default", Bool((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON))}));
    }
  }
  // DM_GETDEFID puts DC_HASDEFID in the high word when a default button exists; otherwise
  // default_id is reported as -1.
  const LRESULT default_id = AskOr(dialog, DM_GETDEFID, 0, 0, 0);
  // owner_is_main and main_enabled together report how the box relates to the main window: whether
  // it is owned by it, and whether the main window is disabled meanwhile.
  HWND owner = GetWindow(dialog, GW_OWNER);
  return Obj({Kv("hwnd", Handle(dialog)), Kv("title", Str(CaptionOf(dialog))),
              Kv("kind", Str(IsFileDialog(dialog) ? L"file" : L"message")),
              Kv("text", Str(message)), Kv("icon", Str(icon)), Kv("statics", Arr(statics)),
              Kv("buttons", Arr(buttons)),
              Kv("default_id", Num(HIWORD(default_id) == DC_HASDEFID ? LOWORD(default_id) : -1)),
              Kv("owner", Handle(owner)), Kv("owner_is_main", Bool(owner == MainWindow)),
              Kv("main_enabled", Bool(IsWindowEnabled(MainWindow))),
              Kv("topmost", Bool((GetWindowLongPtrW(dialog, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0))});
}

std::string Boxes() {
  std::vector<std::string> items;
  for (HWND dialog : AppDialogs()) items.push_back(DescribeDialog(dialog));
  return Ok({Kv("boxes", Arr(items))});
}

// A ready dialog of the app with the given title (any title when empty), or null at the deadline.
HWND WaitDialog(const std::wstring& title, ULONGLONG deadline) {
  for (;;) {
    for (HWND dialog : AppDialogs()) {
      // The caption must match exactly, case included.
      if ((title.empty() || CaptionOf(dialog) == title) && IsReady(dialog)) return dialog;
    }
    if (Expired(deadline)) return nullptr;
    Sleep(kPollMs);
  }
}

bool WaitGone(HWND window, ULONGLONG deadline) {
  // A destroyed window and a hidden one both count as gone.
  while (IsWindow(window) && IsWindowVisible(window)) {
    if (Expired(deadline)) return false;
    Sleep(kPollMs);
  }
  return true;
}

std::string WaitBox(const std::string& timeout, const std::wstring& title) {
  HWND dialog = WaitDialog(title, DeadlineIn(timeout));
  if (dialog == nullptr) return Fail(L"no dialog appeared");
  return Ok({Kv("box", DescribeDialog(dialog))});
}

HWND OnlyDialog(const std::string& which) {
  // A nonzero handle from the caller is used as given, even if it is no dialog of the app;
  // otherwise exactly one visible app dialog must exist, and none or several both give null.
  const long long given = which.empty() ? 0 : Number(which);
  if (given != 0) return reinterpret_cast<HWND>(static_cast<intptr_t>(given));
  const std::vector<HWND> dialogs = AppDialogs();
  return dialogs.size() == 1 ? dialogs.front() : nullptr;
}

// Answers as a click on the button would: the dialog gets WM_COMMAND with the button's id.
std::string AnswerBox(const std::string& which, const std::wstring& button) {
  HWND dialog = OnlyDialog(which);
  if (dialog == nullptr) return Fail(L"not exactly one dialog");
  HWND target = nullptr;
  for (HWND child : Descendants(dialog)) {
    if (!IsButton(child) || !IsWindowVisible(child)) continue;
    const auto id = GetWindowLongPtrW(child, GWLP_ID);
    // A button matches by its caption without ampersands or by its id written in decimal.
    if (WithoutAmpersands(TextOf(child)) == button || std::to_wstring(id) == button) {
      target = child;
      break;
    }
  }
  if (target == nullptr) return Fail(L"no button " + button);
  const auto id = static_cast<WORD>(GetWindowLongPtrW(target, GWLP_ID));
  // Posted so the driver never waits on the app's handling; WaitGone then reports whether the box
  // closed within five seconds.
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(target));
  return Ok({Kv("id", Num(id)), Kv("closed", Bool(WaitGone(dialog, DeadlineIn("5000"))))});
}

std::string FillFileDialog(const std::wstring& title, const std::wstring& path,
                           const std::string& timeout) {
  HWND dialog = WaitDialog(title, DeadlineIn(timeout));
  if (dialog == nullptr) return Fail(L"no dialog titled " + title);
  // The combo id is tried first, then the edit; whichever exists receives the path.
  HWND field = GetDlgItem(dialog, kFileNameComboId);
  if (field == nullptr) field = GetDlgItem(dialog, kFileNameEditId);
  if (field == nullptr) return Fail(L"dialog has no file name field");
  LRESULT result = 0;
  // Sent, not posted, so the field holds the path before OK is posted; reading it back catches a
  // field that altered or truncated it.
  if (!Ask(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()), result)) {
    return Fail(L"WM_SETTEXT timed out");
  }
  const std::wstring shown = TextOf(field);
  if (shown != path) return Fail(L"file name field shows " + shown);
  // A posted IDOK reaches the dialog the way a click on OK would.
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
  return Ok({Kv("closed", Bool(WaitGone(dialog, DeadlineIn("5000"))))});
}

std::string CancelFileDialog(const std::wstring& title, const std::string& timeout) {
  HWND dialog = WaitDialog(title, DeadlineIn(timeout));
  if (dialog == nullptr) return Fail(L"no dialog titled " + title);
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
  return Ok({Kv("closed", Bool(WaitGone(dialog, DeadlineIn("5000"))))});
}

// ---- main window ------------------------------------------------------------------------------

std::string FindMain(const std::wstring& title, const std::string& timeout) {
  const ULONGLONG deadline = DeadlineIn(timeout);
  for (;;) {
    std::vector<HWND> found;
    for (HWND window : TopLevelWindows()) {
      // Dialogs are excluded so a message box with the same caption is never taken for the main
      // window.
      if (CaptionOf(window) == title && ClassOf(window) != L"#32770" && IsWindowVisible(window)) {
        found.push_back(window);
      }
    }
    // Two visible candidates fail rather than pick one.
    if (found.size() > 1) return Fail(L"more than one window titled " + title);
    if (found.size() == 1) {
      MainWindow = found.front();
      // AppPid and AppThread come from the chosen window here; every later command that touches
      // the app's process or thread relies on them.
      AppThread = GetWindowThreadProcessId(MainWindow, &AppPid);
      return Ok({Kv("hwnd", Handle(MainWindow)), Kv("pid", Num(AppPid))});
    }
    if (Expired(deadline)) return Fail(L"no window titled " + title);
    Sleep(kPollMs);
  }
}

long long UnixMicroseconds(const FILETIME& time) {
  // FILETIME counts 100-nanosecond ticks since 1601; subtracting the tick count at the start of
  // 1970 and dividing by 10 gives microseconds, e.g. 116444736000000010 ticks gives 1.
  const ULONGLONG ticks = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<long long>((ticks - 116444736000000000ULL) / 10);
}

long long NowUnixMicroseconds() {
  FILETIME now = {};
  GetSystemTimePreciseAsFileTime(&now);
  return UnixMicroseconds(now);
}

// Start-up as the app itself records it: its creation (GetProcessTimes), the moment its window
// shows and the moment its log has a first entry, all on the system clock in microseconds since
// 1970, polled every millisecond. Meant to be sent before the app is launched.
std::string Startup(const std::wstring& title, const std::string& timeout) {
  const ULONGLONG deadline = DeadlineIn(timeout);
  HWND window = nullptr;
  // FindWindowW takes the first top-level window with this caption, polled every millisecond so
  // window_us lands close to when it became visible.
  while ((window = FindWindowW(nullptr, title.c_str())) == nullptr || !IsWindowVisible(window)) {
    if (Expired(deadline)) return Fail(L"no window titled " + title);
    Sleep(1);
  }
  const long long window_seen = NowUnixMicroseconds();
  MainWindow = window;
  AppThread = GetWindowThreadProcessId(MainWindow, &AppPid);
  // polls counts the list checks including the successful one, so a first-try hit gives 1.
  long long polls = 0;
  for (;;) {
    HWND list = FirstChildOfClass(MainWindow, L"ListBox");
    LRESULT count = 0;
    ++polls;
    if (list != nullptr && Ask(list, LB_GETCOUNT, 0, 0, count) && count > 0) break;
    if (Expired(deadline)) return Fail(L"no log entry");
    Sleep(1);
  }
  const long long entry_seen = NowUnixMicroseconds();
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, AppPid);
  if (process == nullptr) return Fail(L"OpenProcess failed");
  FILETIME created = {};
  FILETIME exited = {};
  FILETIME kernel = {};
  FILETIME user = {};
  const BOOL timed = GetProcessTimes(process, &created, &exited, &kernel, &user);
  CloseHandle(process);
  if (!timed) return Fail(L"GetProcessTimes failed");
  // If the list is gone, both queries below fall back to 0 and the first entry comes back empty.
  HWND list = FirstChildOfClass(MainWindow, L"ListBox");
  std::wstring first(static_cast<size_t>(AskOr(list, LB_GETTEXTLEN, 0, 0, 0)) + 1, L'\0');
  first.resize(static_cast<size_t>(
      std::max<LRESULT>(0, AskOr(list, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(first.data()), 0))));
  return Ok({Kv("pid", Num(AppPid)), Kv("created_us", Num(UnixMicroseconds(created))),
             Kv("window_us", Num(window_seen)), Kv("entry_us", Num(entry_seen)),
             Kv("polls", Num(polls)), Kv("first_entry", Str(first))});
}

std::string Click(const std::wstring& text) {
  for (HWND child : Descendants(MainWindow)) {
    // Exact caption match, ampersands included, unlike AnswerBox.
    if (ClassOf(child) == L"Button" && TextOf(child) == text) {
      const bool enabled = IsWindowEnabled(child);
      // Posted, so a handler that opens a modal box cannot hold the driver up; the enabled state
      // was read beforehand and the click is posted either way.
      PostMessageW(child, BM_CLICK, 0, 0);
      return Ok({Kv("hwnd", Handle(child)), Kv("enabled", Bool(enabled))});
    }
  }
  return Fail(L"no button " + text);
}

std::string PostClose() {
  // The reply says nothing about whether the window actually closed.
  PostMessageW(MainWindow, WM_CLOSE, 0, 0);
  return Ok({});
}

std::string SysCommand(const std::string& name) {
  struct Named {
    const char* name;
    WPARAM command;
  };
  const Named commands[] = {{"close", SC_CLOSE},
                            {"minimize", SC_MINIMIZE},
                            {"maximize", SC_MAXIMIZE},
                            {"restore", SC_RESTORE}};
  for (const Named& c : commands) {
    if (name == c.name) {
      // WM_SYSCOMMAND takes the same route as the window menu and caption buttons, so the app's
      // own handling of them runs.
      PostMessageW(MainWindow, WM_SYSCOMMAND, c.command, 0);
      return Ok({});
    }
  }
  return Fail(L"unknown system command " + Wide(name));
}

// Wine answers GetProcessHandleCount for another process with 0, so the app's handles are also
// counted in the system's handle table, by owner.
long long SystemHandleCount(DWORD pid) {
  // Mirrors one row of the returned table; only owner is read.
  struct HandleEntry {
    ULONG owner;
    BYTE type;
    BYTE flags;
    USHORT value;
    PVOID object;
    ULONG access;
  };
  // The table starts with its row count; offsetof(HandleTable, first) finds where rows begin,
  // including any padding the pointer member forces after the count.
  struct HandleTable {
    ULONG count;
    HandleEntry first;
  };
  constexpr ULONG kSystemHandleInformation = 16;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  // Looked up at run time from ntdll; a missing export gives -1.
  const auto query = reinterpret_cast<Query>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  std::vector<unsigned char> buffer(1 << 16);
  LONG status = kInfoLengthMismatch;
  // Starts at 64 KiB and grows to at least the size the call reports, doubling each time, until
  // the table fits or the buffer passes 64 MiB, when -1 is returned.
  while (status == kInfoLengthMismatch && buffer.size() <= (1u << 26)) {
    ULONG needed = 0;
    status =
        query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == kInfoLengthMismatch) buffer.resize(std::max<size_t>(buffer.size() * 2, needed));
  }
  if (status != 0) return -1;
  ULONG count = 0;
  // memcpy reads the count and each row without relying on the buffer's alignment.
  std::memcpy(&count, buffer.data(), sizeof count);
  const size_t first = offsetof(HandleTable, first);
  long long owned = 0;
  // Rows are also bounded by the buffer's size, so a count larger than the rows returned cannot
  // read past its end.
  for (ULONG i = 0; i < count && first + (i + 1) * sizeof(HandleEntry) <= buffer.size(); ++i) {
    HandleEntry entry;
    std::memcpy(&entry, buffer.data() + first + i * sizeof(HandleEntry), sizeof entry);
    if (entry.owner == pid) ++owned;
  }
  return owned;
}

std::string ProcessFacts() {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, AppPid);
  if (process == nullptr) return Fail(L"OpenProcess failed");
  DWORD handles = 0;
  // These queries' results are not checked; a failing one leaves its value at zero and the reply
  // still succeeds.
  GetProcessHandleCount(process, &handles);
  PROCESS_MEMORY_COUNTERS_EX memory = {};
  memory.cb = sizeof memory;
  GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory);
  const DWORD gdi = GetGuiResources(process, GR_GDIOBJECTS);
  const DWORD user = GetGuiResources(process, GR_USEROBJECTS);
  DWORD exit_code = 0;
  // running is true while the exit code is STILL_ACTIVE.
  GetExitCodeProcess(process, &exit_code);
  CloseHandle(process);
  return Ok({Kv("handles", Num(handles)), Kv("system_handles", Num(SystemHandleCount(AppPid))),
             Kv("working_set", Num(static_cast<long long>(memory.WorkingSetSize))),
             Kv("private_bytes", Num(static_cast<long long>(memory.PrivateUsage))),
             Kv("peak_working_set", Num(static_cast<long long>(memory.PeakWorkingSetSize))),
             Kv("gdi_objects", Num(gdi)), Kv("user_objects", Num(user)),
             Kv("running", Bool(exit_code == STILL_ACTIVE))});
}

std::string AdjustedRect(const std::vector<std::string>& args) {
  // Touches no window: computes the outer rectangle that a window of the given style and extended
  // style needs for a width by height client area, with no menu allowed for.
  if (args.size() < 5) return Fail(L"adjust needs style exstyle width height");
  RECT r = {0, 0, static_cast<LONG>(Number(args[3])), static_cast<LONG>(Number(args[4]))};
  if (!AdjustWindowRectEx(&r, static_cast<DWORD>(Number(args[1])), FALSE,
                          static_cast<DWORD>(Number(args[2])))) {
    return Fail(L"AdjustWindowRectEx failed");
  }
  return Ok({Kv("rect", Rect(r))});
}

// The size of a control's text in the system's message font, which is what the app's controls
// use. A font handle (WM_GETFONT) cannot be read from another process under Wine, so the match is
// shown otherwise: the font's line height against the app's log list items, and for a button its
// own measure (BCM_GETIDEALSIZE), made in the app with the button's font.
// dpi: the message font for that DPI rather than the system's (after a simulated DPI change).
std::string TextFit(HWND control, const std::wstring& text, UINT dpi) {
  NONCLIENTMETRICSW system = {};
  system.cbSize = sizeof system;
  // dpi 0 uses the system's current metrics; any other value asks for the metrics at that DPI.
  if (!(dpi == 0 ? SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof system, &system, 0)
                 : SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof system, &system, 0,
                                              dpi))) {
    // A failed query still yields an entry, with font null, so the reply keeps one item per
    // measured control.
    return Obj({Kv("hwnd", Handle(control)), Kv("font", "null")});
  }
  HFONT font = CreateFontIndirectW(&system.lfMessageFont);
  // A memory DC measures text without touching any window.
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  SIZE extent = {};
  // extent is the size of the whole string on a single line in that font.
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
  TEXTMETRICW metrics = {};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(font);
  // -1 by -1 marks a control that is not a button or a measure that failed.
  SIZE ideal = {-1, -1};
  if (ClassOf(control) == L"Button") {
    RemoteBuffer buffer(sizeof ideal);
    ideal = {0, 0};
    LRESULT done = 0;
    // The size is zeroed in the app first, since BCM_GETIDEALSIZE reads the struct as well as
    // filling it.
    if (buffer.address == nullptr ||
        !WriteProcessMemory(buffer.process, buffer.address, &ideal, sizeof ideal, nullptr) ||
        !Ask(control, BCM_GETIDEALSIZE, 0, reinterpret_cast<LPARAM>(buffer.address), done) ||
        !buffer.Read(&ideal, sizeof ideal)) {
      ideal = {-1, -1};
    }
  }
  RECT client = {};
  GetClientRect(control, &client);
  return Obj({Kv("hwnd", Handle(control)), Kv("class", Str(ClassOf(control))),
              Kv("text", Str(text)),
              Kv("font", Obj({Kv("height", Num(system.lfMessageFont.lfHeight)),
                              Kv("face", Str(system.lfMessageFont.lfFaceName)),
                              Kv("line", Num(metrics.tmHeight))})),
              Kv("extent", Obj({Kv("width", Num(extent.cx)), Kv("height", Num(extent.cy))})),
              Kv("ideal", Obj({Kv("width", Num(ideal.cx)), Kv("height", Num(ideal.cy))})),
              Kv("client", Rect(client))});
}

// Every control with a text, and the drop-down with the given sample text (its field is empty).
std::string TextFits(const std::wstring& combo_sample, const std::string& dpi_text) {
  // An empty or malformed dpi reads as 0, the system's own metrics.
  const auto dpi = static_cast<UINT>(Number(dpi_text));
  std::vector<std::string> items;
  for (HWND child : Descendants(MainWindow)) {
    const std::wstring kind = ClassOf(child);
    // Controls of any other class are left out of the reply.
    if (kind == L"Button" || kind == L"Static") {
      items.push_back(TextFit(child, TextOf(child), dpi));
    } else if (kind == L"ComboBox") {
      items.push_back(TextFit(child, combo_sample, dpi));
    }
  }
  return Ok({Kv("controls", Arr(items))});
}

// What Windows sends when the window moves to a screen of another DPI: the new DPI and a
// suggested rectangle (same top-left corner, the size the window asks for at that DPI), which
// lies in the app's memory as the message's pointer argument.
std::string DpiChanged(const std::string& dpi_text) {
  const auto dpi = static_cast<UINT>(Number(dpi_text));
  // The accepted range runs from half (48) to ten times (960) the base 96 DPI.
  if (dpi < 48 || dpi > 960) return Fail(L"DPI out of range");
  RemoteBuffer buffer(sizeof(RECT));
  if (buffer.address == nullptr) return Fail(L"no memory in the app");
  RECT now = {};
  GetWindowRect(MainWindow, &now);
  // The window may ask for its own size; otherwise the frame scales with the rest.
  const int from = static_cast<int>(GetDpiForWindow(MainWindow));
  // The current outer size scaled by new over old DPI, e.g. 800 wide at 96 going to 144 gives
  // MulDiv(800, 144, 96) = 1200; the app may replace it.
  SIZE size = {MulDiv(now.right - now.left, static_cast<int>(dpi), from),
               MulDiv(now.bottom - now.top, static_cast<int>(dpi), from)};
  SIZE_T done = 0;
  LRESULT asked = 0;
  // WM_GETDPISCALEDSIZE's pointer is both input and output, so the default is written into the app
  // first and whatever is there afterwards is read back; asked records whether the app returned
  // nonzero.
  if (!WriteProcessMemory(buffer.process, buffer.address, &size, sizeof size, &done) ||
      !Ask(MainWindow, WM_GETDPISCALEDSIZE, dpi, reinterpret_cast<LPARAM>(buffer.address), asked) ||
      !buffer.Read(&size, sizeof size)) {
    return Fail(L"WM_GETDPISCALEDSIZE failed");
  }
  const RECT suggested = {now.left, now.top, now.left + size.cx, now.top + size.cy};
  // The same buffer is reused for the suggested rectangle once the size has been read back.
  if (!WriteProcessMemory(buffer.process, buffer.address, &suggested, sizeof suggested, &done)) {
    return Fail(L"WriteProcessMemory failed");
  }
  LRESULT result = 0;
  // The same DPI is passed for both axes, as the real message carries.
  if (!Ask(MainWindow, WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
           reinterpret_cast<LPARAM>(buffer.address), result)) {
    return Fail(L"WM_DPICHANGED timed out");
  }
  return Ok({Kv("suggested", Rect(suggested)), Kv("asked", Bool(asked != 0))});
}

// Raw numeric messages, for the odd check no command covers.
std::string Message(const std::vector<std::string>& args, bool post) {
  if (args.size() < 5) return Fail(L"needs hwnd message wparam lparam");
  // Number parses with base 0, so handles and messages may be given in decimal or as 0x hex.
  HWND window = reinterpret_cast<HWND>(static_cast<intptr_t>(Number(args[1])));
  const auto message = static_cast<UINT>(Number(args[2]));
  const auto wparam = static_cast<WPARAM>(Number(args[3]));
  const auto lparam = static_cast<LPARAM>(Number(args[4]));
  // A post reports only whether the message was queued, not how the app handled it.
  if (post) return PostMessageW(window, message, wparam, lparam) ? Ok({}) : Fail(L"post failed");
  LRESULT result = 0;
  if (!Ask(window, message, wparam, lparam, result)) return Fail(L"send timed out");
  return Ok({Kv("result", Num(result))});
}

// ---- command loop -----------------------------------------------------------------------------

std::vector<std::string> Fields(const std::string& line) {
  // Starts with one empty field, so a blank line gives a single empty field; each TAB opens a new
  // field and carriage returns are dropped, so CRLF input works, e.g. "wait_box\t2000\t" gives
  // three fields, the last empty.
  std::vector<std::string> fields(1);
  for (const char c : line) {
    if (c == '\t') {
      fields.emplace_back();
    } else if (c != '\r') {
      fields.back() += c;
    }
  }
  return fields;
}

std::string Run(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  // Missing arguments read as empty strings, which the commands take as 0, an empty title or no
  // text.
  auto arg = [&args](size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (command == "ping") return Ok({});
  if (command == "find_main") return FindMain(Wide(arg(1)), arg(2));
  if (command == "startup") return Startup(Wide(arg(1)), arg(2));
  if (command == "adjust") return AdjustedRect(args);
  if (command == "send" || command == "post") return Message(args, command == "post");
  // Only the commands above work before find_main or startup has set the main window.
  if (MainWindow == nullptr) return Fail(L"no main window yet (find_main first)");
  // boxes keeps working after the main window is gone, so dialogs left behind can still be listed.
  if (!IsWindow(MainWindow) && command != "boxes") return Fail(L"main window is gone");
  if (command == "window") return WindowFacts();
  if (command == "focus") return FocusFacts();
  if (command == "controls") return Controls();
  if (command == "list") return ListFacts();
  if (command == "combo") return ComboFacts();
  if (command == "combo_select") return ComboSelect(Wide(arg(1)));
  if (command == "progress") return ProgressFacts();
  if (command == "progress_paint") return ProgressPaint();
  if (command == "status") return StatusFacts();
  if (command == "click") return Click(Wide(arg(1)));
  if (command == "boxes") return Boxes();
  if (command == "wait_box") return WaitBox(arg(1), Wide(arg(2)));
  if (command == "answer_box") return AnswerBox(arg(1), Wide(arg(2)));
  if (command == "fill_file") return FillFileDialog(Wide(arg(1)), Wide(arg(2)), arg(3));
  if (command == "cancel_file") return CancelFileDialog(Wide(arg(1)), arg(2));
  if (command == "close") return PostClose();
  if (command == "syscommand") return SysCommand(arg(1));
  if (command == "process") return ProcessFacts();
  if (command == "text_fits") return TextFits(Wide(arg(1)), arg(2));
  if (command == "dpi_changed") return DpiChanged(arg(1));
  return Fail(L"unknown command " + Wide(command));
}

bool ReadLine(HANDLE input, std::string& line) {
  line.clear();
  for (;;) {
    char c = 0;
    DWORD got = 0;
    // Reads one byte at a time so nothing past the newline is consumed; at end of input a final
    // line without a newline is still returned, and an empty one ends the loop.
    if (!ReadFile(input, &c, 1, &got, nullptr) || got == 0) return !line.empty();
    if (c == '\n') return true;
    line += c;
  }
}

void WriteLine(HANDLE output, std::string line) {
  line += '\n';
  DWORD written = 0;
  WriteFile(output, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  // Flushed after every reply so each one is pushed out before the next command is read.
  FlushFileBuffers(output);
}

}  // namespace

int wmain() {
  // Rectangles and fonts as the app, which is DPI-aware, has them; at 96 DPI nothing changes.
  using SetAwareness = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  // Looked up at run time so the driver still starts where the function is absent; coordinates
  // then stay in the default DPI awareness.
  const auto set_awareness = reinterpret_cast<SetAwareness>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  if (set_awareness != nullptr) set_awareness(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  std::string line;
  while (ReadLine(input, line)) {
    const std::vector<std::string> args = Fields(line);
    // "quit" ends the driver with no reply, and a line whose first field is empty is skipped with
    // none.
    if (args[0] == "quit") break;
    if (args[0].empty()) continue;
    WriteLine(output, Run(args));
  }
  return 0;
}
