// SPDX-License-Identifier: MIT
#include "media/PhotoLibraryError.h"

namespace nuvrel {

// The apostrophe is U+2019, so an ASCII one won't match.
std::string PhotoLibraryError::localizedDescription() const { return "The operation couldn\u2019t be completed."; }

}  // namespace nuvrel
