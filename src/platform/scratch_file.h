#pragma once
// A private scratch file for libraries that read only from a FILE.
#include <cstdio>

#include "base/result.h"

namespace velmora::platform {

// Opens a new, empty file for reading and writing in binary mode, in the temporary folder, under
// a name nobody else uses; it is deleted when closed with fclose (or when the process ends).
Result<std::FILE*> open_scratch_file();

}  // namespace velmora::platform
