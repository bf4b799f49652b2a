# Writes OUTPUT, a C++ header that holds each script of SCRIPTS (a ;-list of
# NAME=FILE, FILE in SCRIPT_DIR) as a constexpr std::string_view NAME, so
# that the server carries the pages' scripts without files beside it and
# each one's ETag is worked out when it compiles.
#   cmake -DSCRIPT_DIR=... -DSCRIPTS=kA=a.js;kB=b.js -DOUTPUT=... -P EmbedScripts.cmake
set(_out "// Made by EmbedScripts.cmake from server/web/js; not edited by hand.\n#pragma once\n\n#include <string_view>\n")
foreach(_entry IN LISTS SCRIPTS)
  string(REPLACE "=" ";" _pair "${_entry}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _file)
  file(READ "${SCRIPT_DIR}/${_file}" _text)
  string(FIND "${_text}" ")fvjs\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${_file} holds the raw string's end, )fvjs\"")
  endif()
  string(APPEND _out "\n// ${_file}\ninline constexpr std::string_view ${_name} = R\"fvjs(${_text})fvjs\";\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${_out}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
