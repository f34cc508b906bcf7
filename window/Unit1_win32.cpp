#include "window/Unit1_win32.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <exception>
#include <optional>
#include <utility>

#include "platform/support_win32.h"
#include "transfer/run/run_log.h"
#include "window/Folder_win32.h"

std::string LogFileName;
int TimeMode = 0;

std::function<void(HWND, const std::wstring&, const std::wstring&, UINT)> ShowErrorBox =
    [](HWND owner, const std::wstring& text, const std::wstring& title, UINT type) {
      MessageBoxW(owner, text.c_str(), title.c_str(), type);
    };
std::function<int(HWND, const std::wstring&, const std::wstring&, UINT)> AskQuestion =
    [](HWND owner, const std::wstring& text, const std::wstring& title, UINT type) {
      return MessageBoxW(owner, text.c_str(), title.c_str(), type);
    };

// The window class's procedure: it finds the TForm1 that made the window.
LRESULT CALLBACK TForm1FormProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

namespace {

namespace design = vendrel::design;
using design::kComponents;
using vendrel::platform::Narrow;
using vendrel::platform::Widen;

constexpr wchar_t kFormClass[] = L"TForm1";
constexpr wchar_t kPanelClass[] = L"TPanel";
constexpr wchar_t kApplicationClass[] = L"TApplication";

// The worker's lines are taken this often: well within 100 ms of being made,
// and never more than one batch waiting for the window. A timer message comes
// only when no input or painting is due, so the run never starves the window.
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMilliseconds = 40;
// Posted by the worker when its run has ended.
constexpr UINT kRunEnded = WM_APP + 1;

// Control ids: clear of IDOK and IDCANCEL, which the dialog keys send.
constexpr int kFirstControlId = 100;

std::wstring WideText(std::string_view text) { return Widen(text); }

// The panel: a raised bevel around its client area. Its controls' messages go
// to the window, whose handlers they call.
LRESULT CALLBACK PanelProc(HWND panel, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
      return SendMessageW(GetParent(panel), message, wparam, lparam);
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(panel, &paint);
      RECT client;
      GetClientRect(panel, &client);
      DrawEdge(dc, &client, BDR_RAISEDINNER, BF_RECT);
      EndPaint(panel, &paint);
      return 0;
    }
    case WM_SIZE:
      InvalidateRect(panel, nullptr, TRUE);
      break;
    default:
      break;
  }
  return DefWindowProcW(panel, message, wparam, lparam);
}

// The application window: no size of its own, it carries the title "Vendrel"
// on the task bar and owns the main window, which it minimizes and restores
// with itself.
LRESULT CALLBACK ApplicationProc(HWND application, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND form = FindWindowExW(nullptr, nullptr, kFormClass, nullptr);
  while (form != nullptr && GetWindow(form, GW_OWNER) != application) {
    form = FindWindowExW(nullptr, form, kFormClass, nullptr);
  }
  switch (message) {
    case WM_CLOSE:
      if (form != nullptr) return SendMessageW(form, WM_CLOSE, 0, 0);
      break;
    case WM_SETFOCUS:
      if (form != nullptr && IsWindowVisible(form)) SetFocus(form);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(application, message, wparam, lparam);
}

void RegisterClasses() {
  static const bool registered = [] {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    HICON icon = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    WNDCLASSEXW form = {};
    form.cbSize = sizeof(form);
    form.lpfnWndProc = TForm1FormProc;
    form.hInstance = instance;
    form.hIcon = icon;
    form.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    form.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);  // clBtnFace
    form.lpszClassName = kFormClass;
    RegisterClassExW(&form);

    WNDCLASSEXW panel = form;
    panel.lpfnWndProc = PanelProc;
    panel.hIcon = nullptr;
    panel.lpszClassName = kPanelClass;
    RegisterClassExW(&panel);

    WNDCLASSEXW application = form;
    application.lpfnWndProc = ApplicationProc;
    application.lpszClassName = kApplicationClass;
    RegisterClassExW(&application);
    return true;
  }();
  (void)registered;
}

