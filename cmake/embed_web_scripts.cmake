# cmake -DOUT=<file.cpp> -DFILES=<a.js;b.js> -P embed_web_scripts.cmake
set(body "")
set(entries "")
set(index 0)
foreach(path IN LISTS FILES)
  get_filename_component(name ${path} NAME)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char kScript${index}[] = {${bytes} 0};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kScript${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from web/*.js by cmake/embed_web_scripts.cmake.
#include \"shell/web_scripts.hpp\"

#include <array>
#include <utility>

namespace tolm::shell {

namespace {
${body}
constexpr std::pair<std::string_view, std::string_view> kScripts[] = {
${entries}    {\"\", \"\"},
};
}  // namespace

std::string_view web_script(std::string_view name) {
  for (const auto& [script_name, text] : kScripts) {
    if (!script_name.empty() && script_name == name) return text;
  }
  return {};
}

}  // namespace tolm::shell
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
