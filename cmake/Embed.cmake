# Writes the bytes of IN as a C++ array named SYM into OUT.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "#include <cstddef>\nnamespace vrel::shaders::data {\nextern const unsigned char ${SYM}[];\nextern const std::size_t ${SYM}_size;\nalignas(4) const unsigned char ${SYM}[] = {${bytes}};\nconst std::size_t ${SYM}_size = ${size};\n}\n")
