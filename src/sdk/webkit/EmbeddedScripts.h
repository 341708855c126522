// SPDX-License-Identifier: MIT
#pragma once

namespace nuvrel {

// Script sources built into libnuvrel-webkit (generated from relay.js and web/nuvrel.js).
const char* relayScriptSource();
const char* nuvrelScriptSource();

}  // namespace nuvrel
