# QF_SANITIZE=address builds every target of the tree with AddressSanitizer and
# UndefinedBehaviorSanitizer (undefined behaviour aborts instead of printing and
# going on); QF_SANITIZE=thread builds it with ThreadSanitizer. The two cannot
# share a build, so each gets a tree of its own (scripts/run-tests.sh makes
# build-asan and build-tsan). Outside libraries stay uninstrumented.
set(QF_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (ASan + UBSan) or thread (TSan)")
set_property(CACHE QF_SANITIZE PROPERTY STRINGS "" address thread)

if(QF_SANITIZE STREQUAL "address")
  set(qf_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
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
