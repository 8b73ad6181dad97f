#include "internal/ostrel/service/commit/testserver_test.h"
