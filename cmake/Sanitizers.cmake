# QF_SANITIZE=address builds every target of the tree with AddressSanitizer and
# UndefinedBehaviorSanitizer (undefined behaviour aborts instead of printing and
# going on); QF_SANITIZE=thread builds it with ThreadSanitizer. The two cannot
# share a build, so each gets a tree of its own (scripts/run-tests.sh makes
# build-asan and build-tsan). Outside libraries stay uninstrumented.
set(QF_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (ASan + UBSan) or thread (TSan)")
set_property(CACHE QF_SANITIZE PROPERTY STRINGS "" address thread)

if(QF_SANITIZE STREQUAL "address")
  # Without UBSan's vptr check (the dynamic type behind a polymorphic call or
  # cast): it alone costs a sixth of an instrumented source's compile time, and a call
  # through a freed or wrong object is what ASan reports anyway.
  set(qf_sanitize_flags -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all)
elseif(QF_SANITIZE STREQUAL "thread")
  set(qf_sanitize_flags -fsanitize=thread)
elseif(NOT QF_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QF_SANITIZE must be empty, address or thread (got '${QF_SANITIZE}')")
endif()

if(qf_sanitize_flags)
  # Frame pointers keep the reports' stacks whole in optimised code. -O1 and
  # line tables only (-g1, enough for the reports' file:line) come after the
  # build type's own flags: at -O2 with full debug information the
  # instrumented asio code takes far longer to compile, for no report more.
  add_compile_options(${qf_sanitize_flags} -fno-omit-frame-pointer -O1 -g1)
  add_link_options(${qf_sanitize_flags})
endif()

# Every program of a sanitizer build carries the sanitizers' options and the
# suppressions of tests/sanitizers/ (sanitizer_defaults.cpp.in), so a child
# process started with a cleaned environment reports the same way.
if(qf_sanitize_flags)
  set(qf_sanitizer_supp_dir "${CMAKE_SOURCE_DIR}/tests/sanitizers")
  file(READ "${qf_sanitizer_supp_dir}/lsan.supp" QF_LSAN_SUPPRESSIONS)
  file(READ "${qf_sanitizer_supp_dir}/tsan.supp" QF_TSAN_SUPPRESSIONS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${qf_sanitizer_supp_dir}/lsan.supp" "${qf_sanitizer_supp_dir}/tsan.supp")
  configure_file(cmake/sanitizer_defaults.cpp.in "${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp" @ONLY)
  add_library(qf_sanitizer_defaults OBJECT "${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp")

  function(qf_add_sanitizer_defaults)
    qf_targets_below(targets "${CMAKE_SOURCE_DIR}")
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_sources(${target} PRIVATE $<TARGET_OBJECTS:qf_sanitizer_defaults>)
      endif()
    endforeach()
  endfunction()
  # Runs once the whole tree is defined, when every program exists.
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL qf_add_sanitizer_defaults)
endif()
