#include "yx/yx-locale.h"
