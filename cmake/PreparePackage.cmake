# Run by CPack once the files are staged and before the package is built:
# compresses every staged manual page and changelog with gzip -9n, as
# Debian policy asks (-n keeps the name and time stamp out, so that the
# package is reproducible), and drops what a shipped binary does not need.

find_program(KELVARO_GZIP gzip REQUIRED)
file(GLOB_RECURSE pages LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]"
     "${CPACK_TEMPORARY_DIRECTORY}/*/share/doc/*/changelog")
foreach(page IN LISTS pages)
  execute_process(COMMAND "${KELVARO_GZIP}" -9nf "${page}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()

# The compiler's own notes (.comment) have no use in a shipped binary.
find_program(KELVARO_OBJCOPY NAMES ${CPACK_KELVARO_OBJCOPY} objcopy)
file(GLOB binaries LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*/bin/*")
foreach(binary IN LISTS binaries)
  if(KELVARO_OBJCOPY)
    execute_process(COMMAND "${KELVARO_OBJCOPY}" --remove-section=.comment "${binary}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "objcopy failed on ${binary}")
    endif()
  endif()
endforeach()
