#include "app/startup.h"
#include "geo/wrong_neighbour.h"
#include "main/tool.h"
