# Writes a C++ source holding the bytes of asset files, so the executable
# carries them and never reads the source tree at run time.
#   cmake -DOUTPUT=file.cpp -DROOT=assets -DNAMES="a;b" -P embed_assets.cmake
set(_body "// Generated at build time from the asset files; do not edit.\n#include \"foundation/embedded_assets.hpp\"\n\nnamespace tarvo {\nnamespace {\n")
set(_table "")
set(_index 0)
foreach(_name IN LISTS NAMES)
  file(READ "${ROOT}/${_name}" _hex HEX)
  string(LENGTH "${_hex}" _hex_length)
  math(EXPR _size "${_hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
  string(APPEND _body "constexpr char asset${_index}[] = {${_bytes} '\\0'};\n")
  string(APPEND _table "    {\"${_name}\", std::string_view(asset${_index}, ${_size})},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
string(APPEND _body "}  // namespace\n\nconst std::vector<EmbeddedAsset>& embeddedAssets() {\n  static const std::vector<EmbeddedAsset> assets = {\n${_table}  };\n  return assets;\n}\n\n}  // namespace tarvo\n")
file(WRITE "${OUTPUT}.new" "${_body}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
