// The USB driver interface as a client driver includes it: the URB interface and the bus requests.
#pragma once

#include "usb.h"
#include "usbioctl.h"
