# Writes OUT, a C++ file with the strings files in DIR as the table
# kAppStrings: each file's language (its name without ".strings") and text;
# the files of DIR/pappl fill gaps in PAPPL's own texts.
file(GLOB IN "${DIR}/*.strings" "${DIR}/pappl/*.strings")
list(SORT IN)
set(body "// Made by app/strings/embed.cmake from app/strings/*.strings.\n#include \"app/appstrings.h\"\n\nconst AppStringsFile kAppStrings[] = {\n")
set(count 0)
foreach(file ${IN})
  get_filename_component(language ${file} NAME_WE)
  file(READ ${file} text)
  # PAPPL 1.3.1's reader takes the text after a comment for the next key:
  # the comments stay in the source files only.
  string(REGEX REPLACE "/\\*[^*]*\\*+([^/*][^*]*\\*+)*/" "" text "${text}")
  string(APPEND body "    {\"${language}\", R\"KVSTRINGS(${text})KVSTRINGS\"},\n")
  math(EXPR count "${count} + 1")
endforeach()
string(APPEND body "};\nconst size_t kAppStringsCount = ${count};\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
