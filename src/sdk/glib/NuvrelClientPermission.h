// SPDX-License-Identifier: MIT
#pragma once

#include <nuvrel/nuvrel-glib.h>

namespace nuvrel::glib {

// The question `request` (whose answer the object takes over) of the app `bundleId`.
NuvrelClientPermission* makeClientPermission(NuvrelPermissionRequest* request, const char* bundleId);

}  // namespace nuvrel::glib
