# Writes the files of INPUTS ("|"-separated), each ending in a line feed, one after the other to
# OUTPUT (run with -DINPUTS= -DOUTPUT=).
string(REPLACE "|" ";" inputs "${INPUTS}")
set(joined "")
foreach(input IN LISTS inputs)
  file(READ "${input}" content)
  if(NOT content MATCHES "\n$")
    string(APPEND content "\n")
  endif()
  string(APPEND joined "${content}")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${joined}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
