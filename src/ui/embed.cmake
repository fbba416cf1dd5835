# Writes a C++ source file that holds INPUT's bytes and returns them from
# kestrelon::ui::IndexHtml(). Run as: cmake -DINPUT=<file> -DOUTPUT=<file> -P embed.cmake
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "embed.cmake needs -DINPUT=<file> -DOUTPUT=<file>")
endif()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")

string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file easy on editors and compilers.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")

# A closing zero keeps the array non-empty even for an empty page; it is not
# part of the returned view.
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by embed.cmake. Do not edit.
#include \"ui/page.h\"

namespace kestrelon::ui {
namespace {

const unsigned char kIndexHtml[] = {
${bytes}0x00};

}  // namespace

std::string_view IndexHtml() {
  return {reinterpret_cast<const char*>(kIndexHtml), ${size}};
}

}  // namespace kestrelon::ui
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
