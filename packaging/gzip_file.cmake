# cmake -DIN=FILE -DOUT=FILE.gz -P gzip_file.cmake: maximum compression without a name or time
# in the header, so the result depends only on the content.
execute_process(COMMAND gzip -9nc INPUT_FILE ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${IN} failed: ${rc}")
endif()