int TextWidth(HWND control, HFONT font) {
  const int length = GetWindowTextLengthW(control);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  GetWindowTextW(control, text.data(), length + 1);
  HDC dc = GetDC(control);
  HGDIOBJ previous = SelectObject(dc, font);
  SIZE size = {};
  GetTextExtentPoint32W(dc, text.c_str(), length, &size);
  SelectObject(dc, previous);
  ReleaseDC(control, dc);
  return size.cx;
}

}  // namespace

HWND ApplicationWindow() {
  static HWND application = [] {
    RegisterClasses();
    const std::wstring title = WideText(design::kApplicationTitle);
    return CreateWindowExW(0, kApplicationClass, title.c_str(),
                           WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0, 0, 0, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
  }();
  return application;
}

std::wstring ErrorBoxText(std::wstring message) {
  if (message.empty() || message.back() <= L'.') return message;
  return message + L'.';
}

LRESULT CALLBACK TForm1FormProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* form = static_cast<TForm1*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (form == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return TForm1::Dispatch(*form, window, message, wparam, lparam);
}

TForm1::TForm1(OnClose on_close) : on_close_(on_close) {
  RegisterClasses();
  // Opened centred on the primary monitor's work area (poScreenCenter), at
  // the design's client size for that monitor's dpi.
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT work = monitor.rcWork;
  const std::wstring caption = WideText(design::kFormCaption);
  constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  HWND owner = on_close_ == OnClose::kQuit ? ApplicationWindow() : nullptr;
  CreateWindowExW(WS_EX_CONTROLPARENT, kFormClass, caption.c_str(), kStyle, work.left, work.top, 0,
                  0, owner, nullptr, GetModuleHandleW(nullptr), this);
  // The worker's end reaches the window as a message, on its own thread.
  controller_ = std::make_unique<vendrel::RunController>(
      [form = Form1_] { PostMessageW(form, kRunEnded, 0, 0); });
  dpi_ = GetDpiForWindow(Form1_);
  MakeFont();
  CreateComponents();
  SendMessageW(Button1, BM_SETSTYLE, BS_DEFPUSHBUTTON, FALSE);  // the button Enter presses

  RECT outer = {0, 0, Scale(design::kClientWidth), Scale(design::kClientHeight)};
  AdjustWindowRectExForDpi(&outer, kStyle, FALSE, WS_EX_CONTROLPARENT, dpi_);
  const int width = outer.right - outer.left;
  const int height = outer.bottom - outer.top;
  SetWindowPos(Form1_, nullptr, work.left + (work.right - work.left - width) / 2,
               work.top + (work.bottom - work.top - height) / 2, width, height,
               SWP_NOZORDER | SWP_NOACTIVATE);
  FormCreate(Form1_);
}

TForm1::~TForm1() {
  controller_.reset();  // stops a run in progress and waits for its worker
  if (Form1_ != nullptr) DestroyWindow(Form1_);
  fonts_.Reset(nullptr, 0);
  if (font_ != nullptr) DeleteObject(font_);
}

void TForm1::SetFileSystem(std::unique_ptr<vendrel::FileSystem> file_system) {
  controller_->SetFileSystem(std::move(file_system));
}

SIZE TForm1::MinimumOuterSize() const {
  RECT outer = {0, 0, 0, Scale(design::kMinimumClientHeight)};
  AdjustWindowRectExForDpi(&outer, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, FALSE,
                           WS_EX_CONTROLPARENT, dpi_);
  return {Scale(design::MinimumOuterWidth()), outer.bottom - outer.top};
}

HWND TForm1::FocusToRestore() const {
  if (focus_ != nullptr && IsWindowEnabled(focus_) && IsWindowVisible(focus_)) return focus_;
  return IsWindowEnabled(Edit1) ? Edit1 : Button1;
}

LRESULT TForm1::Dispatch(TForm1& form, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) form.Form1_ = window;
  const LRESULT result = form.WindowProc(message, wparam, lparam);
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    form.Form1_ = nullptr;
  }
  return result;
}

