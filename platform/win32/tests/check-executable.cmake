# Checks a Windows executable's header: its subsystem (gui or console) and that every DLL it
# imports is one the system has, none of the compiler's run-time DLLs.
#   cmake -DOBJDUMP=... -DEXE=... -DSUBSYSTEM=gui|console -P check-executable.cmake
# objdump speaks the locale's language; the fields are read in English.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${OBJDUMP} -p ${EXE}
  OUTPUT_VARIABLE header RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read ${EXE}")
endif()

if(SUBSYSTEM STREQUAL "gui")
  set(expected "Windows GUI")
else()
  set(expected "Windows CUI")
endif()
string(REGEX MATCH "Subsystem[ \t]+[0-9a-fA-F]+[ \t]+\\(([^)]*)\\)" _ "${header}")
if(NOT CMAKE_MATCH_1 STREQUAL expected)
  message(FATAL_ERROR "${EXE}: subsystem is '${CMAKE_MATCH_1}', expected '${expected}'")
endif()

set(system_dlls ADVAPI32.dll bcrypt.dll COMCTL32.dll CRYPT32.dll GDI32.dll KERNEL32.dll msvcrt.dll
    SHELL32.dll USER32.dll WS2_32.dll ole32.dll)
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${header}")
if(NOT imports)
  message(FATAL_ERROR "${EXE}: no imports found")
endif()
foreach(line ${imports})
  string(REPLACE "DLL Name: " "" dll "${line}")
  list(FIND system_dlls "${dll}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${EXE}: imports ${dll}, which is not a system DLL")
  endif()
endforeach()
message(STATUS "${EXE}: ${expected}, imports ${imports}")
