# Writes OUT (qos_build_info.h) with the version and the git revision of
# SOURCE_DIR ("unknown" outside a checkout of it). Rewritten only when that
# changes, so a build without a new commit recompiles nothing.
set(revision unknown)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE top_rc ERROR_QUIET)
  # A source tree inside some other repository is no checkout of ours.
  if(top_rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" src)
  endif()
  if(top_rc EQUAL 0 AND top STREQUAL src)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rev_rc ERROR_QUIET)
    if(rev_rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
      set(revision ${rev})
    endif()
  endif()
endif()
file(WRITE ${OUT}.tmp "#define QOS_VERSION \"${VERSION}\"\n#define QOS_REVISION \"${revision}\"\n")
configure_file(${OUT}.tmp ${OUT} COPYONLY)
file(REMOVE ${OUT}.tmp)