LRESULT TForm1::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE:
      if (Panel1 != nullptr) FormResize(Form1_);
      return 0;
    case WM_COMMAND:
      if (HIWORD(wparam) == BN_CLICKED && lparam != 0) OnCommand(LOWORD(wparam));
      if (HIWORD(wparam) == EN_CHANGE) FitFieldFont(reinterpret_cast<HWND>(lparam));
      return 0;
    case WM_ACTIVATE:
      // As a dialog does: the focus goes back to the control that had it
      // (at first the first folder field), never to the window itself.
      if (LOWORD(wparam) == WA_INACTIVE) {
        const HWND focus = GetFocus();
        if (focus != nullptr && IsChild(Form1_, focus)) focus_ = focus;
      } else if (Panel1 != nullptr) {
        SetFocus(FocusToRestore());
      }
      return 0;
    case WM_SETFOCUS:
      if (Panel1 != nullptr) SetFocus(FocusToRestore());
      return 0;
    case WM_GETMINMAXINFO:
      if (Panel1 != nullptr) {
        const SIZE smallest = MinimumOuterSize();
        reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = {smallest.cx, smallest.cy};
        return 0;
      }
      break;
    case WM_WINDOWPOSCHANGING: {
      // Not only the frame's drag: a program's resize stops at the minimum too.
      auto& position = *reinterpret_cast<WINDOWPOS*>(lparam);
      if (Panel1 != nullptr && !(position.flags & SWP_NOSIZE)) {
        const SIZE smallest = MinimumOuterSize();
        position.cx = std::max<int>(position.cx, smallest.cx);
        position.cy = std::max<int>(position.cy, smallest.cy);
      }
      break;
    }
    case WM_NOTIFY: {
      LRESULT result = 0;
      if (memo_.OnNotify(*reinterpret_cast<const NMHDR*>(lparam), result)) return result;
      break;
    }
    case WM_CONTEXTMENU:
      if (reinterpret_cast<HWND>(wparam) == Memo1) {
        const MessageList::Command command = memo_.ShowContextMenu(
            {static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))},
            controller_->CanUndo());
        if (command == MessageList::kSaveList) SaveListAs();
        if (command == MessageList::kUndo) UndoActionExecute(Memo1);
        return 0;
      }
      break;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      HDC dc = reinterpret_cast<HDC>(wparam);
      SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_TIMER:
      if (wparam == kRefreshTimer) TakeLines();
      return 0;
    case kRunEnded:
      EndRun();
      return 0;
    case WM_DPICHANGED: {
      dpi_ = HIWORD(wparam);
      HFONT previous = font_;
      fonts_.Reset(nullptr, 0);
      MakeFont();
      for (size_t i = 0; i < design::kComponentCount; ++i) {
        SendMessageW(Component(design::Id(i)), WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
      }
      FitFieldFont(Edit1);
      FitFieldFont(Edit2);
      DeleteObject(previous);
      const RECT& suggested = *reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(Form1_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                   suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
      FormResize(Form1_);
      return 0;
    }
    case WM_SYSCOMMAND:
      // Minimizing the window minimizes the application, whose task bar
      // button brings both back.
      if ((wparam & 0xFFF0) == SC_MINIMIZE && GetWindow(Form1_, GW_OWNER) != nullptr) {
        ShowWindow(GetWindow(Form1_, GW_OWNER), SW_MINIMIZE);
        return 0;
      }
      break;
    case WM_CLOSE:
      RequestClose();
      return 0;
    case WM_DESTROY:
      if (on_close_ == OnClose::kQuit) PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(Form1_, message, wparam, lparam);
}

// Makes font_ for the window's dpi, and the fonts it falls back to. The font
// it replaces stays until the controls have the new one.
void TForm1::MakeFont() {
  MakeDesignedFont();
  LOGFONTW made = {};
  GetObjectW(font_, sizeof(made), &made);
  fonts_.Reset(font_, std::abs(made.lfHeight));
}

void TForm1::MakeDesignedFont() {
  const std::wstring designed = WideText(design::kFontFamily);
  std::wstring face = designed;
  if (!FontInstalled(designed.c_str())) {
    // The system's own interface font, at the design's height.
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof(metrics);
    SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, dpi_);
    face = metrics.lfMessageFont.lfFaceName;
  }
  // Another font may be wider than the design's: narrower, then smaller,
  // until the labels' and the choices' captions fit where the design puts
  // them.
  const auto make = [&](int height, int width) {
    return CreateFontW(-height, width, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, face.c_str());
  };
  const int height = Scale(design::kFontHeight);
  font_ = make(height, 0);
  if (face == designed || CaptionsFit()) return;
  TEXTMETRICW metrics = {};
  HDC dc = GetDC(nullptr);
  HGDIOBJ previous = SelectObject(dc, font_);
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, previous);
  ReleaseDC(nullptr, dc);
  const int natural = std::max<int>(1, metrics.tmAveCharWidth);
  for (int width = natural - 1; width >= natural * 3 / 4; --width) {
    DeleteObject(font_);
    font_ = make(height, width);
    if (CaptionsFit()) return;
  }
  for (int smaller = height - 1; smaller > Scale(8); --smaller) {
    DeleteObject(font_);
    font_ = make(smaller, natural * 3 / 4);
    if (CaptionsFit()) return;
  }
}

