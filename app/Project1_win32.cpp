// Program start of the window build on Windows: the application window
// titled "Vendrel", its one main window, and the message loop until that
// window is closed. The command line is not read.
#include <objbase.h>
#include <windows.h>

#include "window/Unit1_win32.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int show) {
  // The shell's folder dialog (BIF_NEWDIALOGSTYLE) needs a single-threaded
  // apartment.
  const HRESULT com = OleInitialize(nullptr);
  ShowWindow(ApplicationWindow(), SW_SHOWNOACTIVATE);
  int exit_code = 0;
  {
    TForm1 Form1;
    ShowWindow(Form1.Handle(), show);
    UpdateWindow(Form1.Handle());
    MSG message;
    BOOL got;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) != 0) {
      if (got == -1) break;
      if (Form1.PreTranslateMessage(message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    exit_code = static_cast<int>(message.wParam);
  }
  DestroyWindow(ApplicationWindow());
  if (SUCCEEDED(com)) OleUninitialize();
  return exit_code;
}
