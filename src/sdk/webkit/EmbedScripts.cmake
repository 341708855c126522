# SPDX-License-Identifier: MIT
# Writes OUTPUT, a C++ source holding the texts of RELAY and NUVREL as NUL-ended byte arrays.
function(as_bytes file variable)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(${variable} "${bytes}" PARENT_SCOPE)
endfunction()

as_bytes(${RELAY} relay_bytes)
as_bytes(${NUVREL} nuvrel_bytes)
file(WRITE ${OUTPUT}.tmp
"// Generated from src/sdk/webkit/relay.js and web/nuvrel.js; do not edit.
#include \"sdk/webkit/EmbeddedScripts.h\"

namespace nuvrel {
namespace {
const char kRelay[] = {${relay_bytes} '\\0'};
const char kNuvrel[] = {${nuvrel_bytes} '\\0'};
}  // namespace

const char* relayScriptSource() { return kRelay; }
const char* nuvrelScriptSource() { return kNuvrel; }

}  // namespace nuvrel
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
