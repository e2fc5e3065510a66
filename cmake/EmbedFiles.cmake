# Writes OUT, a C++ source that defines each function of FUNCS (a list of
# "<function name>=<file>", entries separated by "|") returning that file's bytes as a std::string_view.
# Run with `cmake -DOUT=... -DNAMESPACE=... -DHEADER=... -DFUNCS=... -P EmbedFiles.cmake`.
set(text "// Generated from the files named below; edit those, not this.\n")
string(APPEND text "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n")
string(REPLACE "|" ";" entries "${FUNCS}")
foreach(entry ${entries})
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 func)
  list(GET parts 1 file)
  file(READ "${file}" content HEX)
  string(LENGTH "${content}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Bytes rather than a string literal: no delimiter can clash with the file's text.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
  string(APPEND text "\n// ${file}\nstd::string_view ${func}() {\n")
  string(APPEND text "  static constexpr char kBytes[] = {${bytes} 0};\n")
  string(APPEND text "  return std::string_view(kBytes, ${size});\n}\n")
endforeach()
string(APPEND text "\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
