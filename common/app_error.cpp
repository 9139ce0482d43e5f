#include "common/app_error.h"
