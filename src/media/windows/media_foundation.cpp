// Media Foundation is started and shut down only to learn whether it works;
// frame extraction through it is not offered, so the probe always ends with
// the reason ffmpeg is used.
#include <windows.h>
#include <mfapi.h>

#include <string>

#include "src/media/video_frame.hpp"

namespace quillferry_lib::media::video_frame {
namespace {

constexpr ULONG kMediaFoundationVersion = 0x00020070;
constexpr DWORD kStartupLite = 1;  // no sockets

std::string describe(HRESULT hr) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(hr), 0,
                                 reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    const int len = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), len, nullptr, nullptr);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) {
    char code[32];
    wsprintfA(code, "HRESULT 0x%08lX", static_cast<unsigned long>(hr));
    text = code;
  }
  return text;
}

}  // namespace

qf::Result<void> probe_media_foundation(const std::filesystem::path&) {
  HRESULT hr = MFStartup(kMediaFoundationVersion, kStartupLite);
  if (FAILED(hr)) return qf::Error("MFStartup failed: " + describe(hr));
  hr = MFShutdown();
  if (FAILED(hr)) return qf::Error("MFShutdown failed: " + describe(hr));
  return qf::Error("Media Foundation frame extraction is unavailable, using ffmpeg fallback");
}

}  // namespace quillferry_lib::media::video_frame
