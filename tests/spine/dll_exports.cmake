# The export table of wce_orvi.dll, as objdump -p shows it, holds exactly the seven functions of
# include/wce_orvi.h, each at the ordinal that src/wce_orvi.def gives it, and nothing else.
#   cmake -DOBJDUMP=... -DDLL=... -DDEF=... -DHEADER=... -P dll_exports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()

# The .def: "name @ordinal" lines.
file(STRINGS ${DEF} def_lines REGEX "@[0-9]+")
set(expected "")
foreach(line ${def_lines})
  string(REGEX MATCH "([a-z_]+)[ \t]+@([0-9]+)" found "${line}")
  list(APPEND expected "${CMAKE_MATCH_2}:${CMAKE_MATCH_1}")
endforeach()

# The header: every ORVI_API function.
file(READ ${HEADER} header)
string(REGEX MATCHALL "ORVI_API[ \t]+[a-z0-9_]+[ \t]+([a-z_]+)\\(" declarations "${header}")
set(declared "")
foreach(declaration ${declarations})
  string(REGEX REPLACE ".*[ \t]([a-z_]+)\\($" "\\1" name "${declaration}")
  list(APPEND declared ${name})
endforeach()

# The DLL: the ordinal base, then "[ i] name" of the ordinal/name pointer table.
string(REGEX MATCH "Ordinal Base[ \t]+([0-9]+)" found "${dump}")
set(base ${CMAKE_MATCH_1})
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(.*)" table "${dump}")
set(table "${CMAKE_MATCH_1}")
string(FIND "${table}" "\n\n" table_end)  # the table ends at the first empty line
string(SUBSTRING "${table}" 0 ${table_end} table)
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_0-9@]+" entries "${table}")
set(exported "")
set(names "")
foreach(entry ${entries})
  string(REGEX MATCH "\\[ *([0-9]+)\\] ([A-Za-z_0-9@]+)" found "${entry}")
  math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
  list(APPEND exported "${ordinal}:${CMAKE_MATCH_2}")
  list(APPEND names ${CMAKE_MATCH_2})
endforeach()

list(LENGTH expected expected_count)
if(NOT expected_count EQUAL 7)
  message(FATAL_ERROR "${DEF} numbers ${expected_count} functions, not 7: ${expected}")
endif()
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "export table of ${DLL}: ${exported}\nexpected from ${DEF}: ${expected}")
endif()
list(SORT declared)
if(NOT names STREQUAL declared)
  message(FATAL_ERROR "${DLL} exports ${names}; ${HEADER} declares ${declared}")
endif()
message(STATUS "wce_orvi.dll exports ${exported}")
