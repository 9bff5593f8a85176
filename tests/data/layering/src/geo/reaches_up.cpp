#include "geo/reaches_up.h"
#include "app/startup.h"
