# Run by CPack once the files are staged and before the package is built:
# compresses every staged manual page with gzip -9n, as Debian policy asks
# (-n keeps the name and time stamp out, so that the package is
# reproducible).

find_program(KELVARO_GZIP gzip REQUIRED)
file(GLOB_RECURSE pages LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]")
foreach(page IN LISTS pages)
  execute_process(COMMAND "${KELVARO_GZIP}" -9nf "${page}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()
