# Concatenates files for zorva_join: -DOUT=<file> -DFILES=<file>|<file>|...
string(REPLACE "|" ";" files "${FILES}")
file(WRITE ${OUT}.tmp "")
foreach(f ${files})
  file(READ ${f} content)
  file(APPEND ${OUT}.tmp "${content}")
endforeach()
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
