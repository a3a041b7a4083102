// The Lentivo module: the instance its resources are loaded from.
#pragma once

#include <windows.h>

HINSTANCE ModuleInstance();
