#include "transfer/run/state_folder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vendrel {

namespace {

std::filesystem::path FromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

#ifdef _WIN32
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

Result MakeStateFolder(std::string& folder) {
  folder = StateFolder();
#ifdef _WIN32
  constexpr char kNoFolder[] = "LOCALAPPDATA names no folder";
#else
  constexpr char kNoFolder[] = "neither XDG_STATE_HOME nor HOME names a folder";
#endif
  if (folder.empty()) return Result::Failed(kNoFolder);
  std::error_code error;
  std::filesystem::create_directories(FromUtf8(folder), error);
  if (error) return Result::Failed(error.message());
#ifndef _WIN32
  // What the journal holds names the user's files: only its owner reads it.
  std::filesystem::permissions(FromUtf8(folder), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, error);
  if (error) return Result::Failed(error.message());
#endif
  return Result::Ok();
}

}  // namespace vendrel
