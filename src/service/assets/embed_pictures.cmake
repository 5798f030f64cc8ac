# Writes a C++ source that holds every PNG of DIR as bytes, named by its file name without
# ".png" (the template name). Run by the build: cmake -DDIR=... -DOUT=... -P embed_pictures.cmake
file(GLOB pictures "${DIR}/*.png")
list(SORT pictures)
set(arrays "")
set(table "")
set(index 0)
foreach(picture IN LISTS pictures)
  get_filename_component(name "${picture}" NAME)
  string(REGEX REPLACE "\\.png$" "" name "${name}")
  string(REPLACE "\\" "\\\\" name "${name}")
  string(REPLACE "\"" "\\\"" name "${name}")
  file(READ "${picture}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kPicture${index}[] = {${bytes}};\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(kPicture${index}), sizeof kPicture${index}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  set(table "    {{}, {}},\n")
endif()
file(WRITE "${OUT}.tmp" "// Generated from src/service/assets/template by embed_pictures.cmake; do not edit.
#include \"service/terminal/pictures.h\"

namespace kx::service {
namespace {
${arrays}const Picture kPictures[] = {
${table}};
}  // namespace

std::span<const Picture> templatePictures() {
  return std::span<const Picture>(kPictures, ${index});
}

}  // namespace kx::service
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
