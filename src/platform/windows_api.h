// <windows.h> with the trimmings every file of colbin's wants: no rarely used
// APIs, and no min and max macros to break std::min and std::max.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
