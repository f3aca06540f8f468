# Configures the project in a scratch directory with one digest setting
# spoiled, and expects the configure step to stop with its message.
# Arguments: SOURCE, BUILD, VARIABLE, VALUE, GENERATOR.
file(REMOVE_RECURSE "${BUILD}")
execute_process(COMMAND "${CMAKE_COMMAND}" -G "${GENERATOR}" -S "${SOURCE}" -B "${BUILD}"
                        "-D${VARIABLE}=${VALUE}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
file(REMOVE_RECURSE "${BUILD}")
if(result EQUAL 0)
  message(FATAL_ERROR "configuring with ${VARIABLE}=\"${VALUE}\" succeeded")
endif()
string(REPLACE "\n" " " errors "${errors}")
string(REGEX REPLACE " +" " " errors "${errors}")
if(NOT errors MATCHES "${VARIABLE} must be 64 hexadecimal digits \\(a SHA-256 digest\\), not \"")
  message(FATAL_ERROR "unexpected message: ${errors}")
endif()
