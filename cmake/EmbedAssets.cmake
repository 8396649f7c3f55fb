# Stores a web build folder inside the program (see cmake/embed_assets.cpp).
#
#   qf_embed_web_assets(OUTPUT <generated .cpp> DIST_DIR <folder> [DEPENDS <targets or files>...])
#
# The source is generated again whenever a file of the folder changes, a file
# is added or removed, or anything in DEPENDS changes (pass the file outputs
# of the step that builds the folder, e.g. its stamp file, and that step's
# target). Add OUTPUT to the sources of the library that links the assets.

add_executable(qf_embed_assets ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp)
qf_target_defaults(qf_embed_assets)
target_link_libraries(qf_embed_assets PRIVATE PkgConfig::BROTLIENC PkgConfig::SODIUM)

function(qf_embed_web_assets)
  cmake_parse_arguments(E "" "OUTPUT;DIST_DIR" "DEPENDS" ${ARGN})
  if(NOT E_OUTPUT OR NOT E_DIST_DIR)
    message(FATAL_ERROR "qf_embed_web_assets needs OUTPUT and DIST_DIR")
  endif()
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND qf_embed_assets ${E_DIST_DIR} ${E_OUTPUT} ${E_OUTPUT}.d
    DEPENDS qf_embed_assets ${E_DEPENDS}
    DEPFILE ${E_OUTPUT}.d
    COMMENT "Embedding the web assets of ${E_DIST_DIR}"
    VERBATIM)
endfunction()
