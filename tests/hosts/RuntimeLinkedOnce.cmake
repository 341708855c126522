# SPDX-License-Identifier: MIT
# Checks that each of the runtime's own programs (nuvrel-host, nuvrel) holds the one copy of the
# runtime it links statically, and loads no SDK library that would bring a second one (with a
# second set of process-wide services).
# cmake -DPROGRAMS=<executable;...> -DREADELF=<readelf> -P RuntimeLinkedOnce.cmake
cmake_minimum_required(VERSION 3.20)
foreach(variable PROGRAMS READELF)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not given")
  endif()
endforeach()
set(faults "")
foreach(program ${PROGRAMS})
  execute_process(COMMAND ${READELF} -d ${program} OUTPUT_VARIABLE dynamic ERROR_VARIABLE errors
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} ${program}: ${errors}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[libnuvrel[^]]*\\]" needed "${dynamic}")
  if(needed)
    string(APPEND faults "${program} loads an SDK library beside its own runtime: ${needed}\n")
  endif()
endforeach()
if(faults)
  message(FATAL_ERROR "${faults}")
endif()
