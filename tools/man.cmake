# Writes qzmon's manual page from its own help texts: cmake -DQZMON=... -DOUT=... -P man.cmake
execute_process(COMMAND ${QZMON} --man OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "qzmon --man failed: ${result}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
