#include "yx/yx-config.h"
