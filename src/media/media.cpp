/*
 * Finds the media module on disk, opens it with dlopen and forwards picture and archive calls
 * through its table of function pointers. The candidate paths are tried in order, and each file
 * found has to open, export the entry and carry the right version before its table is accepted.
 * The outcome, table or error, is kept in one static that the forwarding functions share, so they
 * return the same load error when there is no table.
 */
#include "src/media/media.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <system_error>

namespace quillferry_lib::media {

namespace fs = std::filesystem;

namespace {

// The folder of the running program (empty when it cannot be told).
fs::path program_folder() {
  std::error_code ec;
  // The link names the executable itself, so the result does not depend on the working directory
  // or on how the program was started.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// A module whose table is not of this build's version is refused: the table's
// types are this build's own.
const MediaModule* open_module(const fs::path& file, std::string& failure) {
  // RTLD_NOW resolves all symbols here, so a library lacking a function fails with a message now
  // and not in the middle of a later call. RTLD_LOCAL keeps the module's symbols out of the lookup
  // for libraries loaded afterwards.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    // The text grows across places, with "; " between reasons, so a later failure does not hide an
    // earlier one.
    failure += (failure.empty() ? "" : "; ") + std::string(why != nullptr ? why : file.string());
    return nullptr;
  }
  using Entry = const MediaModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, MEDIA_MODULE_ENTRY));
  const MediaModule* module = entry != nullptr ? entry() : nullptr;
  // The version is read before any function pointer is used; with the constant at 2, a table
  // reporting 1 is refused.
  if (module == nullptr || module->version != MEDIA_MODULE_VERSION) {
    failure += (failure.empty() ? "" : "; ") + file.string() + ": not a media module of this build";
    ::dlclose(handle);
    return nullptr;
  }
  // Never unloaded: the table is used for the rest of the process.
  return module;
}

}  // namespace

std::vector<fs::path> media_module_places() {
  std::vector<fs::path> places;
  if (const fs::path here = program_folder(); !here.empty()) {
    places.push_back(here / MEDIA_MODULE_FILE);
#ifdef QF_MEDIA_MODULE_INSTALL_FOLDER
    // Folds ".." parts by text alone: a folder of "../lib" beside /usr/bin would give
    // /usr/lib/libquillferry-media.so.
    places.push_back((here / QF_MEDIA_MODULE_INSTALL_FOLDER / MEDIA_MODULE_FILE).lexically_normal());
#endif
  }
#ifdef QF_MEDIA_MODULE_BUILD_PATH
  places.emplace_back(QF_MEDIA_MODULE_BUILD_PATH);
#endif
  return places;
}

qf::Result<const MediaModule*> load_media_module(const std::vector<fs::path>& places) {
  std::string failure;
  for (const auto& place : places) {
    std::error_code ec;
    // An absent file adds no reason, so the text stays empty only when no place had a file to try.
    if (!fs::exists(place, ec)) continue;
    if (const MediaModule* module = open_module(place, failure)) return module;
  }
  if (failure.empty()) failure = std::string(MEDIA_MODULE_FILE) + " was not found";
  return qf::Error("Cannot load the media module: " + failure);
}

// The static's initialisation is thread-safe: concurrent first callers wait for one load and then
// read the same result.
qf::Result<const MediaModule*> media_module() {
  // Loaded once; a failure stays the answer for the rest of the process.
  static const qf::Result<const MediaModule*> loaded = load_media_module(media_module_places());
  return loaded;
}

qf::Result<RgbImage> decode_image(std::span<const std::uint8_t> bytes) {
  auto module = media_module();
  if (!module) return module.error();
  // The first dereference takes the table pointer out of the Result, the second reaches the table.
  return (*module)->decode_image(bytes);
}

qf::Result<RgbImage> decode_image_as(ImageFormat format, std::span<const std::uint8_t> bytes) {
  auto module = media_module();
  if (!module) return module.error();
  return (*module)->decode_image_as(format, bytes);
}

qf::Result<std::vector<std::uint8_t>> encode_thumbnail_jpeg(const RgbImage& image) {
  auto module = media_module();
  if (!module) return module.error();
  return (*module)->encode_thumbnail_jpeg(image);
}

qf::Result<void> pack_archive(const qf::shell::ApplicationHandlePtr& handle, const fs::path& input,
                              const fs::path& archive, std::uint64_t total) {
  auto module = media_module();
  if (!module) return module.error();
  return (*module)->pack_archive(handle, input, archive, total);
}

qf::Result<void> unpack_archive(int archive_fd, const fs::path& dest, const SkippedEntry& skipped,
                                std::uint64_t max_bytes) {
  auto module = media_module();
  if (!module) return module.error();
  return (*module)->unpack_archive(archive_fd, dest, skipped, max_bytes);
}

}  // namespace quillferry_lib::media
