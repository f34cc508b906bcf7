// The Win32 window's message list at many lines, for choosing its control:
// a worker thread makes walk-like lines in batches of 1,000 and hands each to
// the window's thread once the one before is in the control (one batch in
// flight, as the window keeps it), so the time measured is the control's. Prints the time per line,
// the process's peak memory, and the time to bring each of 200 places of the list into view and
// paint it.
//
//   bench/memo_win32.sh            (builds it and runs it under Xvfb and Wine)
//   vendrel_memo_win32_bench.exe listview|listbox|edit LINES
#include <windows.h>
// After windows.h:
#include <commctrl.h>
#include <psapi.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/support_win32.h"
#include "window/message_list_win32.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Control { kListView, kListBox, kEdit };

// Appends a batch to the control, the list view through the window's own
// MessageList; the others hold a copy of every line themselves.
class Target {
 public:
  Target(Control kind, HWND parent) : kind_(kind) {
    if (kind_ == Control::kListView) {
      list_.Create(parent, 1);
      handle_ = list_.handle();
    } else if (kind_ == Control::kListBox) {
      handle_ = CreateWindowExW(
          WS_EX_CLIENTEDGE, L"LISTBOX", L"",
          WS_CHILD | WS_VISIBLE | WS_VSCROLL | LBS_NOINTEGRALHEIGHT | LBS_EXTENDEDSEL, 0, 0, 0, 0,
          parent, nullptr, nullptr, nullptr);
    } else {
      handle_ = CreateWindowExW(
          WS_EX_CLIENTEDGE, L"EDIT", L"",
          WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 0, 0, 0,
          0, parent, nullptr, nullptr, nullptr);
      SendMessageW(handle_, EM_SETLIMITTEXT, 0x7FFFFFFE, 0);
    }
    if (kind_ == Control::kListView) {
      list_.Place(0, 0, 483, 110);
    } else {
      MoveWindow(handle_, 0, 0, 483, 110, TRUE);
    }
  }

  void Append(const LineStore& batch) {
    if (kind_ == Control::kListView) {
      list_.Append(batch);
      return;
    }
    if (kind_ == Control::kListBox) {
      SendMessageW(handle_, WM_SETREDRAW, FALSE, 0);
      for (size_t i = 0; i < batch.size(); ++i) {
        const std::wstring line = vendrel::platform::Widen(batch[i]);
        SendMessageW(handle_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
      }
      SendMessageW(handle_, WM_SETREDRAW, TRUE, 0);
      SendMessageW(handle_, LB_SETTOPINDEX, SendMessageW(handle_, LB_GETCOUNT, 0, 0) - 1, 0);
      InvalidateRect(handle_, nullptr, TRUE);
      return;
    }
    std::string text;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (count_ + i > 0) text += "\r\n";
      text.append(batch[i]);
    }
    const std::wstring wide = vendrel::platform::Widen(text);
    const LRESULT end = GetWindowTextLengthW(handle_);
    SendMessageW(handle_, EM_SETSEL, end, end);
    SendMessageW(handle_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(wide.c_str()));
    count_ += batch.size();
  }

  // Brings the line `line` of `count` into view.
  void ScrollTo(size_t line) {
    const auto at = static_cast<WPARAM>(line);
    if (kind_ == Control::kListView) ListView_EnsureVisible(handle_, static_cast<int>(at), FALSE);
    if (kind_ == Control::kListBox) SendMessageW(handle_, LB_SETTOPINDEX, at, 0);
    if (kind_ == Control::kEdit) {
      const LRESULT first = SendMessageW(handle_, EM_GETFIRSTVISIBLELINE, 0, 0);
      SendMessageW(handle_, EM_LINESCROLL, 0, static_cast<LPARAM>(at) - first);
    }
    UpdateWindow(handle_);
  }

  HWND handle() const { return handle_; }

 private:
  Control kind_;
  MessageList list_;
  HWND handle_ = nullptr;
  size_t count_ = 0;
};

double PeakMib() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
  return static_cast<double>(counters.PeakPagefileUsage) / (1024.0 * 1024.0);
}

void PumpWaiting() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "listview";
  const long lines = argc > 2 ? std::atol(argv[2]) : 100'000;
  const Control kind = name == "edit"      ? Control::kEdit
                       : name == "listbox" ? Control::kListBox
                                           : Control::kListView;

  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = L"MemoBench";
  RegisterClassW(&window_class);
  HWND window = CreateWindowExW(0, L"MemoBench", L"memo bench", WS_OVERLAPPEDWINDOW, 100, 100, 499,
                                150, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  Target target(kind, window);
  ShowWindow(window, SW_SHOW);
  PumpWaiting();
  const double peak_before = PeakMib();

  constexpr UINT kBatchReady = WM_APP + 1;
  constexpr long kBatch = 1000;
  std::mutex mutex;
  std::condition_variable taken;
  LineStore slot;
  bool in_flight = false;
  const auto start = Clock::now();
  std::thread worker([&] {
    std::string line;
    LineStore batch;
    for (long i = 1; i <= lines; ++i) {
      line =
          "Modified: C:\\Users\\user\\Pictures\\2009\\holiday\\IMG_" + std::to_string(i) + ".JPG";
      batch.Append(line);
      if (batch.size() == kBatch || i == lines) {
        std::unique_lock lock(mutex);
        taken.wait(lock, [&] { return !in_flight; });
        std::swap(slot, batch);
        batch.Clear();
        in_flight = true;
        PostMessageW(window, kBatchReady, 0, 0);
      }
    }
  });
  LineStore batch;
  size_t shown = 0;
  while (shown < static_cast<size_t>(lines)) {
    MSG message;
    if (!GetMessageW(&message, nullptr, 0, 0)) break;
    if (message.message == kBatchReady) {
      {
        const std::lock_guard lock(mutex);
        std::swap(slot, batch);
        in_flight = false;
      }
      taken.notify_one();
      target.Append(batch);
      shown += batch.size();
      batch.Clear();
      continue;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // 200 places spread over the list, in an order that jumps about.
  const auto scroll_start = Clock::now();
  double slowest = 0;
  for (int i = 0; i < 200; ++i) {
    const auto one = Clock::now();
    target.ScrollTo(static_cast<size_t>((i * 7919L) % 200) * static_cast<size_t>(lines - 1) / 199);
    PumpWaiting();
    slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - one).count());
  }
  const double scroll = std::chrono::duration<double>(Clock::now() - scroll_start).count();
  std::printf(
      "%-9s %9ld lines  %8.2f s  %7.2f us/line  peak %7.1f MiB (%.1f before)  "
      "200 places: %.3f s, slowest %.1f ms\n",
      name.c_str(), lines, seconds, seconds * 1e6 / static_cast<double>(lines), PeakMib(),
      peak_before, scroll, slowest * 1e3);
  DestroyWindow(window);
  return 0;
}
