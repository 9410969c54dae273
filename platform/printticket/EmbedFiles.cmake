# Writes a C++ source that holds the default printer's description files as byte arrays.
# Run with -DOUTPUT=<file.cpp> -DPRINTER=<printer.xml> -DCAPABILITIES=<capabilities.xml>
# -DTICKET=<default-ticket.xml>.
set(text "// Generated from examples/printers/default; do not edit.\n#include \"platform/printticket/pt_builtin.h\"\n\nnamespace pt::builtin {\n")
foreach(pair "kPrinterXml;${PRINTER}" "kCapabilitiesXml;${CAPABILITIES}" "kDefaultTicketXml;${TICKET}")
  list(GET pair 0 symbol)
  list(GET pair 1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){20})" "\\1\n    " bytes "${bytes}")
  string(APPEND text "const unsigned char ${symbol}[] = {\n    ${bytes}0x00};\nconst size_t ${symbol}Size = ${size};\n\n")
endforeach()
string(APPEND text "}  // namespace pt::builtin\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
