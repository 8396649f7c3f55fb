# What `cmake --install` puts where, in three components:
#   app       the program, its media module, desktop entry, icons, metainfo
#   relay     quillferry-relay
#   transfer  quillferry-transfer, the headless driver (needs the media module)
# and the Debian packages made from them (`cpack -G DEB` in the build folder).
# Every path is relative to the prefix chosen at install time
# (`cmake --install build --prefix /usr`), and DESTDIR is honoured.
set(QF_APP_ID com.quillferry.desktop)
set(QF_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/linux)
set(QF_ICON_SOURCE ${PROJECT_SOURCE_DIR}/frontend/public/quill.svg)
set(QF_ICON_SIZES 16 22 24 32 48 64 128 256 512)

install(TARGETS quillferry RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
install(TARGETS quillferry_media LIBRARY DESTINATION ${QF_INSTALL_MODULE_DIR} COMPONENT app)
install(TARGETS quillferry-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)
install(TARGETS quillferry-transfer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT transfer)

# The icon: the interface's own artwork, as the scalable icon and drawn at the
# usual sizes when the project is built.
install(FILES ${QF_ICON_SOURCE} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${QF_APP_ID}.svg COMPONENT app)
find_program(QF_RSVG_CONVERT rsvg-convert)
if(QF_RSVG_CONVERT)
  set(icon_outputs "")
  foreach(size IN LISTS QF_ICON_SIZES)
    set(png ${CMAKE_BINARY_DIR}/packaging/icons/${size}x${size}/apps/${QF_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/icons/${size}x${size}/apps
      COMMAND ${QF_RSVG_CONVERT} --width ${size} --height ${size} --format png --output ${png} ${QF_ICON_SOURCE}
      DEPENDS ${QF_ICON_SOURCE}
      COMMENT "Drawing the ${size}x${size} icon" VERBATIM)
    list(APPEND icon_outputs ${png})
  endforeach()
  add_custom_target(qf_icons ALL DEPENDS ${icon_outputs})
  install(DIRECTORY ${CMAKE_BINARY_DIR}/packaging/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor
          COMPONENT app)
else()
  message(WARNING "rsvg-convert (librsvg2-bin) is missing: only the scalable icon is installed")
endif()

# The desktop entry names the program by its installed path, which is known
# only at install time (the prefix may be given then).
install(CODE "
  set(qf_desktop_exec \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quillferry\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(qf_desktop_exec \"${CMAKE_INSTALL_BINDIR}/quillferry\")
  endif()
  file(READ \"${QF_PACKAGING_DIR}/${QF_APP_ID}.desktop.in\" qf_desktop)
  string(REPLACE \"@QF_DESKTOP_EXEC@\" \"\${qf_desktop_exec}\" qf_desktop \"\${qf_desktop}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/packaging/${QF_APP_ID}.desktop\" \"\${qf_desktop}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/packaging/${QF_APP_ID}.desktop\")
" COMPONENT app)

# The release date honours SOURCE_DATE_EPOCH, for reproducible packages.
string(TIMESTAMP QF_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${QF_PACKAGING_DIR}/${QF_APP_ID}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/${QF_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${QF_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT app)

# Each package's copyright file (Debian's machine-readable format): the
# project's licence, and that of the code compiled into the package's files
# from other projects (packaging/linux/copyright/, one paragraph a file).
function(qf_copyright_file package component)
  set(paragraphs "")
  foreach(part IN ITEMS header ${ARGN})
    file(READ ${QF_PACKAGING_DIR}/copyright/${part} paragraph)
    list(APPEND paragraphs "${paragraph}")
  endforeach()
  list(JOIN paragraphs "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/copyright/${package} "${text}")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright/${package}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} RENAME copyright COMPONENT ${component})
endfunction()
qf_copyright_file(quillferry app
  blake3 stb asio nlohmann-json license-apache license-cc0 license-expat license-public-domain license-bsl)
qf_copyright_file(quillferry-relay relay asio license-apache license-bsl)
qf_copyright_file(quillferry-transfer transfer
  blake3 asio nlohmann-json license-apache license-cc0 license-expat license-bsl)

# Debian packages: quillferry, quillferry-relay and quillferry-transfer, each
# depending on the shared libraries its files link against (dpkg-shlibdeps).
set(CPACK_PACKAGE_NAME quillferry)
set(CPACK_PACKAGE_VENDOR "The QuillFerry developers")
set(CPACK_PACKAGE_CONTACT "The QuillFerry developers <noreply@quillferry.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Secure peer-to-peer file transfer with NAT traversal")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Without the debugging information a RelWithDebInfo build carries.
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL app relay transfer)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_APP_PACKAGE_NAME quillferry)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION net)
# Video thumbnails are made by ffmpeg when it is there; the tray icon
# registers on the session bus, which a minimal system may not start.
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "ffmpeg, dbus-user-session | dbus-x11")
set(CPACK_DEBIAN_RELAY_PACKAGE_NAME quillferry-relay)
set(CPACK_DEBIAN_TRANSFER_PACKAGE_NAME quillferry-transfer)
set(CPACK_COMPONENT_APP_DESCRIPTION
    "Sends files directly from one computer to another over encrypted QUIC, verified by BLAKE3.")
set(CPACK_COMPONENT_RELAY_DESCRIPTION
    "The relay server through which QuillFerry peers that cannot reach each other directly exchange their packets.")
set(CPACK_COMPONENT_TRANSFER_DESCRIPTION
    "Sends and receives QuillFerry shares without a window (for scripts and tests).")
# The driver loads the application's media module.
set(CPACK_COMPONENT_TRANSFER_DEPENDS app)
include(CPack)