bool TForm1::CaptionsFit() const {
  HDC dc = GetDC(nullptr);
  HGDIOBJ previous = SelectObject(dc, font_);
  // Room for a label: left of the fields, inside the panel's bevel; for a
  // choice: its width less the round box and the gap after it.
  const int label_room = Scale(kComponents[design::kEdit1].bounds.left - 4);
  const int choice_room = Scale(kComponents[design::kRadioButton1].bounds.width - 17);
  bool fit = true;
  for (const design::Component& component : kComponents) {
    if (component.kind != design::Kind::kLabel && component.kind != design::Kind::kRadioButton) {
      continue;
    }
    const std::wstring caption = WideText(component.caption);
    SIZE size = {};
    GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &size);
    fit = fit && size.cx <= (component.kind == design::Kind::kLabel ? label_room : choice_room);
  }
  SelectObject(dc, previous);
  ReleaseDC(nullptr, dc);
  return fit;
}

std::wstring TForm1::FontFace() const {
  LOGFONTW font = {};
  GetObjectW(font_, sizeof(font), &font);
  return font.lfFaceName;
}

HWND& TForm1::Component(design::Id id) {
  const std::array<HWND*, design::kComponentCount> components = {
      &Memo1,        &Panel1,       &Label1,       &Label2,       &Button1, &Edit1,  &Edit2,
      &RadioButton1, &RadioButton2, &RadioButton3, &RadioButton4, &Button2, &Button3};
  return *components[id];
}

