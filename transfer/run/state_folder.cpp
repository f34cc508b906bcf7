#include "transfer/run/state_folder.h"

#include <cstdlib>
#include <filesystem>

namespace vendrel {

namespace {

#ifdef _WIN32
std::filesystem::path FromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The variable's UTF-16 value as UTF-8: the narrow environment is in the
// ANSI code page, which cannot name every user's folder.
std::string Variable(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (value == nullptr) return {};
  const std::u8string text = std::filesystem::path(value).u8string();
  return std::string(text.begin(), text.end());
}
#else
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}
#endif

}  // namespace

std::string StateFolder() {
#ifdef _WIN32
  const std::string local = Variable(L"LOCALAPPDATA");
  if (local.empty() || !FromUtf8(local).is_absolute()) return {};
  return local + "\\Vendrel";
#else
  const std::string state = Variable("XDG_STATE_HOME");
  if (!state.empty() && state.front() == '/') return state + "/vendrel";
  const std::string home = Variable("HOME");
  if (home.empty() || home.front() != '/') return {};
  return home + "/.local/state/vendrel";
#endif
}

Result OpenStateFolder(std::unique_ptr<PrivateFolder>& folder, std::string& path) {
  folder.reset();
  path = StateFolder();
#ifdef _WIN32
  constexpr char kNoFolder[] = "LOCALAPPDATA names no folder";
#else
  constexpr char kNoFolder[] = "neither XDG_STATE_HOME nor HOME names a folder";
#endif
  if (path.empty()) return Result::Failed(kNoFolder);
  return PrivateFolder::Open(path, folder);
}

}  // namespace vendrel
