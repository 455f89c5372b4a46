// Text conversions at the edge of the Windows API, whose wide strings are
// UTF-16: file names are in the system's code page (CP_ACP), as the C
// library gives them in argv and takes them in its own calls; and the
// system's reason for an error.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace exm {

inline std::wstring Widen(std::string_view text, UINT code_page = CP_UTF8) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

inline std::string Narrow(std::wstring_view wide, UINT code_page = CP_UTF8) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                      nullptr, nullptr);
  return text;
}

// The system's message for an error code, without the closing full stop and
// line break ("Access is denied"); the number where the system has none.
inline std::wstring WidePath(std::string_view path) { return Widen(path, CP_ACP); }
inline std::string NarrowPath(std::wstring_view path) { return Narrow(path, CP_ACP); }

inline std::string SystemReason(DWORD code) {
  wchar_t* message = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text = n > 0 ? Narrow({message, n}) : "";
  LocalFree(message);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace exm
