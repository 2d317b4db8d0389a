// The engine's one window onto the operating system: the platform library on
// POSIX, the system headers on Windows.  Engine sources include this and no
// system header of their own.
#pragma once

#include "kplatform.h"
