# Renders the manual page as plain text, for systems without man (the
# Windows package): cmake -DPAGE=<page.1> -DTEXT=<page.txt> -DGROFF=<groff>
# -P RenderManPage.cmake. Bold and underlining by overstriking are left
# out (-P-cbou), so that the text reads the same in any editor.
execute_process(COMMAND "${GROFF}" -man -Tascii -P-cbou "${PAGE}"
                OUTPUT_FILE "${TEXT}" RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  file(REMOVE "${TEXT}")
  message(FATAL_ERROR "groff could not render ${PAGE}: ${errors}")
endif()
