#include "hq/headquarters.h"