void TForm1::CreateComponents() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  for (size_t i = 0; i < design::kComponentCount; ++i) {
    const auto id = design::Id(i);
    const design::Component& component = kComponents[id];
    const int control_id = kFirstControlId + static_cast<int>(i);
    if (component.kind == design::Kind::kMemo) {
      memo_.Create(Form1_, control_id, fonts_);
      Memo1 = memo_.handle();
      SendMessageW(Memo1, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
      continue;
    }
    const wchar_t* window_class = WC_BUTTONW;
    DWORD style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
    DWORD ex_style = 0;
    switch (component.kind) {
      case design::Kind::kPanel:
        window_class = kPanelClass;
        ex_style = WS_EX_CONTROLPARENT;
        break;
      case design::Kind::kLabel:
        window_class = WC_STATICW;
        style |= SS_RIGHT | SS_NOPREFIX;
        break;
      case design::Kind::kButton:
        style |= WS_TABSTOP | BS_PUSHBUTTON;
        break;
      case design::Kind::kEdit:
        window_class = WC_EDITW;
        style |= WS_TABSTOP | ES_AUTOHSCROLL;
        ex_style = WS_EX_CLIENTEDGE;
        break;
      case design::Kind::kRadioButton:
        // The four choices are one group: auto radio buttons keep one checked.
        style |= BS_AUTORADIOBUTTON | (id == design::kRadioButton1 ? WS_GROUP | WS_TABSTOP : 0);
        break;
      case design::Kind::kMemo:
        break;
    }
    HWND parent = component.parent == design::Parent::kPanel ? Panel1 : Form1_;
    const std::wstring caption = WideText(component.caption);
    Component(id) = CreateWindowExW(
        ex_style, window_class, caption.c_str(), style, 0, 0, 0, 0, parent,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(control_id)), instance, nullptr);
    SendMessageW(Component(id), WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  }
  SendMessageW(RadioButton1, BM_SETCHECK, BST_CHECKED, 0);
  // The "..." buttons lie over the panel, so they come first in the drawing
  // order; the tab order is the design's, kept by PreTranslateMessage.
  for (HWND browse : {Button3, Button2}) {
    SetWindowPos(browse, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
}

void TForm1::FormCreate(HWND /*Sender*/) {
  LogFileName = design::kLogFileName;
  TimeMode = 0;
}

// Lays the controls out for the window's outer width W, frame included, at
// the window's dpi: the panel along the top, the message list filling the
// rest, the fields, "..." buttons, "Copy" and the choices by the resize rule.
void TForm1::FormResize(HWND /*Sender*/) {
  RECT outer = {};
  RECT client = {};
  GetWindowRect(Form1_, &outer);
  GetClientRect(Form1_, &client);
  const int W = outer.right - outer.left;
  const int panel_height = Scale(kComponents[design::kPanel1].bounds.height);
  const auto scale = [this](int length) { return Scale(length); };
  for (size_t i = 0; i < design::kComponentCount; ++i) {
    const auto id = design::Id(i);
    design::Bounds b = design::ResizedBounds(kComponents[id], W, scale);
    if (id == design::kPanel1) b = {0, 0, client.right, panel_height};
    if (id == design::kMemo1) {
      memo_.Place(0, panel_height, client.right, std::max(0, int{client.bottom} - panel_height));
      continue;
    }
    if (kComponents[id].kind == design::Kind::kLabel) {
      // A label keeps its right edge beside the fields, growing to the left
      // for a wider text.
      const int right = b.left + b.width;
      b.width = std::max(b.width, std::min(TextWidth(Component(id), font_), right - Scale(2)));
      b.left = right - b.width;
    }
    MoveWindow(Component(id), b.left, b.top, b.width, b.height, TRUE);
  }
}

bool TForm1::PreTranslateMessage(MSG& message) {
  if (Form1_ == nullptr || (message.hwnd != Form1_ && !IsChild(Form1_, message.hwnd))) {
    return false;
  }
  if (message.message == WM_KEYDOWN && message.wParam == VK_TAB) {
    const auto order = design::TabOrder();
    const int count = static_cast<int>(order.size());
    const HWND focus = GetFocus();
    int at = -1;
    for (int i = 0; i < count; ++i) {
      HWND control = Component(order[static_cast<size_t>(i)]);
      if (control == focus || IsChild(control, focus)) at = i;
    }
    const int step = GetKeyState(VK_SHIFT) < 0 ? count - 1 : 1;
    for (int n = 1, i = at; n <= count; ++n) {
      i = (i + step + count) % count;
      HWND control = Component(order[static_cast<size_t>(i)]);
      const bool radio =
          kComponents[order[static_cast<size_t>(i)]].kind == design::Kind::kRadioButton;
      // Of the choices only the checked one is a tab stop; the arrow keys
      // move within them.
      if (!IsWindowEnabled(control) || !IsWindowVisible(control) ||
          (radio && SendMessageW(control, BM_GETCHECK, 0, 0) != BST_CHECKED)) {
        continue;
      }
      SetFocus(control);
      if (control == Edit1 || control == Edit2) SendMessageW(control, EM_SETSEL, 0, -1);
      break;
    }
    return true;
  }
  if (message.message == WM_KEYDOWN && message.wParam == VK_RETURN) {
    const HWND focus = GetFocus();
    const vendrel::Focus where = focus == Button1 ? vendrel::Focus::kCopyButton
                                 : focus == Button2 || focus == Button3
                                     ? vendrel::Focus::kOtherButton
                                     : vendrel::Focus::kElsewhere;
    switch (controller_->Enter(where)) {
      case vendrel::EnterDoes::kClickFocused:
        SendMessageW(focus, BM_CLICK, 0, 0);
        break;
      case vendrel::EnterDoes::kCopy:
        Button1Click(Button1);
        break;
      case vendrel::EnterDoes::kNothing:
        break;
    }
    return true;
  }
  if (message.message == WM_KEYDOWN && message.wParam == VK_ESCAPE) {
    Show(controller_->Escape(GetFocus() == Button1));
    return true;
  }
  // Ctrl+Z is "Undo the last run" but in a field, which keeps it for its
  // own text.
  if (message.message == WM_KEYDOWN && message.wParam == 'Z' && GetKeyState(VK_CONTROL) < 0 &&
      GetKeyState(VK_MENU) >= 0) {
    const HWND focus = GetFocus();
    if (focus != Edit1 && focus != Edit2) {
      UndoActionExecute(focus);
      return true;
    }
  }
  return IsDialogMessageW(Form1_, &message) != FALSE;
}

void TForm1::OnCommand(int id) {
  const auto component = static_cast<size_t>(id - kFirstControlId);
  if (component == design::kButton1) Button1Click(Button1);
  if (component == design::kButton2) Button2Click(Button2);
  if (component == design::kButton3) Button3Click(Button3);
}

std::string TForm1::Text(HWND control) const {
  const int length = GetWindowTextLengthW(control);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(control, text.data(), length + 1)));
  return Narrow(text);
}

