# Turns the page (as joined from web/ by scripts/join-page.mjs), the stylesheet and the script
# library into one C++ source of byte arrays. Refuses a script library that is not the pinned
# release, byte for byte.
# Inputs: OUT, PAGE, STYLESHEET, LIBRARY, LIBRARY_SIZE, LIBRARY_SHA256.

file(SIZE "${LIBRARY}" library_size)
file(SHA256 "${LIBRARY}" library_sha256)
if(NOT library_size EQUAL LIBRARY_SIZE OR NOT library_sha256 STREQUAL LIBRARY_SHA256)
  message(FATAL_ERROR "${LIBRARY}: expected ${LIBRARY_SIZE} bytes with sha256 ${LIBRARY_SHA256}, "
                      "found ${library_size} bytes with sha256 ${library_sha256}; run `npm ci`")
endif()

function(append_array var name path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the single huge line so compilers and editors stay comfortable.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  set(${var} "${${var}}alignas(16) const unsigned char ${name}[${size} + 1] = {\n${bytes}0};\n"
             "constexpr std::size_t ${name}Size = ${size};\n\n" PARENT_SCOPE)
endfunction()

set(body "")
append_array(body pageBytes "${PAGE}")
append_array(body stylesheetBytes "${STYLESHEET}")
append_array(body libraryBytes "${LIBRARY}")

file(WRITE "${OUT}.tmp"
"// Generated at build time from web/ and the pinned script library. Do not edit.\n"
"#include \"main/embedded.hpp\"\n\n#include <cstddef>\n\nnamespace harlume::embedded {\n\nnamespace {\n\n"
"${body}"
"std::string_view view(const unsigned char* bytes, std::size_t size)\n{\n"
"    return {reinterpret_cast<const char*>(bytes), size};\n}\n\n} // namespace\n\n"
"std::string_view page() { return view(pageBytes, pageBytesSize); }\n"
"std::string_view stylesheet() { return view(stylesheetBytes, stylesheetBytesSize); }\n"
"std::string_view scriptLibrary() { return view(libraryBytes, libraryBytesSize); }\n\n"
"} // namespace harlume::embedded\n")
file(RENAME "${OUT}.tmp" "${OUT}")
