# Writes OUTPUT, a C++ source that holds each PNG of IMAGES (a ;-list of
# files in IMAGE_DIR, without ".png") as a constant byte array named
# kPZ<name>Bytes ("@2x" becoming "Retina") with its length, so that the
# client carries its images without resource files.
#   cmake -DIMAGE_DIR=... -DIMAGES=a;b -DOUTPUT=... -P EmbedImages.cmake
set(_out "// Made by EmbedImages.cmake from the PNG files beside it; not edited by hand.\n")
string(APPEND _out "#include <cstddef>\n#include <cstdint>\n\nnamespace fv::pzimages {\n")
foreach(_image IN LISTS IMAGES)
  file(READ "${IMAGE_DIR}/${_image}.png" _hex HEX)
  string(LENGTH "${_hex}" _digits)
  math(EXPR _length "${_digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  # Twenty bytes a line.
  string(REGEX REPLACE "((0x..,){20})" "\\1\n  " _bytes "${_bytes}")
  string(REPLACE "@2x" "Retina" _name "${_image}")
  string(REGEX REPLACE "^PZ" "" _name "${_name}")
  string(APPEND _out "\nextern const std::uint8_t k${_name}Bytes[] = {\n  ${_bytes}\n};\n")
  string(APPEND _out "extern const std::size_t k${_name}Length = ${_length};\n")
endforeach()
string(APPEND _out "\n}  // namespace fv::pzimages\n")
file(WRITE "${OUTPUT}.tmp" "${_out}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
