#include "store/json_store.h"
