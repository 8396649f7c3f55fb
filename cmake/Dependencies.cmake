# Every outside library the project links, found once here; modules link the
# imported targets. scripts/install-deps.sh installs all of them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(benchmark QUIET)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# Image thumbnails: WebP (with its animation demuxer), TIFF, OpenEXR.
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(OPENEXR REQUIRED IMPORTED_TARGET OpenEXR)
# The tests write animated WebP fixtures.
pkg_check_modules(WEBPMUX REQUIRED IMPORTED_TARGET libwebpmux libwebp)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
# The Secret Service client: the interface's secrets in protected storage.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

# Standalone asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(qf_asio INTERFACE)
target_include_directories(qf_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(qf_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(qf_asio INTERFACE Threads::Threads)

# stb_image is header-only (Debian's libstb-dev).
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)

# Port mapping: miniupnpc has a pkg-config file, libnatpmp only a header and a library.
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
find_path(NATPMP_INCLUDE_DIR natpmp.h REQUIRED)
find_library(NATPMP_LIBRARY natpmp REQUIRED)
add_library(qf_natpmp INTERFACE)
target_include_directories(qf_natpmp SYSTEM INTERFACE ${NATPMP_INCLUDE_DIR})
target_link_libraries(qf_natpmp INTERFACE ${NATPMP_LIBRARY})
