// The safe string routines live in ntddk.h.
#pragma once
#include "ntddk.h"
