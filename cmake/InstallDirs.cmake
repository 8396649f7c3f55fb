# The installed layout (GNU folders below CMAKE_INSTALL_PREFIX). An installed
# program finds its data and its media module relative to its own folder, so
# the same build works under any prefix and with DESTDIR.
include(GNUInstallDirs)
set(QF_INSTALL_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/quillferry)
file(RELATIVE_PATH QF_INSTALL_BIN_TO_DATA ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR})
file(RELATIVE_PATH QF_INSTALL_BIN_TO_MODULES ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${QF_INSTALL_MODULE_DIR})