// "Copy" checks the folders, then starts a run on a worker thread; while it
// lasts the button reads "Stop" and asks the walk to end after the entry in
// hand. What each click does is the controller's to decide.
void TForm1::Button1Click(HWND /*Sender*/) {
  Show(controller_->Copy(
      [this] {
        TimeMode = vendrel::design::TimeModeFromChoices(
            {SendMessageW(RadioButton1, BM_GETCHECK, 0, 0) == BST_CHECKED,
             SendMessageW(RadioButton2, BM_GETCHECK, 0, 0) == BST_CHECKED,
             SendMessageW(RadioButton3, BM_GETCHECK, 0, 0) == BST_CHECKED,
             SendMessageW(RadioButton4, BM_GETCHECK, 0, 0) == BST_CHECKED},
            TimeMode);
        return design::WindowRunRequest(Text(Edit2), Text(Edit1), TimeMode, LogFileName);
      },
      GetFocus() == Button1));
}

void TForm1::UndoActionExecute(HWND /*Sender*/) { Show(controller_->UndoLast()); }

void TForm1::Show(const vendrel::Reaction& reaction) {
  using Kind = vendrel::Reaction::Kind;
  switch (reaction.kind) {
    case Kind::kNothing:
    case Kind::kClose:
      return;
    case Kind::kStarted:
      memo_.Follow();  // every run shows its lines from the first
      SetRunning(true);
      SetTimer(Form1_, kRefreshTimer, kRefreshMilliseconds, nullptr);
      return;
    case Kind::kStopping:
      EnableWindow(Button1, FALSE);
      return;
    case Kind::kRefused: {
      ShowBox(MB_ICONWARNING, design::RefusalBox(reaction.check.problem, reaction.folders));
      const HWND field = reaction.check.problem.root == vendrel::Tree::kCopy ? Edit1 : Edit2;
      SetFocus(field);
      SendMessageW(field, EM_SETSEL, 0, -1);
      return;
    }
    case Kind::kAskSwap: {
      const design::BoxText question = design::SwapQuestion(reaction.check.swap, reaction.folders);
      const int answer = AskQuestion(Form1_, Widen(question.text + "\n\n" + question.detail),
                                     WideText(design::kApplicationTitle),
                                     MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
      Show(controller_->AnswerSwap(answer == IDYES));
      return;
    }
    case Kind::kFailed:
      ShowBox(MB_ICONSTOP, design::FailureBox(*reaction.failure));
      return;
  }
}

void TForm1::TakeLines() {
  if (controller_->TakeLines(taken_) == 0) return;
  batch_.Clear();
  batch_.AppendLines(taken_);
  memo_.Append(batch_);
}

// The worker has ended: its last lines, the controls back, then the error
// box, if any, with the worker already gone.
void TForm1::EndRun() {
  const vendrel::Ending ending = controller_->RunEnded();
  if (!ending.ended) return;
  KillTimer(Form1_, kRefreshTimer);
  TakeLines();
  SetRunning(false);
  if (ending.refocus) SetFocus(Button1);
  if (ending.failure) ShowBox(MB_ICONSTOP, design::FailureBox(*ending.failure));
  if (ending.close) DestroyWindow(Form1_);
}

// Closing during a run stops the run, then closes when the worker is done.
void TForm1::RequestClose() {
  const vendrel::Reaction reaction = controller_->Close(GetFocus() == Button1);
  if (reaction.kind == vendrel::Reaction::Kind::kClose) {
    DestroyWindow(Form1_);
    return;
  }
  Show(reaction);
}

void TForm1::ShowBox(UINT type, const design::BoxText& box) {
  std::wstring text = Widen(box.text);
  if (!box.detail.empty()) text += L"\n\n" + Widen(box.detail);
  ShowErrorBox(Form1_, text, WideText(design::kApplicationTitle), MB_OK | type);
}

void TForm1::FitFieldFont(HWND field) {
  if (field != Edit1 && field != Edit2) return;
  const HFONT font = fonts_.FontFor(Widen(Text(field)));
  if (reinterpret_cast<HFONT>(SendMessageW(field, WM_GETFONT, 0, 0)) != font) {
    SendMessageW(field, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
}

void TForm1::SaveListAs() {
  std::wstring path(32768, L'\0');
  wcscpy(path.data(), L"Vendrel.txt");
  const std::wstring title = WideText(design::kSaveListCaption);
  OPENFILENAMEW dialog = {};
  dialog.lStructSize = sizeof(dialog);
  dialog.hwndOwner = Form1_;
  dialog.lpstrFilter = L"Text files (*.txt)\0*.txt\0All files\0*.*\0";
  dialog.lpstrFile = path.data();
  dialog.nMaxFile = static_cast<DWORD>(path.size());
  dialog.lpstrTitle = title.c_str();
  dialog.lpstrDefExt = L"txt";
  dialog.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  if (!GetSaveFileNameW(&dialog)) return;
  path.resize(wcslen(path.c_str()));
  vendrel::RunFailure failure;
  if (!design::SaveList(Narrow(path), memo_.AllText("\r\n"), failure)) {
    ShowBox(MB_ICONSTOP, design::FailureBox(failure));
  }
}

void TForm1::SetRunning(bool running) {
  const HWND focus = GetFocus();
  for (HWND control :
       {Edit1, Edit2, Button2, Button3, RadioButton1, RadioButton2, RadioButton3, RadioButton4}) {
    EnableWindow(control, running ? FALSE : TRUE);
    if (running && control == focus) SetFocus(Button1);
  }
  const std::wstring caption = WideText(running ? std::string_view(design::kStopCaption)
                                                : kComponents[design::kButton1].caption);
  SetWindowTextW(Button1, caption.c_str());
  EnableWindow(Button1, TRUE);
}

// The picker is the main window's own, so that closing it gives the main
// window back the activation, and the field the focus. Cancelling it leaves
// the field as the user typed it.
void TForm1::Button2Click(HWND /*Sender*/) {
  const std::wstring chosen =
      BrowseFolder(Form1_, WideText(design::kCopyFolderTitle), Widen(Text(Edit1)), false);
  if (!chosen.empty()) SetWindowTextW(Edit1, chosen.c_str());
  SetFocus(Edit1);
}

void TForm1::Button3Click(HWND /*Sender*/) {
  const std::wstring chosen =
      BrowseFolder(Form1_, WideText(design::kOriginalFolderTitle), Widen(Text(Edit2)), false);
  if (!chosen.empty()) SetWindowTextW(Edit2, chosen.c_str());
  SetFocus(Edit2);
}

void TForm1::DirProcess(const vendrel::Roots& roots) {
  vendrel::RunLog log(LogFileName);
  try {
    vendrel::TreeWalk(controller_->file_system(), log, controller_->lines(), RunOptions())
        .DirProcess(roots);
  } catch (...) {
    TakeLines();
    throw;
  }
  TakeLines();
}

vendrel::WalkOptions TForm1::RunOptions() const { return design::WindowWalkOptions(TimeMode); }
