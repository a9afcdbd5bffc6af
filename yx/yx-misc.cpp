#include "yx/yx-misc.h"
