#include <vector>

#include "core/text.h"
#include "local.h"
#include "regions/eligibility.h"
