#include "app/startup.h"
#include "geo/reaches_up.h"
#include "hq/headquarters.h"
