#include "internal/git/housekeeping/clean_stale_data.h"
