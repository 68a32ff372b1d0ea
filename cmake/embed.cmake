# Compiles a resource file into a target byte for byte: generates a C++ source
# defining `const unsigned char NAME[]` and `const std::size_t NAME_size` in
# namespace varlo::resources. The file is re-read whenever it changes.
function(varlo_embed target file name)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # 16 bytes a line keeps the generated file readable.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${name}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT "// Generated from ${file}; do not edit.
#include <cstddef>

namespace varlo::resources {
extern const unsigned char ${name}[];
extern const std::size_t ${name}_size;
// One spare zero byte keeps the array non-empty for an empty file.
const unsigned char ${name}[] = {
    ${bytes}0x00};
const std::size_t ${name}_size = ${size};
}  // namespace varlo::resources
")
  target_sources(${target} PRIVATE ${out})
endfunction()
