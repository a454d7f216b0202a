# Turns the page into a byte-array constant (a string literal that long
# breaks some compilers). Run with -DIN=<html> -DOUT=<cpp>.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from web/index.html; edit that file instead.\n#include \"web/page.hpp\"\n#include <cstddef>\nnamespace {\nconst unsigned char bytes[] = {\n${bytes}0};\n}\nnamespace web {\nstd::string_view page() { return {reinterpret_cast<const char*>(bytes), ${size}}; }\n}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
